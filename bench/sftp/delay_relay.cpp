// A TCP relay that delays every byte by a fixed time in each direction, to emulate a long path
// on a kernel without netem. It never throttles: it reads as fast as the sockets deliver and
// keeps what waits in memory, so the only limit a transfer meets is the added round-trip time.
//   delay_relay LISTEN_PORT TARGET_PORT DELAY_MS      (127.0.0.1 only; one connection at a time
//                                                     is enough for the benchmark, but several work)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
    Clock::time_point due;
    std::string bytes;
    std::size_t sent = 0;
};

struct Direction {
    int from = -1, to = -1;
    std::deque<Chunk> queue;
    bool from_closed = false;
    bool shut = false;
    bool blocked = false;  // the receiver's buffer is full: retry in 1 ms rather than spin
};

struct Pair {
    Direction up, down;  // client -> server, server -> client
};

void big_buffers(int fd) {
    const int size = 64 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: delay_relay LISTEN_PORT TARGET_PORT DELAY_MS\n");
        return 2;
    }
    const int listen_port = std::atoi(argv[1]), target_port = std::atoi(argv[2]);
    const auto delay = std::chrono::milliseconds(std::atoi(argv[3]));
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    big_buffers(listener);
    sockaddr_in address = loopback(listen_port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0) {
        std::perror("listen");
        return 1;
    }
    const int epoll = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    std::map<int, std::shared_ptr<Pair>> by_fd;
    std::vector<char> buffer(1 << 20);

    const auto pump = [&](Direction& d) {
        // Read everything available, stamped with its due time.
        while (!d.from_closed) {
            const ssize_t n = read(d.from, buffer.data(), buffer.size());
            if (n > 0) {
                d.queue.push_back({Clock::now() + delay, std::string(buffer.data(), static_cast<std::size_t>(n))});
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                d.from_closed = true;
            } else {
                break;
            }
        }
        // Send what is due.
        d.blocked = false;
        while (!d.queue.empty() && d.queue.front().due <= Clock::now()) {
            Chunk& chunk = d.queue.front();
            const ssize_t n = write(d.to, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent);
            if (n < 0) {
                d.blocked = true;
                break;
            }
            chunk.sent += static_cast<std::size_t>(n);
            if (chunk.sent < chunk.bytes.size()) break;
            d.queue.pop_front();
        }
        if (d.from_closed && d.queue.empty() && !d.shut) {
            shutdown(d.to, SHUT_WR);
            d.shut = true;
        }
    };

    for (;;) {
        // Wake up for the earliest due chunk.
        int wait_ms = 1000;
        for (const auto& [fd, pair] : by_fd) {
            for (const Direction* d : {&pair->up, &pair->down}) {
                if (d->queue.empty()) continue;
                if (d->blocked) {
                    wait_ms = std::min(wait_ms, 1);
                    continue;
                }
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d->queue.front().due - Clock::now());
                wait_ms = std::min<int>(wait_ms, std::max<int>(0, static_cast<int>(left.count()) + 1));
            }
        }
        epoll_event events[64];
        const int n = epoll_wait(epoll, events, 64, wait_ms);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == listener) {
                const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                if (client < 0) continue;
                const int server = socket(AF_INET, SOCK_STREAM, 0);
                big_buffers(server);
                big_buffers(client);
                sockaddr_in target = loopback(target_port);
                if (connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
                    close(client);
                    close(server);
                    continue;
                }
                nonblocking(server);
                auto pair = std::make_shared<Pair>();
                pair->up = {client, server};
                pair->down = {server, client};
                by_fd[client] = pair;
                by_fd[server] = pair;
                for (const int fd : {client, server}) {
                    epoll_event e{};
                    e.events = EPOLLIN | EPOLLRDHUP;
                    e.data.fd = fd;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
                }
            }
        }
        std::vector<int> finished;
        for (auto& [fd, pair] : by_fd) {
            pump(pair->up);
            pump(pair->down);
            if (pair->up.shut && pair->down.shut) finished.push_back(fd);
        }
        for (const int fd : finished) {
            epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
            by_fd.erase(fd);
        }
    }
}
