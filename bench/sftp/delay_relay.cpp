// A TCP relay that delays every byte by a fixed time in each direction, to emulate a long path
// on a kernel without netem. It never throttles: it reads as fast as the sockets deliver and
// keeps what waits in memory, so the only limit a transfer meets is the added round-trip time
// (and the relay's own ceiling, which bench/sftp/run measures with tcp_probe).
//   delay_relay LISTEN_PORT TARGET_PORT DELAY_MS      (127.0.0.1 only; any number of connections)
//
// Why it is fast: reads go into large pooled blocks (small reads arriving within the same
// millisecond share one block), writes hand every due block to one writev(), a full receiver is
// waited for with EPOLLOUT rather than by polling, and a timerfd wakes the loop exactly when the
// next block falls due. The sockets keep the kernel's buffer autotuning (setting SO_RCVBUF or
// SO_SNDBUF would freeze it at net.core.[rw]mem_max).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t BLOCK = 1 << 20;
// Reads this close together in time share a block (and a due time).
constexpr auto SAME_MOMENT = std::chrono::microseconds(500);
// Most bytes read from one socket before the loop serves the others.
constexpr std::size_t READ_TURN = 16 * BLOCK;
constexpr int WRITEV_BLOCKS = 64;

class BlockPool {
public:
    std::unique_ptr<char[]> take() {
        // Not value-initialised: pages that data never reaches are never committed.
        if (_free.empty()) return std::unique_ptr<char[]>(new char[BLOCK]);
        std::unique_ptr<char[]> block = std::move(_free.back());
        _free.pop_back();
        return block;
    }
    void give(std::unique_ptr<char[]> block) {
        if (_free.size() < 256) _free.push_back(std::move(block));
    }

private:
    std::vector<std::unique_ptr<char[]>> _free;
};

struct Block {
    Clock::time_point due;
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t sent = 0;
};

struct Direction {
    int from = -1, to = -1;
    std::deque<Block> queue;
    bool from_closed = false;
    bool shut = false;
    bool waiting_for_room = false;  // `to` is full: EPOLLOUT armed
};

struct Pair {
    Direction up, down;  // client -> server, server -> client
};

void nodelay_nonblocking(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

class Relay {
public:
    Relay(int listener, int target_port, Clock::duration delay)
        : _listener(listener), _target_port(target_port), _delay(delay), _epoll(epoll_create1(0)),
          _timer(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK)) {
        watch(_listener, EPOLLIN, EPOLL_CTL_ADD);
        watch(_timer, EPOLLIN, EPOLL_CTL_ADD);
    }

    [[noreturn]] void run() {
        epoll_event events[64];
        for (;;) {
            arm_timer();
            const int n = epoll_wait(_epoll, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == _listener) {
                    accept_one();
                } else if (events[i].data.fd == _timer) {
                    std::uint64_t expirations = 0;
                    (void)!read(_timer, &expirations, sizeof expirations);
                }
            }
            // Every pair is served on every wake-up: cheap for the few connections a benchmark has.
            std::vector<int> finished;
            for (auto& [fd, pair] : _pairs) {
                if (fd != pair->up.from) continue;  // each pair once
                pump(pair->up);
                pump(pair->down);
                if (pair->up.shut && pair->down.shut) finished.push_back(fd);
            }
            for (const int fd : finished) close_pair(fd);
        }
    }

