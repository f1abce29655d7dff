#include "diagnostics/icmp_echo.h"

#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "diagnostics/probe_wait.h"
#include "net/net_error.h"

namespace zuvex {

namespace {

constexpr std::uint16_t ECHO_SEQUENCE = 1;


// An unprivileged ICMP socket (Linux "ping socket"): the kernel fills in the identifier and the
// checksum and hands back only the replies to this socket's own requests. Allowed to the groups
// of net.ipv4.ping_group_range (Debian's default with systemd: every group).
ProbeSocket open_ping_socket() {
    ProbeSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (socket.fd() < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM || error == EPROTONOSUPPORT) {
            throw NetError(std::error_code(error, std::generic_category()),
                           "ce système n'autorise pas les requêtes ICMP (ping) sans privilèges "
                           "(réglage net.ipv4.ping_group_range)");
        }
        throw_net_error(error, "Ouverture d'une socket ICMP impossible");
    }
    // Don't fragment, and measure the path each time: a size the kernel remembers as too large
    // from an earlier probe (or an old route) is still sent, only this host's own link limits it.
    const int probe = IP_PMTUDISC_PROBE;
    const int on = 1;
    if (::setsockopt(socket.fd(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe) != 0
        // A router's "fragmentation needed" then reaches this socket as an error at once,
        // instead of leaving the probe to wait out its whole time for a reply.
        || ::setsockopt(socket.fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) {
        throw_net_error(errno, "Réglage de la socket ICMP impossible");
    }
    return socket;
}

bool is_our_reply(const unsigned char* packet, ssize_t length) {
    if (length < static_cast<ssize_t>(sizeof(icmphdr))) return false;
    icmphdr header;
    std::memcpy(&header, packet, sizeof header);
    return header.type == ICMP_ECHOREPLY && ntohs(header.un.echo.sequence) == ECHO_SEQUENCE;
}

}  // namespace

EchoResult icmp_echo_sys(const sockaddr_in& target, int payload, std::chrono::milliseconds wait,
                         const CancellationEvent& cancel) {
    const ProbeSocket socket = open_ping_socket();
    std::vector<unsigned char> request(sizeof(icmphdr) + static_cast<std::size_t>(payload), 0x5a);
    icmphdr header{};
    header.type = ICMP_ECHO;
    header.un.echo.sequence = htons(ECHO_SEQUENCE);
    std::memcpy(request.data(), &header, sizeof header);
    // EMSGSIZE: larger than this host's link or than a "fragmentation needed" already taught it.
    if (::sendto(socket.fd(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                 sizeof target) < 0) {
        return EchoResult::NoReply;
    }
    const auto until = ProbeClock::now() + wait;
    std::array<unsigned char, 2048> reply{};
    while (wait_fd(socket.fd(), POLLIN, until, cancel)) {
        const ssize_t length = ::recv(socket.fd(), reply.data(), reply.size(), 0);
        if (length < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // An ICMP error about the request (fragmentation needed, unreachable): no reply will come.
        if (length < 0) return EchoResult::NoReply;
        if (is_our_reply(reply.data(), length)) return EchoResult::Reply;
    }
    return EchoResult::NoReply;
}

}  // namespace zuvex
