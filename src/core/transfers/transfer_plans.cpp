/*
 * Turns picks into transfer requests, with a different walk for each direction. For uploads,
 * plan_upload resolves each pick and hands folders to one recursive LocalWalk, which appends to
 * the plan and shares a set of real paths across the picks. For downloads, plan_download_tree
 * works through an explicit stack of remote folders and creates the local ones as it goes. The two
 * fail differently: an unreadable local item is passed over and the upload plan goes on, while an
 * exception ends the download walk and its message is returned beside the files found so far.
 */
#include "transfers/transfer_plans.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "security/errors.h"
#include "sessions/remote_session.h"
#include "util/system_text.h"

namespace zuvex {

namespace fs = std::filesystem;

namespace {

void say(const LogFn& log, std::string_view kind, const std::string& message) {
    // `log` defaults to an empty LogFn in both plan functions, so it is tested before the call.
    if (log) log(kind, message);
}

// "/a/b/" -> "/a/b": the name of a chosen folder is its last component.
fs::path without_trailing_separator(fs::path path) {
    path = path.lexically_normal();
    // The root "/" also has an empty filename but stays as it is; plan_upload then finds no name
    // for it and skips it.
    if (path.filename().empty() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
    return path;
}

TransferRequest upload_request(const Site& site, const fs::path& local, std::string remote, std::int64_t size,
                               bool make_dirs) {
    TransferRequest request;
    request.site = site;
    request.direction = Direction::upload;
    request.local_path = local;
    request.remote_path = std::move(remote);
    request.size = size;
    request.make_dirs = make_dirs;
    return request;
}

// Walks one chosen local folder top-down: the files of a folder come before those of its
// subfolders, names in byte order.
class LocalWalk {
public:
    LocalWalk(const Site& site, UploadPlan& plan, std::set<fs::path>& seen, const CancelToken& cancel, const LogFn& log)
        : _site(site), _plan(plan), _seen(seen), _cancel(cancel), _log(log) {}

    // `depth` is 0 for the chosen folder, so levels 0 to 100 are walked and a folder at level 101
    // is logged and cut.
    void walk(const fs::path& folder, const std::string& remote_folder, std::size_t depth = 0) {
        if (_cancel.cancelled()) return;
        std::error_code error;
        const fs::path real = fs::canonical(folder, error);
        if (error) return skip(folder, error);
        // The canonical path is the key, so a folder and a link to it count as one; the first pick
        // to reach it decides its remote name.
        if (!_seen.insert(real).second) return;
        if (depth > MAX_TREE_DEPTH) {
            say(_log, "error", fmt::format("Arborescence trop profonde, ignorée au-delà de {} niveaux : {}", MAX_TREE_DEPTH,
                                           folder.string()));
            return;
        }
        std::vector<fs::directory_entry> entries;
        // The listing is read in full before anything is planned, so a failure halfway adds no
        // file of this folder. A failed open or increment sets `error`, which ends the loop.
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) entries.push_back(*it);
        if (error) return skip(folder, error);
        // Readable but not searchable (r without x): its names can be listed, nothing of them
        // read. Skipped whole, rather than taken for an empty folder and created so on the server.
        (void)fs::symlink_status(folder / ".", error);
        if (error) return skip(folder, error);
        // Directory iteration has no defined order; sorting makes the plan the same from run to
        // run.
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
        std::vector<fs::path> subfolders;
        bool any_file = false;
        for (const fs::directory_entry& entry : entries) {
            if (_cancel.cancelled()) return;
            // Does not follow links, so a link to a folder is seen as a link here and never
            // reaches the folder branch.
            const fs::file_status status = entry.symlink_status(error);
            if (error) continue;
            const std::string name = entry.path().filename().string();
            if (fs::is_symlink(status)) {
                say(_log, "status", "Lien symbolique non suivi : " + entry.path().string());
            } else if (fs::is_directory(status)) {
                subfolders.push_back(entry.path());
            } else if (fs::is_regular_file(status)) {
                const std::uintmax_t size = entry.file_size(error);
                if (error) continue;  // unreadable size: left out
                _plan.files.push_back(upload_request(_site, entry.path(), RemoteSession::join(remote_folder, name),
                                                     static_cast<std::int64_t>(size), true));
                any_file = true;
            }
        }
        // Links, special files and files of unreadable size do not count, so a folder holding only
        // those is still created on the server. A folder with subfolders is not listed: its
        // creation is left to what they bring.
        if (!any_file && subfolders.empty()) _plan.empty_folders.push_back(remote_folder);
        for (const fs::path& subfolder : subfolders) {
            walk(subfolder, RemoteSession::join(remote_folder, subfolder.filename().string()), depth + 1);
        }
    }

private:
    // A folder the user may not read is left out with all it holds, and the log names it: the
    // rest of the selection still goes, as the user can see from the folders that arrive.
    void skip(const fs::path& folder, std::error_code error) {
        say(_log, "error", fmt::format("Dossier local illisible, ignoré avec son contenu : {} ({})", folder.string(),
                                       french_file_error(error)));
    }

    // References only: the plan and the set belong to the caller and must outlive the walker.
    const Site& _site;
    UploadPlan& _plan;
    std::set<fs::path>& _seen;
    const CancelToken& _cancel;
    const LogFn& _log;
};

}  // namespace

UploadPlan plan_upload(const Site& site, const std::vector<fs::path>& chosen, const fs::path& local_base,
                       const std::string& remote_folder, const CancelToken& cancel, const LogFn& log) {
    UploadPlan plan;
    std::set<fs::path> seen;  // real folders walked already
    LocalWalk walker(site, plan, seen, cancel, log);
    for (const fs::path& raw : chosen) {
        if (cancel.cancelled()) break;
        // With base "/home/u", the pick "." becomes "/home/u/.", then "/home/u/", then "/home/u",
        // so its remote name is "u".
        const fs::path path = without_trailing_separator(raw.is_absolute() ? raw : local_base / raw);
        const std::string name = path.filename().string();
        if (name.empty()) continue;
        std::error_code error;
        // Follows a chosen link: the user picked it.
        const fs::file_status status = fs::status(path, error);
        // A missing path or a link to nothing ends here too; only this pick is lost.
        if (error) {
            say(log, "error", fmt::format("Élément local illisible, ignoré : {} ({})", path.string(), french_file_error(error)));
            continue;
        }
        if (fs::is_directory(status)) {
            walker.walk(path, RemoteSession::join(remote_folder, name));
        } else if (fs::is_regular_file(status)) {
            // A chosen link to a file sends the file itself under the link's name.
            const fs::path source = fs::is_symlink(fs::symlink_status(path, error)) ? fs::canonical(path, error) : path;
            const std::uintmax_t size = fs::file_size(source, error);
            // One test covers both calls: a failed canonical() returns an empty path, whose size
            // cannot be read either.
            if (error) continue;
            // Files do not pass through `seen`, so a file picked twice is planned twice.
            plan.files.push_back(upload_request(site, source, RemoteSession::join(remote_folder, name),
                                                static_cast<std::int64_t>(size), false));
        }
    }
    return plan;
}

TransferRequest download_request(const Site& site, const RemoteEntry& entry, const std::string& remote_folder,
                                 const fs::path& local_folder) {
    TransferRequest request;
    request.site = site;
    request.direction = Direction::download;
    request.local_path = local_folder / entry.name;
    request.remote_path = RemoteSession::join(remote_folder, entry.name);
    request.size = entry.size;
    request.mtime = entry.mtime;
    // For a single file the root is its own folder; plan_download_tree replaces it with the root
    // of the whole selection.
    request.allowed_root = local_folder;
    return request;
}

DownloadPlan plan_download_tree(RemoteSession& session, const Site& site, const std::vector<RemoteEntry>& folders,
                                const std::string& remote_folder, const fs::path& local_folder,
                                const CancelToken& cancel, const LogFn& log) {
    struct Pending {
        std::string remote;
        fs::path local;
        std::size_t depth = 0;
    };
    DownloadPlan plan;
    // Last in, first out: with picks a and b, b and its whole subtree are listed before a.
    std::vector<Pending> stack;
    for (const RemoteEntry& folder : folders) {
        // is_link is not tested for picks, which is how a chosen link gets followed while links
        // found in listings are not.
        stack.push_back({RemoteSession::join(remote_folder, folder.name), local_folder / folder.name, 0});
    }
    std::set<std::string> seen;
    try {
        while (!stack.empty()) {
            // The token is looked at between folders, not between entries.
            if (cancel.cancelled()) throw TransferCancelled();
            // Moved out before the pop because the pushes below may reallocate the stack, which
            // would leave a reference to its last element dangling.
            Pending next = std::move(stack.back());
            stack.pop_back();
            // Keyed by the remote path as text, so the same folder picked twice is listed once.
            if (!seen.insert(next.remote).second) continue;
            fs::create_directories(next.local);
            for (const RemoteEntry& entry : session.listdir(next.remote)) {
                const std::string remote = RemoteSession::join(next.remote, entry.name);
                if (entry.is_dir && entry.is_link) {
                    say(log, "status", "Lien vers un dossier non suivi : " + remote);
                } else if (entry.is_dir && next.depth + 1 > MAX_TREE_DEPTH) {
                    say(log, "error", fmt::format("Arborescence trop profonde, ignorée au-delà de {} niveaux : {}",
                                                  MAX_TREE_DEPTH, remote));
                } else if (entry.is_dir) {
                    stack.push_back({remote, next.local / entry.name, next.depth + 1});
                } else {
                    TransferRequest request = download_request(site, entry, next.remote, next.local);
                    request.allowed_root = local_folder;
                    plan.files.push_back(std::move(request));
                }
            }
        }
    } catch (const std::exception& failure) {
        // Failures of create_directories land here as well as those of the session.
        plan.error = failure.what();
    }
    return plan;
}

}  // namespace zuvex
