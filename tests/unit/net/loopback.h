#pragma once
// Loopback listening sockets for tests: the kernel completes connections into the backlog, so a
// listener the test never accepts on is "a server that never answers".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "net/tcp.h"

namespace zuvex::test {

class Listener {
public:
    explicit Listener(int backlog = 16, int family = AF_INET) {
        _fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        }
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(_fd, backlog) != 0) {
            throw std::runtime_error("listener");
        }
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ~Listener() { close(); }
    void close() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }
    int port() const { return _port; }
    int fd() const { return _fd; }
    // Accepts one connection; the caller owns the descriptor.
    int accept() const { return ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int _fd = -1;
    int _port = 0;
};

// A port nothing listens on (bound once, then released).
inline int closed_port() {
    Listener listener;
    return listener.port();
}

inline ResolvedAddress loopback_address(int family, int port) {
    ResolvedAddress resolved;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&resolved.address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(static_cast<uint16_t>(port));
        resolved.length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&resolved.address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        resolved.length = sizeof *v6;
    }
    return resolved;
}

// Replaces the resolver for the life of the object.
class ResolverOverride {
public:
    explicit ResolverOverride(ResolverFn resolver) : _previous(set_resolver(resolver)) {}
    ~ResolverOverride() { set_resolver(_previous); }

private:
    ResolverFn _previous;
};

}  // namespace zuvex::test
