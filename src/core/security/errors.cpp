#include "security/errors.h"

namespace zuvex {

bool is_permanent(const std::exception& error) noexcept {
    return dynamic_cast<const SecurityError*>(&error) != nullptr
        || dynamic_cast<const StorageQuotaError*>(&error) != nullptr
        || dynamic_cast<const PermissionDeniedError*>(&error) != nullptr
        || dynamic_cast<const ProxyAuthError*>(&error) != nullptr
        || dynamic_cast<const ClockSkewError*>(&error) != nullptr
        || dynamic_cast<const TlsVerificationError*>(&error) != nullptr
        || dynamic_cast<const LocalFileError*>(&error) != nullptr
        || dynamic_cast<const TargetBusyError*>(&error) != nullptr;
}

}  // namespace zuvex
