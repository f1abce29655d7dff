#pragma once
#include <cstddef>
#include <string_view>

namespace zuvex {

// Length of the well-formed UTF-8 sequence starting at `pos` (RFC 3629: no overlong forms, no
// surrogates, at most U+10FFFF), 0 when the byte there starts none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept;

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace zuvex
