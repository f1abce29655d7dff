/*
 * Measures the path to a host by timing TCP connects and by bisecting ICMP echo sizes. Both probes
 * first resolve the name through one helper that turns a failed lookup into an absent result, then
 * work on the addresses it gave. A connect that fails or an echo without a reply only shapes the
 * result, while cancellation leaves as an exception.
 */
#include "diagnostics/probes.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "diagnostics/icmp_echo.h"
#include "diagnostics/probe_wait.h"
#include "net/tcp.h"

namespace zuvex {

namespace {

using std::chrono::milliseconds;

constexpr int LATENCY_ATTEMPTS = 3;

// Drops fractions of a millisecond: 0.0015 s becomes 1 ms.
milliseconds to_ms(double seconds) { return milliseconds(static_cast<milliseconds::rep>(seconds * 1000.0)); }

std::optional<std::vector<ResolvedAddress>> resolved(const std::string& host, int port, milliseconds timeout) {
    try {
        return _resolve_within(_clean_target_host(host), port, timeout);
    } catch (const std::exception&) {
        return std::nullopt;  // unknown name, dead resolver or a host the guard refuses: no path
    }
}

// Milliseconds one plain connect to `address` took, absent when it failed.
std::optional<double> timed_connect(const ResolvedAddress& address, milliseconds timeout, const CancellationEvent& cancel) {
    // Non-blocking, so that connect returns at once and the wait for it can be bounded by the
    // deadline and ended by a cancellation. The owner closes the descriptor on every way out.
    const ProbeSocket socket(::socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int fd = socket.fd();
    if (fd < 0) return std::nullopt;
    const auto start = ProbeClock::now();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
        if (errno != EINPROGRESS) return std::nullopt;
        if (!wait_fd(fd, POLLOUT, start + timeout, cancel)) return std::nullopt;
        // Being writable only says that the attempt has ended; SO_ERROR tells how, with 0 for an
        // established connection.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(ProbeClock::now() - start).count();
}

// One connect to the host: its addresses in resolver order until one answers.
std::optional<double> connect_once(const std::vector<ResolvedAddress>& addresses, milliseconds timeout,
                                   const CancellationEvent& cancel) {
    for (const ResolvedAddress& address : addresses) {
        if (const auto ms = timed_connect(address, timeout, cancel)) return ms;
    }
    return std::nullopt;
}

std::optional<sockaddr_in> ipv4_address(const std::string& host, milliseconds timeout) {
    const auto addresses = resolved(host, 0, timeout);
    if (!addresses) return std::nullopt;
    for (const ResolvedAddress& address : *addresses) {
        if (address.address.ss_family != AF_INET) continue;
        sockaddr_in ipv4;
        std::memcpy(&ipv4, &address.address, sizeof ipv4);
        return ipv4;
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> tcp_latency(const std::string& host, int port, double timeout_seconds,
                                  const CancellationEvent& cancel) {
    const milliseconds timeout = to_ms(timeout_seconds);
    // Resolved once and outside the timing: the probe measures the path, not the resolver.
    const auto addresses = resolved(host, port, timeout);
    if (!addresses) return std::nullopt;
    std::optional<double> best;
    for (int attempt = 0; attempt < LATENCY_ATTEMPTS; ++attempt) {
        const auto ms = connect_once(*addresses, timeout, cancel);
        if (!ms) break;
        if (!best || *ms < *best) best = ms;
    }
    return best;
}

std::optional<int> probe_mtu(const std::string& host, const CancellationEvent& cancel, milliseconds echo_wait) {
    // The lookup gets at least three seconds, however short the wait for an echo is.
    const auto target = ipv4_address(host, std::max(echo_wait, milliseconds(3000)));
    // The lookup takes no cancellation, so a stop during it is noticed here, before the first
    // echo.
    check_cancel(cancel);
    if (!target) return std::nullopt;
    int low = MTU_PAYLOAD_MIN;
    int high = MTU_PAYLOAD_MAX;
    std::optional<int> best;
    // Any result other than a reply counts as "too large". When every size passes, the payloads
    // tried are 1336, 1404, 1438, 1455, 1464, 1468, 1470, 1471 and 1472, and the answer is 1472 +
    // 28 = 1500.
    while (low <= high) {
        const int mid = (low + high) / 2;
        if (icmp_echo_sys(*target, mid, echo_wait, cancel) == EchoResult::Reply) {
            best = mid;
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    if (!best) return std::nullopt;
    return *best + MTU_HEADERS;
}

}  // namespace zuvex
