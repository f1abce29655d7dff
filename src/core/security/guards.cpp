/*
 * Checks text that comes from users and servers before it is used as a host, a port, a protocol
 * field or a local file name. Refused input raises SecurityError with a message in which odd
 * characters are escaped and a host's password is masked. The checks share a small UTF-8 decoder,
 * which serves both trimming and quoting. Validators return the value to use, so callers should go
 * on with the result rather than the raw input.
 */
#include "security/guards.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "security/errors.h"

namespace zuvex {
namespace {

// One decoded character of a UTF-8 text; `valid` is false for a byte that starts no well-formed
// sequence (then `code` is that byte and `length` is 1).
struct Utf8Char {
    char32_t code;
    std::size_t length;
    bool valid;
};

// Requires pos < text.size(). The bytes C3 A9 give 0x03, then (0x03 << 6) | 0x29 = 0xE9, with
// length 2.
Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    // Length 1 lets callers step over a bad byte and resume at the next one, so their loops always
    // advance.
    const Utf8Char invalid{lead, 1, false};
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length;
    char32_t code;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return invalid;
    }
    if (pos + length > text.size()) return invalid;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return invalid;
        code = (code << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, values past the Unicode range and surrogates. C0 AF would decode to
    // 0x2F, a slash, but lies below the two-byte minimum 0x80.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return invalid;
    return {code, length, true};
}

// The characters Python's str.isspace() accepts, which is what str.strip() removes.
bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Characters that a quoted name shows as an escape rather than as themselves: controls, line
// and paragraph separators, spaces other than U+0020, invisible format characters (zero-width
// and bidirectional controls, which could disguise a name), private-use characters and
// non-characters. This covers the categories Python's repr() escapes, minus unassigned code
// points, which would need the whole Unicode table.
bool needs_escape(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return true;
    if (c == 0x20) return false;
    if (is_unicode_space(c)) return true;
    struct Range {
        char32_t first, last;
    };
    // Both ends are inclusive. The range from 0xD800 joins the surrogates to the private-use area
    // that follows them.
    static constexpr Range hidden[] = {
        {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},
        {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xD800, 0xF8FF},
        {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    if ((c & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF of every plane
    return std::any_of(std::begin(hidden), std::end(hidden),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

void append_escape(std::string& out, char32_t c) {
    if (c <= 0xFF) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(c));
    } else if (c <= 0xFFFF) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    } else {
        fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(c));
    }
}

// The text without the leading and trailing characters Python's str.strip() removes.
std::string_view strip_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Char ch = decode_utf8(text, begin);
        if (!ch.valid || !is_unicode_space(ch.code)) break;
        begin += ch.length;
    }
    // UTF-8 is decoded forwards, so the end is found by remembering the last non-space: for "a b"
    // followed by two spaces, end goes to 1, then 3, and stays there. Text made of spaces alone
    // gives an empty view.
    std::size_t end = begin;  // one past the last non-space character seen
    for (std::size_t pos = begin; pos < text.size();) {
        const Utf8Char ch = decode_utf8(text, pos);
        pos += ch.length;
        if (!ch.valid || !is_unicode_space(ch.code)) end = pos;
    }
    return text.substr(begin, end - begin);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Uses double quotes when the text has a single quote and no double one, so it's becomes "it's"
// without an escape. With both kinds present, single quotes enclose the text and inner ones get a
// backslash.
std::string quoted(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char ch = decode_utf8(text, pos);
        const std::string_view raw = text.substr(pos, ch.length);
        pos += ch.length;
        // Tested first, because the code of an invalid byte is not a character: a lone byte E9
        // must appear as \xe9, not be copied and break the UTF-8 of the message.
        if (!ch.valid) {
            append_escape(out, ch.code);
        } else if (ch.code == '\\' || ch.code == static_cast<char32_t>(quote)) {
            out += '\\';
            out += raw;
        } else if (ch.code == '\t') {
            out += "\\t";
        } else if (ch.code == '\n') {
            out += "\\n";
        } else if (ch.code == '\r') {
            out += "\\r";
        } else if (needs_escape(ch.code)) {
            append_escape(out, ch.code);
        } else {
            out += raw;
        }
    }
    out += quote;
    return out;
}

std::string validate_no_crlf(std::optional<std::string_view> value, std::string_view field_name) {
    // An absent value counts as empty, not as an error.
    if (!value) return {};
    // The explicit length 3 keeps the NUL in the searched set; a plain C string would end before
    // it.
    if (value->find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        throw SecurityError(
            fmt::format("Caractère de contrôle interdit (CR/LF/NUL) détecté dans {}", field_name));
    }
    return std::string(*value);
}

namespace {

// "user:password@host" as a refused host shows it: the password, up to the last '@', masked.
std::string without_password(std::string_view host) {
    const std::size_t at = host.rfind('@');
    if (at == std::string_view::npos) return std::string(host);
    const std::size_t scheme = host.substr(0, at).find("://");
    // The search starts after "://", otherwise the scheme's own colon would be taken for the one
    // before the password.
    const std::size_t colon = host.substr(0, at).find(':', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (colon == std::string_view::npos) return std::string(host);
    return std::string(host.substr(0, colon + 1)) + "********" + std::string(host.substr(at));
}

}  // namespace

std::string validate_host(std::string_view host) {
    // Runs before trimming, so a host ending in a newline is refused rather than quietly repaired.
    // The trimmed view points into this string, which must live until the return.
    const std::string checked = validate_no_crlf(host, "host");
    const std::string_view trimmed = strip_whitespace(checked);
    if (trimmed.empty()) throw SecurityError("Nom d'hôte vide");
    // Colons are not in this set, so IPv6 addresses pass.
    if (trimmed.find_first_of(" \t/\\@?#") != std::string_view::npos) {
        throw SecurityError(fmt::format("Nom d'hôte invalide : {}", quoted(without_password(trimmed))));
    }
    return std::string(trimmed);
}

int validate_port(long long port, std::string_view of_what) {
    return validate_port(port, of_what, std::to_string(port));
}

int validate_port(long long port, std::string_view of_what, std::string_view as_typed) {
    // Compared as long long before narrowing: 4294967318 would become 22 in a 32-bit int and look
    // valid.
    if (port < 1 || port > 65535)
        throw SecurityError(fmt::format("Port {} invalide : {} (doit être compris entre 1 et 65535)", of_what, as_typed));
    return static_cast<int>(port);
}

// Has two ways to say no: nullopt for a name that stands for no entry of its own, such as "..",
// and an exception for one that is refused.
std::optional<std::string> validate_entry_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
        throw SecurityError("Nom de fichier distant contenant des caractères de contrôle interdits");
    }
    const bool has_separator = name.find_first_of("/\\") != std::string_view::npos;
    // On Windows a name such as "C:x" refers to a drive even without a separator.
    const bool has_drive = name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':';
    if (has_separator || has_drive) {
        throw SecurityError(
            fmt::format("Tentative de Path Traversal détectée dans le nom distant : {}", quoted(name)));
    }
    // Catches dots padded with spaces. The trimmed form serves this test alone; the name is
    // returned with its spaces, as it was received.
    const std::string_view bare = strip_whitespace(name);
    if (bare == "." || bare == "..") return std::nullopt;
    return std::string(name);
}

}  // namespace zuvex
