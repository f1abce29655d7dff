#pragma once
#include <string_view>

namespace zuvex {

// True when `bytes` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace zuvex
