/*
 * Opens a tuned TCP connection to the session's site, runs the SSH handshake over it and returns
 * the transport once authentication has succeeded. Host and user name are validated first, so a
 * bad one fails before a socket exists. When a later step throws, the local shared_ptr is released
 * with it and the transport's destructor ends the connection.
 */
#include "sessions/ssh/ssh_login.h"

#include <fmt/format.h>

#include "net/tcp.h"
#include "security/guards.h"
#include "sessions/ssh/ssh_auth.h"

namespace zuvex {

namespace {

constexpr auto KEEPALIVE_INTERVAL = std::chrono::seconds(30);

}  // namespace

std::shared_ptr<SshTransport> ssh_connect_and_login(RemoteSession& session, const SshLoginTexts& texts) {
    Site& site = session.site;
    const std::string host = validate_host(site.clean_host());
    const int port = site.effective_port();
    site.host = host;
    const std::string user = validate_no_crlf(site.user, std::string(texts.user_field));
    session.log("status", fmt::format("{} {}:{}...", texts.connecting, host, port));

    const auto timeout = std::chrono::seconds(session.tuning.timeout);
    auto socket = create_tuned_connection(host, port, timeout, session.tuning, true);
    tune_socket(socket->native_handle(), session.tuning, false);
    // An anonymous site keeps a user name that was filled in; only an empty one becomes
    // "anonymous".
    const std::string login = site.anonymous && user.empty() ? "anonymous" : user;
    auto transport = std::make_shared<SshTransport>(std::move(socket), host, login, timeout);

    const SshHostKey key = transport->host_key();
    session.log("status", fmt::format("Clé serveur {} : SHA256 {}", key.type, key.fingerprint));
    // Before any credential: a server whose key changed never sees a password or a key.
    session.check_fingerprint("ssh", key.fingerprint);
    ssh_authenticate(*transport, site, session.log, texts.protocol);
    if (session.tuning.tcp_keepalive) transport->start_keepalive(KEEPALIVE_INTERVAL);
    return transport;
}

}  // namespace zuvex
