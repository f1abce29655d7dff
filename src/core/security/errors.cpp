/*
 * Builds the certificate-change message and sorts failures into permanent ones and those worth
 * another try. Sorting goes by dynamic type, so an exception with several bases counts as
 * permanent as soon as one of them is.
 */
#include "security/errors.h"

#include "security/redact.h"

#include <filesystem>
#include <system_error>

namespace zuvex {

namespace {

// "tls:HOST:PORT" gives "tls"; a key without a colon is returned whole.
std::string kind_of(const std::string& trust_key) { return trust_key.substr(0, trust_key.find(':')); }

std::string mismatch_message(const std::string& trust_key, const std::string& pinned, const std::string& presented) {
    return "ALERTE SÉCURITÉ : l'empreinte " + kind_of(trust_key) + " du serveur a changé !\nConnue : " + pinned +
           "\nReçue : " + presented + "\nConnexion refusée (possible attaque MITM).";
}

}  // namespace

// Replaces the text in place, so a pointer obtained earlier from what() must not be used
// afterwards.
void AppError::mask_secrets(const std::vector<std::string>& secrets) { _message = redact_secrets(_message, secrets); }

// The virtual base AppError is built first, from here, so message() is ready for the other two
// bases. The strings are moved last, after the message has read them.
CertificateMismatch::CertificateMismatch(std::string trust_key, std::string pinned, std::string presented)
    : AppError(mismatch_message(trust_key, pinned, presented)),
      TlsVerificationError(message()),
      ZuvexError(message()),
      _trust_key(std::move(trust_key)),
      _pinned(std::move(pinned)),
      _presented(std::move(presented)) {}

bool is_permanent(const std::exception& error) noexcept {
    return dynamic_cast<const SecurityError*>(&error) != nullptr
        || dynamic_cast<const StorageQuotaError*>(&error) != nullptr
        || dynamic_cast<const PermissionDeniedError*>(&error) != nullptr
        || dynamic_cast<const ProxyAuthError*>(&error) != nullptr
        || dynamic_cast<const ClockSkewError*>(&error) != nullptr
        || dynamic_cast<const TlsVerificationError*>(&error) != nullptr
        || dynamic_cast<const LocalFileError*>(&error) != nullptr
        || dynamic_cast<const TargetBusyError*>(&error) != nullptr
        || is_remote_not_found(error);
}

bool is_remote_not_found(const std::exception& error) noexcept {
    if (dynamic_cast<const RemoteNotFoundError*>(&error) != nullptr) return true;
    // A local path's failure is no word of the server's.
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&error) != nullptr) return false;
    // filesystem_error derives from system_error, hence the earlier test.
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system != nullptr && system->code() == std::errc::no_such_file_or_directory;
}

}  // namespace zuvex
