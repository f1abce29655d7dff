/*
 * Opens the Unix socket of an SSH agent and keeps a stuck or vanished agent from hanging or
 * killing the program. connect_agent_socket() returns a descriptor the caller must close, or
 * throws AgentUnavailable. While it exists, AgentDeadline shuts the descriptor down from its own
 * thread once the limit passes, and SigpipeBlocked holds back SIGPIPE in the calling thread.
 */
#include "sessions/ssh/ssh_agent.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/net_error.h"

namespace zuvex {

namespace {

[[noreturn]] void unavailable(const std::string& path, const std::string& why) {
    throw AgentUnavailable("Agent SSH injoignable (" + path + ") : " + why);
}

}  // namespace

int connect_agent_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too, which leaves room for the terminating
    // zero from the zeroed structure.
    if (path.empty() || path.size() >= sizeof address.sun_path) unavailable(path, "chemin de socket invalide");
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) unavailable(path, french_reason(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        // A Unix socket connects at once or not at all; EAGAIN means its listen queue is full.
        if (error == EAGAIN) unavailable(path, "l'agent ne répond pas");
        if (error == ENOENT) unavailable(path, "socket introuvable");
        if (error == ECONNREFUSED) unavailable(path, "aucun agent n'écoute sur ce socket");
        unavailable(path, french_reason(error));
    }
    // libssh expects a blocking descriptor; AgentDeadline bounds its waits.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

AgentDeadline::AgentDeadline(int fd, std::chrono::milliseconds limit) {
    _watchdog = std::jthread([this, fd, limit](std::stop_token stop) {
        std::unique_lock lock(_mutex);
        // The predicate is always false, so only a stop request or the full limit ends the wait,
        // not a spurious wake-up.
        _wake.wait_for(lock, stop, limit, [] { return false; });
        if (stop.stop_requested()) return;
        // Set before the shutdown, so whoever that wakes can already see the reason.
        _expired = true;
        ::shutdown(fd, SHUT_RDWR);
    });
}

AgentDeadline::~AgentDeadline() {
    _watchdog.request_stop();
    // The descriptor must stay open until this returns; afterwards the thread can no longer shut
    // down a reused number.
    _watchdog.join();
}

SigpipeBlocked::SigpipeBlocked() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE pending before the block belongs to someone else, so the destructor leaves it
    // pending.
    _was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &_old);
}

SigpipeBlocked::~SigpipeBlocked() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (!_was_pending) {
        // Consume the SIGPIPE our own writes raised, so that unblocking does not deliver it.
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe, nullptr, &no_wait) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &_old, nullptr);
}

}  // namespace zuvex