private:
    void watch(int fd, std::uint32_t what, int op) {
        epoll_event event{};
        event.events = what;
        event.data.fd = fd;
        epoll_ctl(_epoll, op, fd, &event);
    }

    // Interest of one socket: input unless its reading side ended, output while its peer's
    // direction waits for room in it.
    void rewatch(const Pair& pair, int fd) {
        const Direction& reading = pair.up.from == fd ? pair.up : pair.down;
        const Direction& writing = pair.up.to == fd ? pair.up : pair.down;
        std::uint32_t what = 0;
        if (!reading.from_closed) what |= EPOLLIN;
        if (writing.waiting_for_room) what |= EPOLLOUT;
        watch(fd, what, EPOLL_CTL_MOD);
    }

    void accept_one() {
        const int client = accept4(_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target = loopback(_target_port);
        if (connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            close(client);
            close(server);
            return;
        }
        nodelay_nonblocking(client);
        nodelay_nonblocking(server);
        auto pair = std::make_shared<Pair>();
        pair->up.from = pair->down.to = client;
        pair->up.to = pair->down.from = server;
        _pairs[client] = pair;
        _pairs[server] = pair;
        watch(client, EPOLLIN, EPOLL_CTL_ADD);
        watch(server, EPOLLIN, EPOLL_CTL_ADD);
    }

    void close_pair(int client) {
        const std::shared_ptr<Pair> pair = _pairs[client];
        for (const int fd : {pair->up.from, pair->up.to}) {
            epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
            _pairs.erase(fd);
        }
    }

    void read_side(Direction& d) {
        std::size_t taken = 0;
        while (!d.from_closed && taken < READ_TURN) {
            const Clock::time_point due = Clock::now() + _delay;
            if (d.queue.empty() || d.queue.back().size == BLOCK || due - d.queue.back().due > SAME_MOMENT) {
                d.queue.push_back(Block{due, _pool.take()});
            }
            Block& tail = d.queue.back();
            const ssize_t n = read(d.from, tail.bytes.get() + tail.size, BLOCK - tail.size);
            if (n > 0) {
                tail.size += static_cast<std::size_t>(n);
                taken += static_cast<std::size_t>(n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                d.from_closed = true;
            } else {
                break;
            }
        }
        if (!d.queue.empty() && d.queue.back().size == 0) {
            _pool.give(std::move(d.queue.back().bytes));
            d.queue.pop_back();
        }
    }

    void write_side(Direction& d) {
        const Clock::time_point now = Clock::now();
        d.waiting_for_room = false;
        while (!d.queue.empty() && d.queue.front().due <= now) {
            iovec parts[WRITEV_BLOCKS];
            int count = 0;
            for (auto it = d.queue.begin(); it != d.queue.end() && count < WRITEV_BLOCKS && it->due <= now; ++it) {
                parts[count++] = {it->bytes.get() + it->sent, it->size - it->sent};
            }
            ssize_t n = writev(d.to, parts, count);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) d.waiting_for_room = true;
                if (errno != EAGAIN && errno != EINTR) d.queue.clear();  // the receiver is gone
                break;
            }
            while (n > 0) {
                Block& front = d.queue.front();
                const std::size_t part = std::min(static_cast<std::size_t>(n), front.size - front.sent);
                front.sent += part;
                n -= static_cast<ssize_t>(part);
                if (front.sent == front.size) {
                    _pool.give(std::move(front.bytes));
                    d.queue.pop_front();
                }
            }
        }
        if (d.from_closed && d.queue.empty() && !d.shut) {
            shutdown(d.to, SHUT_WR);
            d.shut = true;
        }
    }

    void pump(Direction& d) {
        const bool was_closed = d.from_closed, was_waiting = d.waiting_for_room;
        read_side(d);
        write_side(d);
        if (d.from_closed != was_closed) rewatch(*_pairs[d.from], d.from);
        if (d.waiting_for_room != was_waiting) rewatch(*_pairs[d.to], d.to);
    }

    void arm_timer() {
        std::optional<Clock::time_point> next;
        for (const auto& [fd, pair] : _pairs) {
            for (const Direction* d : {&pair->up, &pair->down}) {
                if (d->queue.empty() || d->waiting_for_room) continue;
                if (!next || d->queue.front().due < *next) next = d->queue.front().due;
            }
        }
        itimerspec spec{};
        if (next) {
            // steady_clock is CLOCK_MONOTONIC on Linux; an absolute time already past fires at once.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next->time_since_epoch()).count();
            spec.it_value.tv_sec = std::max<long long>(0, ns / 1000000000);
            spec.it_value.tv_nsec = std::max<long long>(1, ns % 1000000000);
        }
        timerfd_settime(_timer, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    int _listener;
    int _target_port;
    Clock::duration _delay;
    int _epoll;
    int _timer;
    BlockPool _pool;
    std::unordered_map<int, std::shared_ptr<Pair>> _pairs;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: delay_relay LISTEN_PORT TARGET_PORT DELAY_MS\n");
        return 2;
    }
    const int listen_port = std::atoi(argv[1]), target_port = std::atoi(argv[2]);
    const auto delay = std::chrono::milliseconds(std::atoi(argv[3]));
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(listen_port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0) {
        std::perror("listen");
        return 1;
    }
    Relay(listener, target_port, delay).run();
}
