/*
 * Carries out the probes' waits by joining a deadline or a duration with the run's cancellation,
 * and closes a probe's descriptor together with its owner.
 */
#include "diagnostics/probe_wait.h"

#include <unistd.h>

#include "net/cancel_wake.h"
#include "net/tcp.h"
#include "security/errors.h"

namespace zuvex {

ProbeSocket::~ProbeSocket() {
    // A moved-from socket holds -1 and closes nothing.
    if (_fd >= 0) ::close(_fd);
}

void check_cancel(const CancellationEvent& cancel) {
    if (cancel.is_set()) throw TransferCancelled("Diagnostic interrompu");
}

bool wait_fd(int fd, short events, ProbeClock::time_point until, const CancellationEvent& cancel) {
    const CancelWake wake(cancel.token());
    return wait_socket(fd, events, until, wake);
}

void pause_for(double seconds, const CancellationEvent& cancel) {
    if (cancel.wait_for(seconds)) check_cancel(cancel);
}

}  // namespace zuvex
