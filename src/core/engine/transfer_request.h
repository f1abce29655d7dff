#pragma once
// What one transfer is to move: the engine's input, built by whoever asks for a transfer (the
// queue, the benchmark driver, tests). The engine works on its own copy; paths it cleans or
// renames are reported through the progress sink, never written back here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/site.h"
#include "engine/transfer_types.h"

namespace zuvex {

struct TransferRequest {
    Site site;
    Direction direction = Direction::download;
    std::filesystem::path local_path;
    std::string remote_path;  // POSIX
    std::int64_t size = 0;    // from the listing or the local file; 0 when not known
    std::optional<double> mtime;  // the source's time (downloads), seconds since 1970
    bool make_dirs = false;       // create the remote folder before an upload
    std::optional<ConflictAction> conflict;  // for this transfer alone; absent: the usual rules
    std::optional<std::filesystem::path> allowed_root;  // local folder a download must stay inside

    bool is_download() const noexcept { return direction == Direction::download; }
    // The last component of the remote path (download) or of the local path (upload).
    std::string name() const { return transfer_name(direction, local_path, remote_path); }

    static std::string transfer_name(Direction direction, const std::filesystem::path& local,
                                     const std::string& remote) {
        if (direction == Direction::upload) return local.filename().string();
        const std::size_t slash = remote.rfind('/');
        return slash == std::string::npos ? remote : remote.substr(slash + 1);
    }
};

}  // namespace zuvex
