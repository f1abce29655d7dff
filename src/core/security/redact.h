#pragma once
// Secret redaction for every message that reaches a log or an error record.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace zuvex {

inline constexpr std::string_view REDACTION_MASK = "********";

// Masks passwords (PASS commands, URLs, query parameters), authorization headers, signatures,
// tokens, AWS secret keys and PEM private keys (a block cut before its END line is hidden from
// its BEGIN line on), then each extra secret of 3 characters or more as written and
// percent-encoded (upper- or lower-case digits). Overlapping secrets are masked as one stretch.
// Never fails; malformed UTF-8 is kept as it is. An empty text gives "".
std::string redact_secrets(std::string_view text, const std::vector<std::string>& extra_secrets = {});

using SecretsProvider = std::function<std::vector<std::string>()>;

// A log function that redacts every message with the provider's current secrets (asked on every
// call; a failing provider means no extra secrets). Without raw_log, calls are discarded.
LogFn make_safe_logger(LogFn raw_log, SecretsProvider secrets_provider);

}  // namespace zuvex
