#pragma once
// Remote folder paths as the browser forms them (POSIX, "/"-separated), and the browsing
// operations that take more than one session call.
#include <string>
#include <string_view>

#include "config/site.h"
#include "sessions/remote_session.h"

namespace zuvex {

// `name` inside `folder` with exactly one "/" between them; an empty folder counts as "/".
std::string remote_child(std::string_view folder, std::string_view name);
// The folder above `path` ("/" for the root and for top-level names).
std::string remote_parent(std::string_view path);
// Where a typed folder text leads from `current`: trimmed; empty means "/"; an absolute text is
// taken as typed; a relative one is joined to `current` ("/" when empty) with "." and "..",
// repeated and trailing separators resolved.
std::string resolve_remote_path(std::string_view current, std::string_view typed);

// Removes the folder `path` and everything in it: folders recursively, files and links (never
// followed) with delete_file. The first failure stops the whole operation.
void delete_tree(RemoteSession& session, const std::string& path);

// The address of `path` on `site` for the clipboard: scheme://[user@]host:port/path, the path as
// it is (not escaped), never a password; no user for anonymous sites, S3 and Azure.
std::string remote_url(const Site& site, std::string_view path);

}  // namespace zuvex
