#pragma once
// SSH user authentication (RFC 4252) after the host key was checked.
//
// An anonymous site uses the "none" method with its user name ("anonymous" when empty) and
// nothing else. Any other site first asks "none" (which tells the methods the server accepts,
// and succeeds on a server that wants no credential), then tries, in the order of OpenSSH's
// client and only where the server offers the method:
//
//   1. publickey: the site's key file (ssh_key_file, ssh_key_passphrase), then the keys of the
//      SSH agent when the site asks for it (ssh_agent) or names neither key file nor password;
//   2. keyboard-interactive: the site's password answers a hidden prompt that asks for a
//      password, once; any other question gets an empty answer and is reported;
//   3. password.
//
// Methods 2 and 3 are skipped for a site that names a key file and no password (it never sends
// an empty password). Each step runs at most once, so a server that refuses everything is left
// after one round of offers; after a partial success the methods still open are tried in the
// same order. The first success ends the log-in.
//
// Errors: PermissionDeniedError "Authentification {protocol} refusée : {reasons}", the reasons
// being our own (unusable key file, unreachable or silent agent, unanswerable questions) then
// the server's last refusal; a server that ends the connection with a disconnect message during
// log-in (too many failures) is a refusal too. NetError connection_reset "Connexion {protocol}
// interrompue pendant l'authentification : …" when the connection is lost otherwise.
#include <string_view>

#include "config/site.h"
#include "sessions/ssh/ssh_transport.h"
#include "util/log.h"

namespace zuvex {

void ssh_authenticate(SshTransport& transport, const Site& site, const LogFn& log, std::string_view protocol);

}  // namespace zuvex
