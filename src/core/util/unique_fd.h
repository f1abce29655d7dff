#pragma once
// The one owner of a POSIX file descriptor: closed when the owner goes, on every path.
#include <cstddef>
#include <utility>

namespace zuvex {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : _fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other._fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return _fd; }
    bool valid() const noexcept { return _fd >= 0; }
    // Closes the descriptor held (if any) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // close() reports late write errors (NFS, quotas): where they matter, close here and check
    // the result (0, or -1 with errno) instead of leaving it to the destructor.
    int close() noexcept;

private:
    int _fd = -1;
};

// Writes all of `data`, restarting after signals. False on failure, with errno telling why.
bool write_fully(int fd, const void* data, std::size_t size) noexcept;

}  // namespace zuvex
