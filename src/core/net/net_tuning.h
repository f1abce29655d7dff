#pragma once
// Network tuning and proxy settings of one session: plain values, copied, never shared.
#include <string>

#include "util/cancellation.h"

namespace zuvex {

struct NetTuning {
    int socket_buffer = 4194304;   // SO_RCVBUF/SO_SNDBUF before connect; 0 = system defaults
    bool tcp_keepalive = true;     // keep-alive on control connections (and SSH keep-alive)
    bool tls_session_reuse = true; // FTPS data connections resume the control TLS session
    int timeout = 30;              // connect and per-operation time-out, seconds
    bool mode_z = true;            // compressed FTP transfers allowed
    std::string proxy_type = "none";  // none, socks5, socks5h, http
    std::string proxy_host;        // empty: no proxy even when a type is set
    int proxy_port = 1080;         // 0 counts as 1080
    std::string proxy_user;
    std::string proxy_password;    // a secret of the session: never printed or logged
    // Not a setting: the cancellation every connection of the session honours (its owner's job,
    // and the engine's shutdown). It travels with the tuning so that every connection a session
    // opens, data connections and proxy tunnels included, gets it.
    CancelToken cancel;
};

}  // namespace zuvex
