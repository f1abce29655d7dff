#pragma once
// Tunnels through one proxy of the settings: SOCKS5 (RFC 1928/1929) with local or remote name
// resolution, or HTTP/1.1 CONNECT. What comes back carries the plain byte stream to the target;
// the caller runs its own protocol (TLS, HTTP, SSH, ...) on it.
//
// Errors: SecurityError (bad host, control character, over-long SOCKS5 name), ProxyAuthError
// (method or credentials refused), ZuvexError (refusals, unknown type, proxy closing early) and
// NetError for socket failures.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "net/byte_stream.h"
#include "net/net_tuning.h"
#include "net/tcp.h"

namespace zuvex {

// The proxy part of a tuning record after normalisation; `in_use` false means a direct connection.
struct ProxyTarget {
    std::string type;   // lower-cased, "none" when empty
    std::string host;   // trimmed
    int port = 1080;    // 0 counts as 1080
    bool in_use = false;
};
ProxyTarget normalised_proxy(const NetTuning& tuning);

// Entry point of the HTTP-based and SCP sessions; a direct connection when no proxy is in use.
std::unique_ptr<TcpStream> connect_via_proxy(const std::string& host, int port, std::chrono::milliseconds timeout,
                                             const NetTuning& tuning, bool control = false);

// On return `stream` (connected to a SOCKS5 proxy) is a tunnel to host:port. Never closes it.
void _handshake_socks5(ByteStream& stream, const std::string& host, int port, const std::string& user,
                       const std::string& password, bool remote_dns = false);
// Same for an HTTP proxy. Reads the reply up to its empty line and not one byte further, so what
// the target sends at once (an FTP greeting, an SSH banner) stays readable from `stream`.
void _handshake_http_connect(ByteStream& stream, const std::string& host, int port, const std::string& user,
                             const std::string& password);

// Internal: connects to the tuning's proxy (in use) and runs its handshake towards `host` (already
// through the host guard). An unknown type raises ZuvexError `unknown_type_prefix` + type.
std::unique_ptr<TcpStream> _open_proxy_tunnel(const std::string& host, int port, std::chrono::milliseconds timeout,
                                              const NetTuning& tuning, bool control,
                                              const std::string& unknown_type_prefix);

// Exactly n bytes; ZuvexError "Connexion proxy fermée prématurément" when the peer closes first.
std::string _recv_exact(ByteStream& stream, std::size_t n);

}  // namespace zuvex
