#pragma once
// A TCP relay on loopback in front of a real server, to make that server misbehave on demand:
// forward everything, hold back everything the server sends, or let it through one byte per
// interval (a server that drips its replies). What the client sends always goes through. One
// thread serves every connection; the relay closes both sides when either side closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zuvex::it {

class StallRelay {
public:
    enum class Mode { forward, hold, drip };

    explicit StallRelay(int target_port, Mode mode = Mode::forward,
                        std::chrono::milliseconds drip_every = std::chrono::seconds(2))
        : _target_port(target_port), _mode(mode), _drip_every(drip_every) {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::listen(_listener, 64) != 0 || ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("relay: cannot listen");
        }
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] { loop(); });
    }
    ~StallRelay() {
        _stop = true;
        _thread.join();
        for (Pair& pair : _pairs) pair.close();
        ::close(_listener);
    }
    StallRelay(const StallRelay&) = delete;
    StallRelay& operator=(const StallRelay&) = delete;

    int port() const { return _port; }
    void set_mode(Mode mode) { _mode = mode; }
    // Connections accepted so far.
    int accepted() const { return _accepted; }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t BUFFER_CAP = 1 << 20;

    struct Pair {
        int client = -1;
        int server = -1;
        std::string to_server;
        std::string to_client;
        Clock::time_point next_drip;
        bool done = false;
        void close() {
            if (client >= 0) ::close(client);
            if (server >= 0) ::close(server);
            client = server = -1;
        }
    };

    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void accept_one() {
        const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = loopback(_target_port);
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            return;
        }
        ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Pair pair;
        pair.client = client;
        pair.server = server;
        pair.next_drip = Clock::now() + _drip_every;
        _pairs.push_back(std::move(pair));
        ++_accepted;
    }

    // Reads what `from` has into `into` (up to the cap); false when it closed or failed.
    static bool take(int from, std::string& into) {
        char buffer[65536];
        while (into.size() < BUFFER_CAP) {
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n > 0) {
                into.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
        return true;
    }

    // Sends up to `limit` bytes of `from` to `to`; false when `to` failed.
    static bool give(int to, std::string& from, std::size_t limit) {
        while (!from.empty() && limit > 0) {
            const ssize_t n = ::send(to, from.data(), std::min(from.size(), limit), MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            from.erase(0, static_cast<std::size_t>(n));
            limit -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // How many bytes the server sent may go to the client now.
    std::size_t releasable(Pair& pair) {
        switch (_mode.load()) {
        case Mode::forward: return pair.to_client.size();
        case Mode::hold: return 0;
        case Mode::drip:
            if (pair.to_client.empty() || Clock::now() < pair.next_drip) return 0;
            pair.next_drip = Clock::now() + _drip_every;
            return 1;
        }
        return 0;
    }

    void serve(Pair& pair, short client_events, short server_events) {
        const bool client_ok = (client_events & POLLIN) == 0 || take(pair.client, pair.to_server);
        const bool server_ok = (server_events & POLLIN) == 0 || take(pair.server, pair.to_client);
        const bool sent_up = give(pair.server, pair.to_server, pair.to_server.size());
        const bool sent_down = give(pair.client, pair.to_client, releasable(pair));
        const short broken = POLLERR | POLLHUP | POLLNVAL;
        if (!client_ok || !server_ok || !sent_up || !sent_down || (client_events & broken) != 0
            || (server_events & broken) != 0) {
            pair.done = true;
        }
    }

    void loop() {
        while (!_stop) {
            std::vector<pollfd> fds{{_listener, POLLIN, 0}};
            for (const Pair& pair : _pairs) {
                fds.push_back({pair.client, static_cast<short>(pair.to_server.size() < BUFFER_CAP ? POLLIN : 0), 0});
                fds.push_back({pair.server, static_cast<short>(pair.to_client.size() < BUFFER_CAP ? POLLIN : 0), 0});
            }
            // A short tick: drips and waiting output go out without their own wake-up.
            ::poll(fds.data(), fds.size(), 20);
            if ((fds[0].revents & POLLIN) != 0) accept_one();
            std::size_t index = 1;
            for (auto it = _pairs.begin(); it != _pairs.end() && index + 1 < fds.size(); index += 2) {
                serve(*it, fds[index].revents, fds[index + 1].revents);
                if (it->done) {
                    it->close();
                    it = _pairs.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    int _target_port;
    std::atomic<Mode> _mode;
    std::chrono::milliseconds _drip_every;
    int _listener = -1;
    int _port = 0;
    std::atomic<int> _accepted{0};
    std::atomic<bool> _stop{false};
    std::list<Pair> _pairs;  // touched by the relay's thread only (and by the destructor after it)
    std::thread _thread;
};

}  // namespace zuvex::it
