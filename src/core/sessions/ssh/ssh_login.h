#pragma once
// The connect-and-login step of every SSH-based session (SFTP, SCP): the tuned (maybe proxied)
// socket, the SSH handshake, the server's host key checked against the pinned one BEFORE any
// credential leaves the program (a key file is not even read before), then authentication by
// key file, agent, keyboard-interactive or password (ssh_auth.h), and keep-alive.
//
// Errors: SecurityError (bad host, CR/LF/NUL in the user), CertificateMismatch (changed host key,
// nothing was offered), PermissionDeniedError "Authentification {protocol} refusée : …",
// NetError connection_reset "Connexion {protocol} interrompue pendant l'authentification : …",
// and the NetError of the connection and handshake.
#include <memory>
#include <string_view>

#include "sessions/remote_session.h"
#include "sessions/ssh/ssh_transport.h"

namespace zuvex {

// What tells the protocols apart in the messages of the shared step.
struct SshLoginTexts {
    std::string_view protocol;    // "SFTP" / "SCP": "Authentification SFTP refusée : …"
    std::string_view connecting;  // "Connexion SFTP à" / "Connexion SCP/SSH à", then "host:port..."
    std::string_view user_field;  // guard label of the user name ("user" / "SCP user")
};

// Connects `session` to its site and logs in. Writes the cleaned host back into session.site.
// The transport is closed again on every failure.
[[nodiscard]] std::shared_ptr<SshTransport> ssh_connect_and_login(RemoteSession& session, const SshLoginTexts& texts);

}  // namespace zuvex
