// Hostile proxy replies: the SOCKS5 and HTTP CONNECT handshakes read whatever a proxy sends and
// must end in a result or one of their errors, never a crash, over-read or hang.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "net/proxy/proxy.h"
#include "net/tcp.h"
#include "security/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 32768) return 0;  // the peer writes everything up front
    const uint8_t mode = data[0];
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    if (size > 1 && ::send(fds[1], data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    ::shutdown(fds[1], SHUT_WR);
    zuvex::TcpStream proxy(fds[0], std::chrono::seconds(1));
    const std::string user = (mode & 2) != 0 ? "tuser" : "";
    const std::string host = (mode & 4) != 0 ? "::1" : ((mode & 8) != 0 ? "files.example" : "192.0.2.7");
    try {
        if ((mode & 1) != 0) {
            zuvex::_handshake_http_connect(proxy, host, 21, user, "tpass");
        } else {
            zuvex::_handshake_socks5(proxy, host, 21, user, "tpass", (mode & 16) != 0);
        }
    } catch (const zuvex::AppError&) {
    } catch (const std::system_error&) {
    }
    ::close(fds[1]);
    return 0;
}
