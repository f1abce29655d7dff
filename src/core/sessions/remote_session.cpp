#include "sessions/remote_session.h"

#include "security/errors.h"
#include "security/redact.h"

namespace zuvex {

namespace {

// The session's secrets: the site's password and key passphrase, the proxy password. Both are fixed for the session's life (the
// records are copies), so the provider reads them without a lock.
SecretsProvider session_secrets(const Site& site, const NetTuning& tuning) {
    return [&site, &tuning] {
        std::vector<std::string> secrets = site.secrets();
        if (!tuning.proxy_password.empty()) secrets.push_back(tuning.proxy_password);
        return secrets;
    };
}

}  // namespace

RemoteSession::RemoteSession(Site site_, NetTuning tuning_, LogFn log_, TrustStore* trust_)
    : site(std::move(site_)), tuning(std::move(tuning_)), trust(trust_) {
    log = make_safe_logger(std::move(log_), session_secrets(site, tuning));
}

void RemoteSession::check_fingerprint(const std::string& kind, const std::string& fingerprint) {
    if (trust == nullptr) return;
    const std::string key = kind + ":" + site.clean_host() + ":" + std::to_string(site.effective_port());
    const std::optional<std::string> known = trust->trusted_fingerprint(key);
    if (!known) {
        trust->trust_fingerprint(key, fingerprint);
        log("status", "Nouvelle empreinte " + kind + " enregistrée (TOFU) : " + fingerprint);
        return;
    }
    if (*known != fingerprint) {
        throw CertificateMismatch("ALERTE SÉCURITÉ : l'empreinte " + kind + " du serveur a changé !\nConnue : " + *known
                                  + "\nReçue : " + fingerprint + "\nConnexion refusée (possible attaque MITM).");
    }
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
