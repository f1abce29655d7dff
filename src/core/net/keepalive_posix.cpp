#include "net/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace zuvex {

bool set_keepalive_times_sys(int fd, std::chrono::seconds idle, std::chrono::seconds interval) noexcept {
    const int idle_s = static_cast<int>(idle.count());
    const int interval_s = static_cast<int>(interval.count());
    // The probe count stays at the system's default (9 on Linux): about 75 s of silence after
    // the first probe before the connection is declared dead.
    return setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) == 0
        && setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) == 0;
}

}  // namespace zuvex
