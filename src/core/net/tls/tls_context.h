#pragma once
// The two TLS client configurations of the process, shared by every TLS connection:
//  - pinned: for a site's own server, no chain or name check (the server is authenticated by its
//    pinned fingerprint, RemoteSession::check_fingerprint);
//  - verifying: for any other host (redirect targets), chain checked against the system's
//    authorities and the host name matched against the certificate.
// Both: client role, TLS 1.2 minimum, platform defaults otherwise, client-side session cache.
#include <memory>

#include <openssl/ssl.h>

#include "config/site.h"
#include "net/net_tuning.h"

namespace zuvex {

enum class TlsTrust { pinned, verifying };

// Process-wide cache (one lock); built once per kind and never rebuilt.
std::shared_ptr<SSL_CTX> tls_client_context(TlsTrust trust);

// The pinned configuration, for the connections to `site`'s own server.
std::shared_ptr<SSL_CTX> build_tls_context(const Site& site, const NetTuning& tuning);

// A fresh configuration outside the cache (tests; callers use tls_client_context).
std::shared_ptr<SSL_CTX> new_tls_client_context(TlsTrust trust);

}  // namespace zuvex
