#pragma once
// Loopback servers that misbehave at the TCP level, for the diagnostics' bad-input tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace zuvex::testing_support {

inline int bound_listener(int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    return fd;
}

inline int port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A port that never answers: its accept queue is full, so the kernel drops every new SYN and a
// connect waits until its time-out, as behind a firewall that drops packets.
class SilentPort {
public:
    SilentPort() : _listener(bound_listener(0)), _filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port()));
        if (::connect(_filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot fill the accept queue");
        }
    }
    ~SilentPort() {
        ::close(_filler);
        ::close(_listener);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int port() const { return port_of(_listener); }

private:
    int _listener;
    int _filler;
};

// A port that accepts every connection and closes it at once, before saying anything.
class ClosingPort {
public:
    ClosingPort() : _listener(bound_listener(16)) {
        _thread = std::thread([this] {
            while (!_stop) {
                const int client = ::accept(_listener, nullptr, nullptr);
                if (client >= 0) ::close(client);
            }
        });
    }
    ~ClosingPort() {
        _stop = true;
        ::shutdown(_listener, SHUT_RDWR);  // wakes accept()
        _thread.join();
        ::close(_listener);
    }
    ClosingPort(const ClosingPort&) = delete;
    ClosingPort& operator=(const ClosingPort&) = delete;
    int port() const { return port_of(_listener); }

private:
    int _listener;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

}  // namespace zuvex::testing_support
