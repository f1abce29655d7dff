#pragma once
// A connected pair of sockets: the client end is a TcpStream handed to the code under test, the
// other end is the scripted peer. Replies are written up front (the code under test reads only
// what each step needs, so the rest waits in the socket) and what the client sent is read back.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <poll.h>

#include "net/tcp.h"

namespace zuvex::test {

class ScriptedPeer {
public:
    ScriptedPeer() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        client = std::make_unique<TcpStream>(fds[0], std::chrono::seconds(5));
        _peer = fds[1];
    }
    ~ScriptedPeer() {
        if (_peer >= 0) ::close(_peer);
    }

    // Queues bytes for the client to read.
    void reply(std::string_view bytes) const {
        if (::send(_peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("scripted peer: short send");
        }
    }
    // The peer sends end of stream after what was queued.
    void hang_up() const { ::shutdown(_peer, SHUT_WR); }

    // Everything the client has sent so far.
    std::string received() const {
        std::string bytes;
        char buffer[4096];
        pollfd entry{_peer, POLLIN, 0};
        while (::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0) {
            const ssize_t n = ::recv(_peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    // True once the client end was closed (the peer reads end of stream).
    bool client_closed() const {
        pollfd entry{_peer, POLLIN, 0};
        if (::poll(&entry, 1, 1000) <= 0) return false;
        char byte;
        return ::recv(_peer, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    }

    std::unique_ptr<TcpStream> client;

private:
    int _peer = -1;
};

// Bytes from a list of values, for readable expectations: bytes({5, 1, 0}).
inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out += static_cast<char>(v);
    return out;
}

}  // namespace zuvex::test
