#include "security/local_path.h"

#include <fmt/format.h>

#include <cerrno>
#include <deque>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "security/errors.h"
#include "security/guards.h"

namespace zuvex {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> split(std::string_view text, std::string_view separators) {
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(separators, begin), text.size());
        if (end > begin) pieces.emplace_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return pieces;
}

// Server-provided names end up in local paths: a ".." piece is refused outright, even where the
// normalised result would stay inside the folder, and backslashes count as separators too so a
// name written for another system cannot smuggle one in.
bool has_parent_reference(std::string_view path) {
    for (const std::string& piece : split(path, "/\\")) {
        if (piece == "..") return true;
    }
    return false;
}

fs::path join_components(const std::vector<std::string>& components) {
    std::string out;
    for (const std::string& component : components) out += "/" + component;
    return out.empty() ? fs::path("/") : fs::path(out);
}

// The absolute form with "." and empty pieces removed and ".." applied lexically (the current
// folder comes from getcwd() and is already free of links and "..").
fs::path absolute_normal(const fs::path& path) {
    const std::string& text = path.native();
    const std::string full = text.starts_with('/') ? text : fs::current_path().native() + "/" + text;
    std::vector<std::string> components;
    for (std::string& piece : split(full, "/")) {
        if (piece == ".") continue;
        if (piece == "..") {
            if (!components.empty()) components.pop_back();
            continue;
        }
        components.push_back(std::move(piece));
    }
    return join_components(components);
}

constexpr int MAX_LINK_EXPANSIONS = 40;  // the kernel's own limit (MAXSYMLINKS)

// The path with every symbolic link resolved as far as the path exists. A dangling link is
// resolved too: writing through it would create its target, so the target is what must stay
// inside the allowed folder.
fs::path resolve_links(const fs::path& absolute) {
    std::vector<std::string> resolved;
    std::deque<std::string> pending;
    for (std::string& piece : split(absolute.native(), "/")) pending.push_back(std::move(piece));
    int expansions = 0;
    while (!pending.empty()) {
        std::string piece = std::move(pending.front());
        pending.pop_front();
        if (piece == ".") continue;
        if (piece == "..") {
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        resolved.push_back(std::move(piece));
        const fs::path candidate = join_components(resolved);
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(candidate, error)) || error) continue;
        const fs::path link_target = fs::read_symlink(candidate, error);
        if (error) continue;
        if (++expansions > MAX_LINK_EXPANSIONS) {
            throw fs::filesystem_error("sanitize_local_path", candidate,
                                       std::make_error_code(std::errc::too_many_symbolic_link_levels));
        }
        resolved.pop_back();
        if (link_target.native().starts_with('/')) resolved.clear();
        const std::vector<std::string> target_pieces = split(link_target.native(), "/");
        pending.insert(pending.begin(), target_pieces.begin(), target_pieces.end());
    }
    return join_components(resolved);
}

// True when `root` is `target` or one of its ancestors, compared component by component. POSIX
// file names are case-sensitive: "/data/Out" is not "/data/out", so no case folding here.
bool is_within(const fs::path& target, const fs::path& root) {
    const std::vector<std::string> target_parts = split(target.native(), "/");
    const std::vector<std::string> root_parts = split(root.native(), "/");
    if (root_parts.size() > target_parts.size()) return false;
    return std::equal(root_parts.begin(), root_parts.end(), target_parts.begin());
}

}  // namespace

fs::path sanitize_local_path(const fs::path& local_path, const std::optional<fs::path>& allowed_root) {
    const std::string& text = local_path.native();
    if (text.empty()) throw SecurityError("Chemin local vide");
    if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
        throw SecurityError("Caractères nuls ou de contrôle interdits dans le chemin local");
    }
    if (has_parent_reference(text)) {
        throw SecurityError(
            fmt::format("Traversée de répertoire relative ('..') interdite : {}", quoted(text)));
    }
    const fs::path target = absolute_normal(local_path);
    const bool has_root = allowed_root && !allowed_root->empty();
    if (has_root) {
        const fs::path real_target = resolve_links(target);
        const fs::path real_root = resolve_links(absolute_normal(*allowed_root));
        if (!is_within(real_target, real_root)) {
            throw SecurityError(fmt::format("Écriture hors du répertoire autorisé bloquée : {} (racine : {})",
                                            quoted(real_target.native()), quoted(real_root.native())));
        }
    }
    std::error_code error;
    if (!has_root && fs::is_symlink(fs::symlink_status(target, error))) {
        throw SecurityError(
            fmt::format("Écriture sur un lien symbolique existant refusée : {}", quoted(target.native())));
    }
    return target;
}

void check_opened_within(int fd, const fs::path& allowed_root) {
    // The kernel's own name for what the descriptor opened, links already resolved.
    std::error_code error;
    const fs::path real_target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error) throw std::system_error(error, "Vérification du fichier local ouvert impossible");
    const fs::path real_root = resolve_links(absolute_normal(allowed_root));
    if (!is_within(real_target, real_root)) {
        throw SecurityError(fmt::format("Écriture hors du répertoire autorisé bloquée : {} (racine : {})",
                                        quoted(real_target.native()), quoted(real_root.native())));
    }
}

fs::path win_long_path(const fs::path& path) { return path; }

}  // namespace zuvex
