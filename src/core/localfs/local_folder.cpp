#include "localfs/local_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <memory>

namespace zuvex {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

double seconds(const struct timespec& stamp) { return static_cast<double>(stamp.tv_sec) + stamp.tv_nsec / 1e9; }

}  // namespace

LocalFolder read_local_folder(const std::filesystem::path& folder, bool show_hidden) {
    LocalFolder result;
    // readdir + fstatat on the folder's descriptor: one system call per entry, no path joins.
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
        result.error = std::error_code(errno, std::generic_category());
        return result;
    }
    const int fd = ::dirfd(dir.get());
    // A folder readable but not searchable (r without x) gives its names and nothing else: that
    // is a folder the user may not open, not an empty one. Looking up "." in it needs the search
    // right.
    struct stat self {};
    if (::fstatat(fd, ".", &self, AT_SYMLINK_NOFOLLOW) != 0) {
        result.error = std::error_code(errno, std::generic_category());
        return result;
    }
    errno = 0;
    while (const dirent* item = ::readdir(dir.get())) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        if (!show_hidden && name.starts_with('.')) continue;
        struct stat target {};
        if (::fstatat(fd, item->d_name, &target, 0) != 0) {
            errno = 0;  // readdir leaves errno alone at the end: this failure is not the folder's
            continue;
        }
        LocalEntry entry;
        entry.name = name;
        entry.is_dir = S_ISDIR(target.st_mode);
        if (item->d_type == DT_LNK) {
            entry.is_link = true;
        } else if (item->d_type == DT_UNKNOWN) {
            struct stat own {};
            entry.is_link = ::fstatat(fd, item->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
        }
        entry.size = entry.is_dir ? 0 : static_cast<std::int64_t>(target.st_size);
        entry.mtime = seconds(target.st_mtim);
        result.entries.push_back(std::move(entry));
        errno = 0;
    }
    if (errno != 0) result.error = std::error_code(errno, std::generic_category());
    return result;
}

std::string local_type_text(const std::string& name, bool is_dir) {
    if (name.ends_with(".zuvexpart")) return "Téléchargement Zuvex partiel";
    if (is_dir) return "Dossier de fichiers";
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "Fichier";
    std::string extension = name.substr(dot + 1);
    // ASCII letters only: an accented extension keeps its letters as they are.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c < 0x80 ? std::toupper(c) : c); });
    return "Fichier " + extension;
}

std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& folder) {
    const std::filesystem::path normal = folder.lexically_normal();
    if (normal == normal.root_path() || !normal.has_relative_path()) return std::nullopt;
    std::filesystem::path without_slash = normal.has_filename() ? normal : normal.parent_path();
    return without_slash.parent_path();
}

}  // namespace zuvex
