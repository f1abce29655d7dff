#pragma once
// Waits of the diagnostics. Each one also ends as soon as the run is cancelled, by raising
// TransferCancelled, so that closing the window or pressing stop takes effect at once.
#include <chrono>
#include <utility>

#include "util/cancellation.h"

namespace zuvex {

using ProbeClock = std::chrono::steady_clock;

// The one owner of a probe's socket.
class ProbeSocket {
public:
    explicit ProbeSocket(int fd) noexcept : _fd(fd) {}
    ProbeSocket(ProbeSocket&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    ProbeSocket& operator=(ProbeSocket&&) = delete;
    ~ProbeSocket();
    int fd() const noexcept { return _fd; }

private:
    int _fd;
};

// True when `fd` is ready for `events` (an error on the socket counts as ready) before `until`.
bool wait_fd(int fd, short events, ProbeClock::time_point until, const CancellationEvent& cancel);

// Sleeps `seconds`.
void pause_for(double seconds, const CancellationEvent& cancel);

// Raises TransferCancelled when `cancel` is set.
void check_cancel(const CancellationEvent& cancel);

}  // namespace zuvex
