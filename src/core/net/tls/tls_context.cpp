#include "net/tls/tls_context.h"

#include <array>
#include <mutex>

#include "net/tls/tls_stream.h"
#include "security/errors.h"

namespace zuvex {

namespace {

std::mutex cache_lock;
std::array<std::shared_ptr<SSL_CTX>, 2> cache;  // indexed by TlsTrust

}  // namespace

std::shared_ptr<SSL_CTX> new_tls_client_context(TlsTrust trust) {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        throw TlsVerificationError("Configuration TLS impossible");
    }
    // Sessions are kept by the connections that received them (TlsStream::latest_session), not in
    // a cache keyed by the server: FTPS resumes exactly the control connection's session.
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    _capture_sessions(context.get());
    if (trust == TlsTrust::verifying) {
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
            throw TlsVerificationError("Autorités de certification du système illisibles");
        }
    } else {
        // The site's own server is authenticated by its pinned fingerprint instead.
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    }
    return context;
}

std::shared_ptr<SSL_CTX> tls_client_context(TlsTrust trust) {
    const auto index = static_cast<std::size_t>(trust);
    {
        const std::lock_guard guard(cache_lock);
        if (cache[index]) return cache[index];
    }
    // Built outside the lock: reading the system's authorities takes a while. Two first callers
    // may both build one; the first stored wins and the other is dropped (they are equivalent).
    std::shared_ptr<SSL_CTX> built = new_tls_client_context(trust);
    const std::lock_guard guard(cache_lock);
    if (!cache[index]) cache[index] = std::move(built);
    return cache[index];
}

std::shared_ptr<SSL_CTX> build_tls_context(const Site& /*site*/, const NetTuning& /*tuning*/) {
    return tls_client_context(TlsTrust::pinned);
}

}  // namespace zuvex
