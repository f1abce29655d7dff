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

LocalFile::LocalFile(const std::filesystem::path& path, Mode mode) : _path(path) {
    const int flags = (mode == Mode::read ? O_RDONLY : O_WRONLY) | O_CLOEXEC;
    _fd = ::open(path.c_str(), flags);
    if (_fd < 0) raise_errno(path);
}

LocalFile::~LocalFile() {
    if (_fd >= 0) ::close(_fd);
}

std::size_t LocalFile::read_at(std::span<char> data, std::int64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(_fd, data.data(), data.size(), offset);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) raise_errno(_path);
    }
}

void LocalFile::write_at(std::span<const char> data, std::int64_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(_fd, data.data(), data.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_errno(_path);
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += n;
    }
}

bool sync_file_data(const std::filesystem::path& path) noexcept {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int status = 0;
    do {
        status = ::fdatasync(fd);
    } while (status != 0 && errno == EINTR);
    // close() may report a late write failure too.
    return ::close(fd) == 0 && status == 0;
}

void create_empty_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) raise_errno(path);
    ::close(fd);
}

void resize_file(const std::filesystem::path& path, std::int64_t length) {
    if (::truncate(path.c_str(), length) != 0) raise_errno(path);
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
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace zuvex
