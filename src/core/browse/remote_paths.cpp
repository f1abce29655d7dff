/*
 * Builds and resolves remote paths purely as text, without asking the server, and walks a remote
 * tree through a session to delete it. Typed text is trimmed, then returned as it is when
 * absolute, or joined to the current folder and normalized. Recursive deletion forms its child
 * paths with the same join that is offered to callers for single names. No state is kept between
 * calls.
 */
#include "browse/remote_paths.h"

#include <vector>

namespace zuvex {

namespace {

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Splits at "/" and keeps a stack of names: empty parts and "." are skipped, ".." drops the last
// name and does nothing at the root. "/a/b/../c//" stacks a and b, drops b, adds c and gives
// "/a/c"; "/.." gives "/".
std::string normalize_absolute(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

// Scheme of the clipboard address for each protocol key.
std::string_view url_scheme(std::string_view protocol) {
    if (protocol == "sftp") return "sftp";
    if (protocol == "scp") return "scp";
    if (protocol == "ftps_implicit") return "ftps";
    if (protocol == "ftps_explicit") return "ftpes";
    if (protocol == "webdavs") return "https";
    if (protocol == "webdav") return "http";
    if (protocol == "s3") return "s3";
    if (protocol == "smb") return "smb";
    if (protocol == "azure") return "https";
    return "ftp";
}

}  // namespace

std::string remote_child(std::string_view folder, std::string_view name) {
    std::string out(folder.empty() ? std::string_view("/") : folder);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out != "/") out += '/';
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    out += name;
    return out;
}

std::string remote_parent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    // Trailing slashes are gone by now, so "/a/b/" gives "/a", while "/a", a bare name and the
    // root itself end here.
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string resolve_remote_path(std::string_view current, std::string_view typed) {
    const std::string_view text = trim(typed);
    if (text.empty()) return "/";
    if (text.front() == '/') return std::string(text);
    const std::string base = current.empty() ? std::string("/") : std::string(current);
    return normalize_absolute(base + "/" + std::string(text));
}

void delete_tree(RemoteSession& session, const std::string& path) {
    for (const RemoteEntry& entry : session.listdir(path)) {
        const std::string child = remote_child(path, entry.name);
        // Without the link test, a link flagged as a folder would be descended into and its
        // target's contents deleted.
        if (entry.is_dir && !entry.is_link) {
            delete_tree(session, child);
        } else {
            session.delete_file(child);
        }
    }
    // Comes last because the folder has to be emptied first; an exception above leaves it in place
    // with whatever remains.
    session.rmdir(path);
}

std::string remote_url(const Site& site, std::string_view path) {
    std::string user;
    if (!site.user.empty() && !site.anonymous && site.protocol != "s3" && site.protocol != "azure") user = site.user + "@";
    std::string host = site.clean_host();
    // An IPv6 address needs its brackets before ":port".
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return std::string(url_scheme(site.protocol)) + "://" + user + host + ":" + std::to_string(site.effective_port()) +
           std::string(path);
}

}  // namespace zuvex
