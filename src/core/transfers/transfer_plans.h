#pragma once
// Turns what the user picked (local paths to upload, remote entries to download) into transfer
// requests, one per file. Folders are expanded here, on a background thread of the window: a local
// tree is walked top-down, a remote tree depth first over a session of its own.
//
// Links: a link the user picked is taken for what it points to (picking it is the request to
// follow it); links met inside a folder are not followed but logged and left out, so a link that
// leads back up the tree can never make a walk endless. A folder reached twice (picked twice, or
// picked beside a link to it) is walked once, and a remote tree deeper than MAX_TREE_DEPTH levels
// (a server that invents folders without end) is cut there.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "config/site.h"
#include "engine/transfer_request.h"
#include "sessions/remote_entry.h"
#include "util/cancellation.h"
#include "util/log.h"

namespace zuvex {

class RemoteSession;

inline constexpr std::size_t MAX_TREE_DEPTH = 100;

struct UploadPlan {
    std::vector<TransferRequest> files;
    // Remote folders of local folders holding nothing to upload, created before the files queue.
    std::vector<std::string> empty_folders;
};

// Local paths (relative ones count from `local_base`) uploaded into `remote_folder`. A folder
// becomes a folder of that name there, with `make_dirs` on its files; a single file is uploaded
// beside it; anything else is ignored. Stops early (with what it found) once `cancel` fires.
UploadPlan plan_upload(const Site& site, const std::vector<std::filesystem::path>& chosen,
                       const std::filesystem::path& local_base, const std::string& remote_folder,
                       const CancelToken& cancel = {}, const LogFn& log = {});

// The download of the file `entry` of `remote_folder` into `local_folder`, which it may not leave.
TransferRequest download_request(const Site& site, const RemoteEntry& entry, const std::string& remote_folder,
                                 const std::filesystem::path& local_folder);

struct DownloadPlan {
    std::vector<TransferRequest> files;
    // Why the walk stopped before its end (the French message); empty when it finished.
    std::string error;
};

// Walks the folder entries `folders` of `remote_folder` depth first with `session`. Each local
// folder is created (with its parents) before its remote folder is listed, so empty folders exist
// too. Every request keeps `local_folder` as the root it may not leave. A failure stops the walk;
// what was found before it is kept.
DownloadPlan plan_download_tree(RemoteSession& session, const Site& site, const std::vector<RemoteEntry>& folders,
                                const std::string& remote_folder, const std::filesystem::path& local_folder,
                                const CancelToken& cancel = {}, const LogFn& log = {});

}  // namespace zuvex
