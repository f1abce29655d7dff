#include "net/tcp.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "net/keepalive.h"
#include "net/net_error.h"
#include "net/proxy/proxy.h"
#include "security/errors.h"
#include "security/guards.h"

namespace zuvex {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Keep-alive on control connections: NAT routers forget idle flows after a few minutes, and a
// control connection sits idle for the whole length of a large transfer.
constexpr std::chrono::seconds KEEPALIVE_IDLE{30};
constexpr std::chrono::seconds KEEPALIVE_INTERVAL{5};

}  // namespace

std::string timeout_text(milliseconds timeout) {
    if (timeout.count() % 1000 == 0) return fmt::format("{} s", timeout.count() / 1000);
    // Tenths of a second would show a short time-out as "0,0 s".
    if (timeout.count() < 1000 && timeout.count() % 100 != 0) return fmt::format("{} ms", timeout.count());
    std::string text = fmt::format("{:.1f} s", static_cast<double>(timeout.count()) / 1000.0);
    for (char& c : text) {
        if (c == '.') c = ',';
    }
    return text;
}

namespace {

[[noreturn]] void throw_timeout(const std::string& what, milliseconds timeout) {
    throw NetError(std::make_error_code(std::errc::timed_out),
                   fmt::format("{} : délai d'attente dépassé ({})", what, timeout_text(timeout)));
}

std::string authority(const std::string& host, int port) {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// What one lookup found: the addresses, or getaddrinfo()'s failure (with errno for EAI_SYSTEM).
// Plain values, worded by the caller: a lookup its caller gave up on may end while the process
// exits, when the error categories are already destroyed.
struct Lookup {
    std::vector<ResolvedAddress> addresses;
    int failure = 0;
    int system_errno = 0;
};

Lookup system_lookup(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    Lookup lookup;
    lookup.failure = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (lookup.failure != 0) {
        lookup.system_errno = errno;
        return lookup;
    }
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        ResolvedAddress address;
        std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        lookup.addresses.push_back(address);
    }
    ::freeaddrinfo(list);
    return lookup;
}

// The addresses of `lookup`, or its failure as NetError ("Impossible de résoudre {host}").
std::vector<ResolvedAddress> addresses_of(Lookup lookup, const std::string& host) {
    if (lookup.failure == 0 && !lookup.addresses.empty()) return std::move(lookup.addresses);
    std::error_code code(EAI_NONAME, resolver_category());
    if (lookup.failure == EAI_SYSTEM) {
        code = std::error_code(lookup.system_errno, std::generic_category());
    } else if (lookup.failure != 0) {
        code = std::error_code(lookup.failure, resolver_category());
    }
    throw NetError(code, "Impossible de résoudre " + host);
}

// `resolver`, or getaddrinfo() when it is null. Only an injected resolver throws.
Lookup lookup_with(ResolverFn resolver, const std::string& host, int port) {
    if (resolver == nullptr) return system_lookup(host, port);
    Lookup lookup;
    lookup.addresses = resolver(host, port);
    return lookup;
}

std::atomic<ResolverFn> current_resolver{nullptr};

bool is_ip_literal(const std::string& host) {
    unsigned char packed[16];
    return inet_pton(AF_INET, host.c_str(), packed) == 1 || inet_pton(AF_INET6, host.c_str(), packed) == 1;
}

// Connects the (non-blocking) socket of `stream`, waiting at most the stream's time-out.
void connect_stream(TcpStream& stream, const ResolvedAddress& address, const std::string& what) {
    const int fd = stream.native_handle();
    stream.cancel_wake().check();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) return;
    if (errno != EINPROGRESS && errno != EINTR) throw_net_error(errno, what);
    if (!wait_socket(fd, POLLOUT, Clock::now() + stream.timeout(), stream.cancel_wake())) {
        throw_timeout(what, stream.timeout());
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) throw_net_error(error, what);
}

}  // namespace

// ---- waiting ----

