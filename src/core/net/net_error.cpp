/*
 * Builds the network layer's exceptions, pairing an error code that callers can test with a French
 * text for the user. System errors use the generic category, while name resolution has a category
 * of its own.
 */
#include "net/net_error.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>

#include "security/redact.h"

namespace zuvex {

namespace {

// Resolver codes are numbered separately from errno, so their text must come from gai_strerror.
class ResolverCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "resolver"; }
    std::string message(int value) const override { return gai_strerror(value); }
};

}  // namespace

// The base is initialised first and copies the text, so moving it afterwards is harmless. The
// separate member is what mask_secrets can rewrite later.
NetError::NetError(std::error_code code, std::string message)
    : std::system_error(code, message), _message(std::move(message)) {}

void NetError::mask_secrets(const std::vector<std::string>& secrets) { _message = redact_secrets(_message, secrets); }

const std::error_category& resolver_category() noexcept {
    // Error categories are compared by address, so every caller must get this one object.
    static const ResolverCategory category;
    return category;
}

std::string french_reason(int errno_value) {
    switch (errno_value) {
    case ECONNREFUSED: return "connexion refusée";
    case ETIMEDOUT: return "délai d'attente dépassé";
    case ECONNRESET: return "connexion réinitialisée par le correspondant";
    case ECONNABORTED: return "connexion interrompue";
    case EPIPE: return "connexion fermée par le correspondant";
    case EHOSTUNREACH: return "hôte injoignable";
    case ENETUNREACH: return "réseau injoignable";
    case ENETDOWN: return "réseau hors service";
    case EADDRNOTAVAIL: return "adresse indisponible";
    case EAFNOSUPPORT: return "famille d'adresses non prise en charge";
    case ENOTCONN: return "socket non connecté";
    case EMFILE:
    case ENFILE: return "trop de fichiers ouverts";
    case ENOBUFS:
    case ENOMEM: return "mémoire insuffisante";
    case EACCES:
    case EPERM: return "opération non permise";
    default: return std::string("erreur système : ") + std::strerror(errno_value);
    }
}

// EMFILE with the context "Attente réseau impossible" reads "Attente réseau impossible : trop de
// fichiers ouverts".
void throw_net_error(int errno_value, const std::string& context) {
    throw NetError(std::error_code(errno_value, std::generic_category()), context + " : " + french_reason(errno_value));
}

}  // namespace zuvex
