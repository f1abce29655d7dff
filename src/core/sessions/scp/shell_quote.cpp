/*
 * Turns text into one shell word, using a per-character test to decide whether it needs quotes.
 */
#include "sessions/scp/shell_quote.h"

#include <algorithm>
#include <cctype>

namespace zuvex {

namespace {

bool is_bare(char c) {
    const auto u = static_cast<unsigned char>(c);
    // isalnum could accept these bytes in some locales.
    if (u >= 0x80) return false;
    return std::isalnum(u) || std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view text) {
    if (text.empty()) return "''";
    if (std::all_of(text.begin(), text.end(), is_bare)) return std::string(text);
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Closes the quotes, adds a double-quoted ' and reopens: a'b gives 'a'"'"'b'.
            quoted += "'\"'\"'";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

}  // namespace zuvex
