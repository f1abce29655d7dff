#pragma once
// Secret redaction for every message that reaches a log or an error record.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace zuvex {

inline constexpr std::string_view REDACTION_MASK = "********";

// Masks passwords, authorization headers, signatures, tokens, private keys, and each extra
// secret (>= 3 characters) as written and percent-encoded.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& extra_secrets = {});

using SecretsProvider = std::function<std::vector<std::string>()>;

// A log function that redacts every message with the provider's current secrets (asked on every
// call; a failing provider means no extra secrets). Without raw_log, calls are discarded.
LogFn make_safe_logger(LogFn raw_log, SecretsProvider secrets_provider);

}  // namespace zuvex
