#pragma once
// Byte-level scanning shared by the listing parsers. ASCII only: listings are parsed byte by
// byte without regular expressions, since a listing can hold hundreds of thousands of lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zuvex::listscan {

constexpr bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char to_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::size_t skip_spaces(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    return pos;
}

inline std::size_t token_end(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size() && !is_space(text[pos])) ++pos;
    return pos;
}

inline bool all_digits(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit(c)) return false;
    return true;
}

// A run of ASCII digits as a non-negative integer; absent when empty, not all digits, or too
// large for 64 bits.
inline std::optional<std::int64_t> parse_count(std::string_view digits) noexcept {
    if (!all_digits(digits)) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
        int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Two to four fixed-width digits ("05", "2024") as a number, no checks beyond digits.
inline int fixed_number(std::string_view digits) noexcept {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

inline bool iequals(std::string_view a, std::string_view lower_b) noexcept {
    if (a.size() != lower_b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != lower_b[i]) return false;
    return true;
}

inline bool istarts_with(std::string_view text, std::string_view lower_prefix) noexcept {
    return text.size() >= lower_prefix.size() && iequals(text.substr(0, lower_prefix.size()), lower_prefix);
}

inline std::string_view strip_line_end(std::string_view line) noexcept {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

}  // namespace zuvex::listscan
