#pragma once
// The user's SSH agent (the Unix socket named by SSH_AUTH_SOCK) for one log-in.
//
// libssh talks to the agent with blocking reads that have no time limit (and on EAGAIN it waits
// in poll() without one), so an agent that accepts the connection and never answers would hang
// the log-in for good. We connect the socket ourselves, hand it to libssh, and hold an
// AgentDeadline over the exchange: when the agent outlasts the time-out the socket is shut down,
// libssh's read ends, and the agent attempt fails with our message.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <signal.h>
#include <string>
#include <thread>

#include "security/errors.h"

namespace zuvex {

// No agent could be reached; the message says why, in French, and names the socket.
ZUVEX_DECLARE_ERROR(AgentUnavailable);

// A connected descriptor to the agent at `path` (the caller owns it). Never waits: an agent
// whose listen queue is full counts as not answering. Raises AgentUnavailable.
[[nodiscard]] int connect_agent_socket(const std::string& path);

// Shuts `fd` down if the guarded exchange is still running after `limit`.
class AgentDeadline {
public:
    AgentDeadline(int fd, std::chrono::milliseconds limit);
    ~AgentDeadline();
    AgentDeadline(const AgentDeadline&) = delete;
    AgentDeadline& operator=(const AgentDeadline&) = delete;
    // True when the limit passed and the socket was shut down.
    bool expired() const noexcept { return _expired.load(); }

private:
    std::atomic<bool> _expired{false};
    std::mutex _mutex;
    std::condition_variable_any _wake;
    std::jthread _watchdog;  // declared last: stopped and joined first
};

// libssh writes to the agent with write(), which raises SIGPIPE when the agent has closed its
// end (or our deadline shut the socket down). While alive, SIGPIPE is blocked for this thread;
// one raised meanwhile is discarded before the old mask returns.
class SigpipeBlocked {
public:
    SigpipeBlocked();
    ~SigpipeBlocked();
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t _old{};
    bool _was_pending = false;
};

}  // namespace zuvex
