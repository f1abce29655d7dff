#include "sessions/ssh/ssh_login.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "net/net_error.h"
#include "net/tcp.h"
#include "security/errors.h"
#include "security/guards.h"

namespace zuvex {

namespace {

constexpr auto KEEPALIVE_INTERVAL = std::chrono::seconds(30);

bool mentions_lost_connection(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find("eof") != std::string::npos || text.find("shut down") != std::string::npos;
}

void authenticate(SshTransport& transport, const Site& site, const SshLoginTexts& texts) {
    const SshAuthResult result =
        site.anonymous ? transport.authenticate_none() : transport.authenticate_password(site.password);
    if (result.outcome == SshAuthOutcome::success) return;
    // libssh tells a refusal (denied) from a transport failure (connection lost) itself; the
    // texts "eof" / "shut down" mark a cut connection as well.
    if (result.outcome == SshAuthOutcome::connection_lost || mentions_lost_connection(result.error)) {
        throw NetError(std::make_error_code(std::errc::connection_reset),
                       fmt::format("Connexion {} interrompue pendant l'authentification : {}", texts.protocol, result.error));
    }
    throw PermissionDeniedError(fmt::format("Authentification {} refusée : {}", texts.protocol, result.error));
}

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
    const std::string login = site.anonymous && user.empty() ? "anonymous" : user;
    auto transport = std::make_shared<SshTransport>(std::move(socket), host, login, timeout);

    const SshHostKey key = transport->host_key();
    session.log("status", fmt::format("Clé serveur {} : SHA256 {}", key.type, key.fingerprint));
    // Before any credential: a server whose key changed never sees a password or a key.
    session.check_fingerprint("ssh", key.fingerprint);
    authenticate(*transport, site, texts);
    if (session.tuning.tcp_keepalive) transport->start_keepalive(KEEPALIVE_INTERVAL);
    return transport;
}

}  // namespace zuvex
