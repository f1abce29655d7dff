/*
 * Closes owned descriptors and writes whole buffers through POSIX calls.
 */
#include "util/unique_fd.h"

#include <cerrno>

#include <unistd.h>

namespace zuvex {

void UniqueFd::reset(int fd) noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
}

int UniqueFd::close() noexcept {
    if (_fd < 0) return 0;
    // The field is -1 before the call, so the destructor cannot close the number again, even if
    // this close fails.
    return ::close(std::exchange(_fd, -1));
}

bool write_fully(int fd, const void* data, std::size_t size) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A zero return sets no errno, so one is supplied.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace zuvex