bool wait_socket(int fd, short events, Clock::time_point until, const CancelWake& wake) {
    pollfd entries[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    const nfds_t count = wake.fd() >= 0 ? 2 : 1;
    for (;;) {
        wake.check();
        const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
        const auto wait_ms = std::clamp<milliseconds::rep>(left.count(), 0, INT_MAX);
        const int ready = ::poll(entries, count, static_cast<int>(wait_ms));
        if (ready < 0 && errno != EINTR) throw_net_error(errno, "Attente réseau impossible");
        wake.check();
        if (ready > 0 && entries[0].revents != 0) return true;
        if (ready == 0 && Clock::now() >= until) return false;
    }
}

// ---- TcpStream ----

TcpStream::TcpStream(int fd, milliseconds timeout, CancelToken cancel) : _fd(fd), _timeout(timeout) {
    try {
        _wake = std::make_unique<CancelWake>(std::move(cancel));
    } catch (...) {
        ::close(_fd);
        throw;
    }
    const int flags = ::fcntl(_fd, F_GETFL, 0);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(_fd, F_SETFL, flags | O_NONBLOCK);
}

TcpStream::~TcpStream() {
    if (_fd >= 0) ::close(_fd);
}

Clock::time_point TcpStream::step_end() const {
    const Clock::time_point end = Clock::now() + _timeout;
    return _deadline && *_deadline < end ? *_deadline : end;
}

std::size_t TcpStream::read_some(std::span<char> buffer) {
    if (buffer.empty()) return 0;
    _wake->check();
    const Clock::time_point until = step_end();
    // The read is tried first: on a busy connection data is usually there already, and the poll
    // is only paid when the socket would block.
    for (;;) {
        const ssize_t n = ::recv(_fd, buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_net_error(errno, "Erreur de lecture réseau");
        if (!wait_socket(_fd, POLLIN, until, *_wake)) throw_timeout("Lecture réseau", _timeout);
    }
}

void TcpStream::write_all(std::span<const char> data) {
    _wake->check();
    Clock::time_point until = step_end();
    while (!data.empty()) {
        const ssize_t n = ::send(_fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            until = step_end();  // the time-out bounds each step that moves nothing
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_net_error(errno, "Erreur d'écriture réseau");
        if (!wait_socket(_fd, POLLOUT, until, *_wake)) throw_timeout("Écriture réseau", _timeout);
    }
}

std::optional<Clock::time_point> TcpStream::set_deadline(std::optional<Clock::time_point> deadline) {
    return std::exchange(_deadline, deadline);
}

void TcpStream::shutdown() {
    // A peer that already reset the connection leaves nothing to shut down: not an error.
    if (_fd >= 0) ::shutdown(_fd, SHUT_WR);
}

void TcpStream::set_timeout(milliseconds timeout) { _timeout = timeout; }

int TcpStream::release() {
    const int fd = _fd;
    _fd = -1;
    return fd;
}

// ---- tuning ----

namespace {

int read_sysctl(const char* file) {
    std::FILE* in = std::fopen(file, "re");
    if (in == nullptr) return INT_MAX;
    long long value = 0;
    const bool read = std::fscanf(in, "%lld", &value) == 1;
    std::fclose(in);
    return read && value > 0 ? static_cast<int>(std::min<long long>(value, INT_MAX)) : INT_MAX;
}

}  // namespace

KernelBufferLimits kernel_buffer_limits() {
    return {read_sysctl("/proc/sys/net/core/rmem_max"), read_sysctl("/proc/sys/net/core/wmem_max")};
}

void tune_socket(int fd, const NetTuning& tuning, bool control) {
    const auto set = [fd](int level, int option, int value) {
        return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
    };
    if (control) {
        if (!set(IPPROTO_TCP, TCP_NODELAY, 1)) return;
        if (!tuning.tcp_keepalive) return;
        if (!set(SOL_SOCKET, SO_KEEPALIVE, 1)) return;
        set_keepalive_times_sys(fd, KEEPALIVE_IDLE, KEEPALIVE_INTERVAL);
    } else if (tuning.socket_buffer > 0) {
        // A size above the kernel's limit would be cut to that limit and would still switch the
        // kernel's autotuning off for good: on a stock kernel (rmem_max 212,992) 4 MiB becomes a
        // fixed 416 KiB window, about 4 MB/s at 100 ms. Autotuning grows further: keep it.
        const KernelBufferLimits limits = kernel_buffer_limits();
        if (tuning.socket_buffer <= limits.receive && !set(SOL_SOCKET, SO_RCVBUF, tuning.socket_buffer)) return;
        if (tuning.socket_buffer <= limits.send) set(SOL_SOCKET, SO_SNDBUF, tuning.socket_buffer);
    }
}

// ---- resolution ----

ResolverFn set_resolver(ResolverFn resolver) noexcept { return current_resolver.exchange(resolver); }

std::vector<ResolvedAddress> resolve(const std::string& host, int port) {
    return addresses_of(lookup_with(current_resolver.load(), host, port), host);
}

// ---- connections ----

namespace {

// A lookup shared between the thread that runs it and the caller that waits for it. The thread
// touches nothing else, so it may outlive its caller, the session and even the process's statics.
struct Resolution {
    std::mutex mutex;
    std::condition_variable_any done_wake;
    bool done = false;
    Lookup lookup;
    std::exception_ptr error;

    void run(ResolverFn resolver, const std::string& host, int port) {
        Lookup found;
        std::exception_ptr failure;
        try {
            found = lookup_with(resolver, host, port);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard guard(mutex);
            lookup = std::move(found);
            error = failure;
            done = true;
        }
        done_wake.notify_all();
    }
};

}  // namespace

// getaddrinfo() cannot be interrupted and a dead DNS server holds it for the resolver's own
// time-outs (5 s per try and server by default), so it runs on a detached thread that the caller
// stops waiting for after the connection's time-out or at cancellation. The thread owns its
// share of the result and its copy of the host; it ends on its own later.
std::vector<ResolvedAddress> _resolve_within(const std::string& host, int port, milliseconds timeout,
                                             const CancelToken& cancel) {
    if (cancel.cancelled()) throw TransferCancelled();
    if (is_ip_literal(host)) return resolve(host, port);
    const ResolverFn resolver = current_resolver.load();
    auto resolution = std::make_shared<Resolution>();
    try {
        std::thread([resolution, resolver, host, port] { resolution->run(resolver, host, port); }).detach();
    } catch (const std::system_error&) {
        return resolve(host, port);  // no thread to spare: resolve here, unbounded
    }
    const bool done = cancel.wait_until(resolution->mutex, resolution->done_wake, Clock::now() + timeout,
                                        [&resolution] { return resolution->done; });
    if (!done) {
        if (cancel.cancelled()) throw TransferCancelled();
        throw NetError(std::make_error_code(std::errc::timed_out),
                       fmt::format("Résolution de {} : délai d'attente dépassé ({})", host, timeout_text(timeout)));
    }
    std::lock_guard guard(resolution->mutex);
    if (resolution->error) std::rethrow_exception(resolution->error);
    return addresses_of(std::move(resolution->lookup), host);
}

std::unique_ptr<TcpStream> _connect_tuned(const std::vector<ResolvedAddress>& addresses, const std::string& what,
                                          milliseconds timeout, const NetTuning& tuning, bool control) {
    std::exception_ptr last_error;
    for (const ResolvedAddress& address : addresses) {
        const int fd = ::socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last_error = std::make_exception_ptr(
                NetError(std::error_code(errno, std::generic_category()), what + " : " + french_reason(errno)));
            continue;
        }
        auto stream = std::make_unique<TcpStream>(fd, timeout, tuning.cancel);
        // Buffers before the connect: the window scale is fixed by the opening handshake.
        tune_socket(fd, tuning, false);
        if (control) tune_socket(fd, tuning, true);
        try {
            connect_stream(*stream, address, what);
            return stream;
        } catch (const std::system_error&) {
            last_error = std::current_exception();  // this address failed: its socket closes here
        }
    }
    std::rethrow_exception(last_error);
}

std::string _clean_target_host(const std::string& host) {
    std::string clean = validate_host(host);
    // An IPv6 literal in URL form: the resolver would take "[::1]" for a name and ask the DNS.
    if (clean.size() > 2 && clean.front() == '[' && clean.back() == ']' && clean.find(':') != std::string::npos) {
        clean = clean.substr(1, clean.size() - 2);
    }
    return clean;
}

std::unique_ptr<TcpStream> create_tuned_connection(const std::string& host, int port, milliseconds timeout,
                                                   const NetTuning& tuning, bool control) {
    const std::string clean_host = _clean_target_host(host);
    validate_port(port, "du serveur");
    const ProxyTarget proxy = normalised_proxy(tuning);
    if (proxy.in_use) {
        return _open_proxy_tunnel(clean_host, port, timeout, tuning, control, "Type de proxy non supporté : ");
    }
    return _connect_tuned(_resolve_within(clean_host, port, timeout, tuning.cancel),
                          "Connexion à " + authority(clean_host, port) + " impossible", timeout, tuning, control);
}

}  // namespace zuvex
