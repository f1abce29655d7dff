#include "engine/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "security/errors.h"
#include "security/guards.h"

namespace zuvex {

namespace {

// A full or read-only local disk will not heal by retrying: those failures take the permanent
// classes, so the item ends at once instead of rewriting the same bytes for ten minutes.
[[noreturn]] void raise_errno(const char* what, const std::filesystem::path& path) {
    const int code = errno;
    switch (code) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            throw StorageQuotaError("Espace disque local saturé : " + quoted(path.string()));
        case EACCES:
        case EPERM:
        case EROFS:
            throw PermissionDeniedError("Accès refusé sur le fichier local " + quoted(path.string()));
        default:
            throw std::system_error(code, std::generic_category(), std::string(what) + " " + path.string());
    }
}

}  // namespace

LocalFile::LocalFile(const std::filesystem::path& path, Mode mode) : _path(path) {
    const int flags = (mode == Mode::read ? O_RDONLY : O_WRONLY) | O_CLOEXEC;
    _fd = ::open(path.c_str(), flags);
    if (_fd < 0) raise_errno("open", path);
}

LocalFile::~LocalFile() {
    if (_fd >= 0) ::close(_fd);
}

std::size_t LocalFile::read_at(std::span<char> data, std::int64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(_fd, data.data(), data.size(), offset);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) raise_errno("read", _path);
    }
}

void LocalFile::write_at(std::span<const char> data, std::int64_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(_fd, data.data(), data.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_errno("write", _path);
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
    if (fd < 0) raise_errno("create", path);
    ::close(fd);
}

void resize_file(const std::filesystem::path& path, std::int64_t length) {
    if (::truncate(path.c_str(), length) != 0) raise_errno("truncate", path);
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
