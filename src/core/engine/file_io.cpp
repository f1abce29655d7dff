#include "engine/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "security/errors.h"
#include "engine/transfer_errors.h"
#include "security/guards.h"
#include "security/local_path.h"

namespace zuvex {

namespace {

[[noreturn]] void raise_errno(const std::filesystem::path& path) { raise_local_error(errno, path); }

}  // namespace

// A local disk that is full, read-only, refusing or missing a folder will not heal by retrying:
// those failures take permanent classes, so the item ends at once instead of rewriting the same
// bytes for ten minutes. Only a shortage of the process's own resources is worth another try.
void raise_local_error(int code, const std::filesystem::path& path) {
    const std::string where = quoted(path.string());
    switch (code) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            throw StorageQuotaError("Espace disque local saturé : " + where);
        case EROFS:
            throw PermissionDeniedError("Système de fichiers local en lecture seule : " + where);
        case EACCES:
        case EPERM:
            throw PermissionDeniedError("Accès refusé sur le fichier local " + where);
        case ENOENT:
            throw LocalFileError("Fichier ou dossier local introuvable : " + where);
        case ENOTDIR:
        case EEXIST:
            throw LocalFileError("Un élément du chemin local n'est pas un dossier : " + where);
        case EISDIR:
            throw LocalFileError("Le chemin local est un dossier : " + where);
        case ENAMETOOLONG:
            throw LocalFileError("Nom de fichier local trop long : " + where);
        case ELOOP:
            throw LocalFileError("Trop de liens symboliques dans le chemin local : " + where);
        case EIO:
            throw LocalFileError("Erreur d'entrée/sortie du disque local : " + where);
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case EAGAIN:
        case EBUSY:
        case ETXTBSY:
            throw TransferIoError("Ressources système momentanément épuisées pour le fichier local " + where);
        default:
            throw LocalFileError("Erreur du fichier local " + where + " (code " + std::to_string(code) + ")");
    }
}

namespace {

[[noreturn]] void raise_open_failure(const std::filesystem::path& path, int flags) {
    if (errno == ELOOP && (flags & O_NOFOLLOW))
        throw SecurityError("Écriture sur un lien symbolique existant refusée : " + quoted(path.string()));
    raise_errno(path);
}

// Opens for writing without following a link in the last component (a link planted in the
// target folder must not redirect the download); a file chosen for reading may be a link, as the
// user sees it in the pane. With `confine_to`, the folder is opened first and checked, and the
// file is opened relative to it: nothing is created, cut or written outside the folder the user
// chose, even if a folder on the way is swapped for a link. O_TRUNC is never passed: a file is cut
// by the caller once it is known to be the right one.
UniqueFd open_local(const std::filesystem::path& path, int flags, const LocalRoot& confine_to) {
    flags |= O_CLOEXEC;
    if ((flags & O_ACCMODE) != O_RDONLY) flags |= O_NOFOLLOW;
    if (!confine_to || confine_to->empty()) {
        UniqueFd fd(::open(path.c_str(), flags, 0644));
        if (!fd.valid()) raise_open_failure(path, flags);
        return fd;
    }
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) raise_errno(folder);
    check_opened_within(dir.get(), *confine_to);
    UniqueFd fd(::openat(dir.get(), path.filename().c_str(), flags, 0644));
    if (!fd.valid()) raise_open_failure(path, flags);
    return fd;
}

}  // namespace

LocalFile::LocalFile(const std::filesystem::path& path, Mode mode, const LocalRoot& confine_to)
    : _fd(open_local(path, mode == Mode::read ? O_RDONLY : O_WRONLY, confine_to)), _path(path) {}

std::size_t LocalFile::read_at(std::span<char> data, std::int64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(_fd.get(), data.data(), data.size(), offset);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) raise_errno(_path);
    }
}

void LocalFile::write_at(std::span<const char> data, std::int64_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(_fd.get(), data.data(), data.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_errno(_path);
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += n;
    }
}

bool sync_file_data(const std::filesystem::path& path) noexcept {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    int status = 0;
    do {
        status = ::fdatasync(fd.get());
    } while (status != 0 && errno == EINTR);
    // close() may report a late write failure too.
    return fd.close() == 0 && status == 0;
}

void create_empty_file(const std::filesystem::path& path, const LocalRoot& confine_to) {
    const UniqueFd fd = open_local(path, O_WRONLY | O_CREAT, confine_to);
    if (::ftruncate(fd.get(), 0) != 0) raise_errno(path);
}

void resize_file(const std::filesystem::path& path, std::int64_t length, const LocalRoot& confine_to) {
    const UniqueFd fd = open_local(path, O_WRONLY, confine_to);
    if (::ftruncate(fd.get(), length) != 0) raise_errno(path);
}

void extend_file(const std::filesystem::path& path, std::int64_t length, const LocalRoot& confine_to) {
    const UniqueFd fd = open_local(path, O_WRONLY, confine_to);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) raise_errno(path);
    if (info.st_size < length && ::ftruncate(fd.get(), length) != 0) raise_errno(path);
}

std::optional<double> local_mtime(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

bool set_local_mtime(const std::filesystem::path& path, double seconds) noexcept {
    const double whole = std::floor(seconds);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(whole);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((seconds - whole) * 1e9);
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace zuvex
