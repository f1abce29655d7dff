// The instrument's own ceiling: how fast plain TCP crosses the delay relay (or loopback alone).
//   tcp_probe sink PORT          accepts on 127.0.0.1:PORT, reads and drops everything, closes at
//                                the end of each connection's data (runs until killed)
//   tcp_probe send PORT MIB      sends MIB MiB to 127.0.0.1:PORT, then waits until the sink has
//                                closed (every byte arrived); prints "MIB seconds MiB/s"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int sink(int port) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0) {
        std::perror("listen");
        return 1;
    }
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread([fd] {
            std::vector<char> buffer(1 << 20);
            while (read(fd, buffer.data(), buffer.size()) > 0) {
            }
            close(fd);
        }).detach();
    }
}

int send(int port, long mib) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    const auto start = std::chrono::steady_clock::now();
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 1;
    }
    std::vector<char> block(1 << 20, 'z');
    for (long i = 0; i < mib; ++i) {
        std::size_t done = 0;
        while (done < block.size()) {
            const ssize_t n = write(fd, block.data() + done, block.size() - done);
            if (n <= 0) {
                std::perror("write");
                return 1;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    shutdown(fd, SHUT_WR);
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld %.3f %.1f\n", mib, seconds, static_cast<double>(mib) / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "sink") == 0) return sink(std::atoi(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "send") == 0) return send(std::atoi(argv[2]), std::atol(argv[3]));
    std::fprintf(stderr, "usage: tcp_probe sink PORT | tcp_probe send PORT MIB\n");
    return 2;
}
