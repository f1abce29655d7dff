#pragma once
// TCP connections: a socket with a real time-out on every step, the socket tuning applied to
// every connection the program opens, and the tuned-connection entry used by the sessions.
//
// Errors: NetError (a std::system_error) with the errno: errc::timed_out when a step outlasts
// the time-out, errc::connection_refused, ... and "Impossible de résoudre {host}" for a name the
// resolver does not know; SecurityError for a bad host; the proxy errors of net/proxy/proxy.h;
// TransferCancelled as soon as the tuning's cancellation token is cancelled, whatever the wait
// (name resolution, connect, proxy handshake, read, write).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "net/byte_stream.h"
#include "net/cancel_wake.h"
#include "net/net_tuning.h"

namespace zuvex {

// Owns one connected socket. The socket is kept non-blocking; every read and write waits in
// poll() for at most the time-out (and the deadline, when one is set), and also wakes when
// `cancel` is cancelled.
class TcpStream final : public ByteStream {
public:
    // Takes ownership of `fd` (a connected stream socket), also when it raises.
    explicit TcpStream(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(30), CancelToken cancel = {});
    ~TcpStream() override;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    std::size_t read_some(std::span<char> buffer) override;
    void write_all(std::span<const char> data) override;
    // shutdown(SHUT_WR): the peer reads end of stream; reading stays possible.
    void shutdown() override;
    void set_timeout(std::chrono::milliseconds timeout) override;
    std::chrono::milliseconds timeout() const override { return _timeout; }
    std::optional<Clock::time_point> set_deadline(std::optional<Clock::time_point> deadline) override;
    int native_handle() const override { return _fd; }
    const CancelToken& cancel_token() const noexcept { return _wake->token(); }
    const CancelWake& cancel_wake() const noexcept { return *_wake; }

    // Gives the socket up to the caller (left non-blocking); the stream then owns nothing.
    int release();

private:
    // When the step starting now must end: one time-out from now, or the deadline if earlier.
    Clock::time_point step_end() const;

    int _fd;
    std::chrono::milliseconds _timeout;
    std::optional<Clock::time_point> _deadline;
    std::unique_ptr<CancelWake> _wake;
};

// Waits until `fd` is ready for `events` (true) or `until` passes (false); raises
// TransferCancelled as soon as `wake`'s token is cancelled. EINTR resumes the wait.
bool wait_socket(int fd, short events, ByteStream::Clock::time_point until, const CancelWake& wake);

// Applies the socket options of a data connection (control false: buffer sizes) or of a
// control connection (control true: no-delay, keep-alive). Best effort: the first option the
// system refuses ends the call silently. A buffer size above the kernel's limit for its
// direction is not set at all: the kernel's autotuning then stays on.
void tune_socket(int fd, const NetTuning& tuning, bool control = false);

// The largest SO_RCVBUF and SO_SNDBUF the kernel grants (net.core.rmem_max, net.core.wmem_max),
// INT_MAX when it does not tell.
struct KernelBufferLimits {
    int receive = 0;
    int send = 0;
};
KernelBufferLimits kernel_buffer_limits();

// Connects to host:port directly or through the tuning's proxy, with the socket tuned before the
// connect and `timeout` bounding the connect and every later step.
std::unique_ptr<TcpStream> create_tuned_connection(const std::string& host, int port,
                                                   std::chrono::milliseconds timeout,
                                                   const NetTuning& tuning, bool control = false);

// One address the resolver returned for host:port.
struct ResolvedAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Name resolution used by create_tuned_connection. Replaceable (tests keep resolution on the
// machine); returns the previous function; nullptr restores getaddrinfo().
using ResolverFn = std::vector<ResolvedAddress> (*)(const std::string& host, int port);
ResolverFn set_resolver(ResolverFn resolver) noexcept;
// The resolver in force: addresses in resolver order (IPv6 and IPv4 alike); raises NetError
// "Impossible de résoudre {host}" when the name is unknown.
std::vector<ResolvedAddress> resolve(const std::string& host, int port);

// A time-out as the messages show it: "60 s", "0,3 s", "30 ms".
std::string timeout_text(std::chrono::milliseconds timeout);

// Internal to the network layer: resolve() bounded by `timeout` (errc::timed_out after it) and
// ended by `cancel` (TransferCancelled).
std::vector<ResolvedAddress> _resolve_within(const std::string& host, int port, std::chrono::milliseconds timeout,
                                             const CancelToken& cancel = {});

// Internal to the network layer: the host guard, then "[v6]" written as in URLs unbracketed.
std::string _clean_target_host(const std::string& host);

// Internal to the network layer: tries each address in turn with a socket tuned before its
// connect; `what` opens the error messages ("Connexion à host:port impossible"). Raises the
// last address's failure.
std::unique_ptr<TcpStream> _connect_tuned(const std::vector<ResolvedAddress>& addresses, const std::string& what,
                                          std::chrono::milliseconds timeout, const NetTuning& tuning, bool control);

}  // namespace zuvex
