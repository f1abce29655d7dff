#include "diagnostics/probe_wait.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/net_error.h"
#include "security/errors.h"

namespace zuvex {

namespace {

// How often a socket wait looks at the cancel flag.
constexpr std::chrono::milliseconds CANCEL_CHECK{50};

}  // namespace

ProbeSocket::~ProbeSocket() {
    if (_fd >= 0) ::close(_fd);
}

void check_cancel(const CancellationEvent& cancel) {
    if (cancel.is_set()) throw TransferCancelled("Diagnostic interrompu");
}

bool wait_fd(int fd, short events, ProbeClock::time_point until, const CancellationEvent& cancel) {
    for (;;) {
        check_cancel(cancel);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - ProbeClock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, CANCEL_CHECK).count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) throw_net_error(errno, "Attente réseau impossible");
    }
}

void pause_for(double seconds, const CancellationEvent& cancel) {
    if (cancel.wait_for(seconds)) check_cancel(cancel);
}

}  // namespace zuvex
