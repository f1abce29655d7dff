#include "util/atomic_file.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace zuvex {
namespace {

[[noreturn]] void raise_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : _fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (_fd >= 0) ::close(_fd);
    }
    int get() const { return _fd; }
    // close() reports late write errors (NFS, quotas): it must be checked, not left to the destructor.
    int close() {
        int fd = _fd;
        _fd = -1;
        return ::close(fd);
    }

private:
    int _fd;
};

void write_all(int fd, std::string_view content, const std::string& name) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_errno(errno, "Écriture impossible : " + name);
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
}

void write_and_sync(const std::filesystem::path& temp, std::string_view content, mode_t mode) {
    // A stale temporary file (an earlier failed save) or a planted link is removed first; O_EXCL
    // then guarantees we write to a fresh file of our own.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        raise_errno(errno, "Suppression impossible : " + temp.string());
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) raise_errno(errno, "Création impossible : " + temp.string());
    write_all(fd.get(), content, temp.string());
    // The data must be on the disk before the rename is, or a crash can leave an empty target.
    if (::fsync(fd.get()) != 0) raise_errno(errno, "Écriture impossible : " + temp.string());
    if (fd.close() != 0) raise_errno(errno, "Écriture impossible : " + temp.string());
}

void sync_folder(const std::filesystem::path& folder) {
    // Makes the rename itself durable; some file systems refuse fsync on folders, which is harmless.
    FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) (void)::fsync(fd.get());
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view content, mode_t mode) {
    std::filesystem::path temp = target;
    temp += ".tmp";
    try {
        write_and_sync(temp, content, mode);
        if (::rename(temp.c_str(), target.c_str()) != 0)
            raise_errno(errno, "Remplacement impossible : " + target.string());
    } catch (...) {
        (void)::unlink(temp.c_str());
        throw;
    }
    sync_folder(target.parent_path());
}

}  // namespace zuvex
