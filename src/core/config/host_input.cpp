/*
 * Cuts a typed host string into the fields of a HostInput by peeling pieces off a string_view.
 * parse() starts from the caller's defaults, then passes the remaining text through take_scheme,
 * take_path, take_user_info and take_host_and_port, each storing its piece and returning or
 * leaving less text. The order matters: the scheme goes first because "://" holds both ':' and
 * '/', and the user information goes before the port because it may hold ':' too. The two public
 * parsers share parse() and differ only in whether a typed port is validated.
 */
#include "config/host_input.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "config/protocol_tables.h"
#include "security/guards.h"

namespace zuvex {
namespace {

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// White space outside ASCII, in UTF-8: pasted host names often carry a no-break space.
constexpr std::string_view UNICODE_BLANKS[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// Length in bytes of one leading blank, 0 when there is none; that 0 ends the loop in trim_blanks.
size_t blank_prefix(std::string_view text) {
    if (text.empty()) return 0;
    if (is_blank(text.front())) return 1;
    for (std::string_view blank : UNICODE_BLANKS)
        if (text.starts_with(blank)) return blank.size();
    return 0;
}

// Compares whole sequences, not single bytes: "à" (C3 A0) ends in the same byte as a no-break
// space (C2 A0) and must stay intact.
size_t blank_suffix(std::string_view text) {
    if (text.empty()) return 0;
    if (is_blank(text.back())) return 1;
    for (std::string_view blank : UNICODE_BLANKS)
        if (text.ends_with(blank)) return blank.size();
    return 0;
}

}  // namespace

// The result is a view into `text`, so the caller's buffer must outlive it; all-blank text gives
// an empty view.
std::string_view trim_blanks(std::string_view text) {
    while (size_t n = blank_prefix(text)) text.remove_prefix(n);
    while (size_t n = blank_suffix(text)) text.remove_suffix(n);
    return text;
}

namespace {

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

// A non-empty run of ASCII digits, saturated at INT_MAX.
std::optional<int> parse_port_digits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Capping at every digit keeps the product far below the long long limit, however long the
        // run is.
        value = std::min<long long>(value * 10 + (c - '0'), INT_MAX);
    }
    return static_cast<int>(value);
}

std::string_view strip_slashes(std::string_view text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

// Removes "scheme://" and returns what follows; the scheme picks the protocol when known.
std::string_view take_scheme(std::string_view text, HostInput& out) {
    const auto mark = text.find("://");
    if (mark == std::string_view::npos) return text;
    // An unknown scheme is still cut off, but the default protocol stays.
    if (auto protocol = protocol_for_scheme(ascii_lower(trim_blanks(text.substr(0, mark)))))
        out.protocol = std::string(*protocol);
    return text.substr(mark + 3);
}

std::string_view take_path(std::string_view text, HostInput& out) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return text;
    // A path made only of slashes leaves remote_dir empty; "/srv/www//" becomes "/srv/www".
    if (auto inner = strip_slashes(text.substr(slash + 1)); !inner.empty())
        out.remote_dir = "/" + std::string(inner);
    return text.substr(0, slash);
}

// The last '@' ends the user information, so a user name may itself hold '@'.
std::string_view take_user_info(std::string_view text, HostInput& out) {
    const auto at = text.rfind('@');
    if (at == std::string_view::npos) return text;
    const std::string_view info = text.substr(0, at);
    // The first ':' splits, so a password may hold more of them: "bob:a:b" gives user "bob" and
    // password "a:b".
    if (const auto colon = info.find(':'); colon != std::string_view::npos) {
        out.user = std::string(info.substr(0, colon));
        out.password = std::string(info.substr(colon + 1));
    } else {
        out.user = std::string(info);
    }
    return text.substr(at + 1);
}

// The port's digits as typed, when the text names a port.
std::optional<std::string_view> take_host_and_port(std::string_view text, HostInput& out) {
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:2222" gives host
    // "::1" and port 2222.
    if (text.starts_with('[')) {
        if (const auto close = text.find(']'); close != std::string_view::npos) {
            out.host = std::string(text.substr(1, close - 1));
            const std::string_view rest = text.substr(close + 1);
            if (rest.starts_with(':'))
                if (auto port = parse_port_digits(rest.substr(1))) {
                    out.port = *port;
                    return rest.substr(1);
                }
            return std::nullopt;
        }
    }
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        // Without digits alone after the last ':', the whole text is the host and the default port
        // stays.
        if (auto port = parse_port_digits(text.substr(colon + 1))) {
            out.host = std::string(text.substr(0, colon));
            out.port = *port;
            return text.substr(colon + 1);
        }
    }
    out.host = std::string(text);
    return std::nullopt;
}

// The digits the user typed, for a message: the saturated number would name a port nobody typed.
std::string shown_digits(std::string_view digits) {
    constexpr std::size_t LONGEST = 20;
    if (digits.size() <= LONGEST) return std::string(digits);
    return std::string(digits.substr(0, LONGEST)) + "…";
}

}  // namespace

namespace {

struct Parsed {
    HostInput input;
    std::optional<std::string> typed_port;  // digits as typed
};

Parsed parse(std::string_view raw, std::string_view default_protocol, int default_port) {
    // Must run before trimming, which would silently drop a CR or LF at either end.
    validate_no_crlf(raw, "host");
    Parsed out;
    out.input.protocol = std::string(default_protocol);
    out.input.port = default_port;
    std::string_view text = trim_blanks(raw);
    text = take_scheme(text, out.input);
    text = take_path(text, out.input);
    text = take_user_info(text, out.input);
    if (auto digits = take_host_and_port(text, out.input)) out.typed_port = std::string(*digits);
    // Trimmed again because blanks may sit next to a removed piece, as in "bob@ host :22".
    out.input.host = std::string(trim_blanks(out.input.host));
    return out;
}

}  // namespace

HostInput parse_host_input(std::string_view raw, std::string_view default_protocol, int default_port) {
    Parsed out = parse(raw, default_protocol, default_port);
    // Only a typed port is checked, so a default of 0, meaning none given, passes.
    if (out.typed_port) validate_port(out.input.port, "du serveur", shown_digits(*out.typed_port));
    return std::move(out.input);
}

HostInput split_saved_host(std::string_view raw, std::string_view default_protocol, int default_port) {
    return parse(raw, default_protocol, default_port).input;
}

}  // namespace zuvex
