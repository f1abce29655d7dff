#include "sessions/remote_session.h"

#include "net/net_error.h"
#include "security/errors.h"
#include "security/redact.h"
#include "sessions/session_errors.h"

namespace zuvex {

RemoteSession::RemoteSession(Site site_, NetTuning tuning_, LogFn log_, TrustStore* trust_)
    : site(std::move(site_)), tuning(std::move(tuning_)), trust(trust_) {
    log = make_safe_logger(std::move(log_), [this] { return secrets(); });
}

// The site's password and key passphrase, the proxy password: fixed for the session's life (the
// records are copies), so read without a lock.
std::vector<std::string> RemoteSession::secrets() const {
    std::vector<std::string> found = site.secrets();
    if (!tuning.proxy_password.empty()) found.push_back(tuning.proxy_password);
    return found;
}

void rethrow_with_secrets_masked(const std::vector<std::string>& secrets) {
    try {
        throw;
    } catch (AppError& error) {
        error.mask_secrets(secrets);
        throw;
    } catch (NetError& error) {
        error.mask_secrets(secrets);
        throw;
    }
}

void RemoteSession::check_fingerprint(const std::string& kind, const std::string& fingerprint) {
    if (trust == nullptr) return;
    const std::string key = kind + ":" + site.clean_host() + ":" + std::to_string(site.effective_port());
    std::optional<std::string> known = trust->trusted_fingerprint(key);
    if (!known) {
        // Another connection may meet the same server for the first time right now: only one
        // key gets pinned, and a connection that saw another one is refused like any later one.
        known = trust->pin_first(key, fingerprint);
        if (*known == fingerprint) {
            log("status", "Nouvelle empreinte " + kind + " enregistrée (TOFU) : " + fingerprint);
            return;
        }
    }
    if (*known != fingerprint) throw CertificateMismatch(key, *known, fingerprint);
}

std::string RemoteSession::join(const std::string& base, const std::string& name) {
    if (!name.empty() && name.front() == '/') return name;
    std::string result = base.empty() ? "/" : base;
    if (result.back() != '/') result += '/';
    return result + name;
}

void RemoteSession::mkdirs(const std::string& path) {
    std::string prefix;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t next = std::min(path.find('/', pos), path.size());
        if (next > pos) {
            prefix += "/" + path.substr(pos, next - pos);
            try {
                mkdir(prefix);
            } catch (const std::exception&) {
                // Already there, refused or a network hiccup: the next level tells.
            }
        }
        pos = next + 1;
    }
}

}  // namespace zuvex
