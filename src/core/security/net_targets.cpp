/*
 * Decides where the client connects next when the address came out of a server's reply, either an
 * FTP passive answer or an HTTP Location header. Address text is parsed into raw bytes and matched
 * against network prefixes, so two spellings of one address get the same verdict. The FTP check
 * first settles who the control connection's peer is, then compares the reply with it. The
 * redirect check splits the location, fills gaps from the original request, then treats
 * same-origin and cross-origin targets differently. Refusals are exceptions, name lookup is passed
 * in as a function, and no state is kept between calls.
 */
#include "security/net_targets.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "security/errors.h"
#include "security/guards.h"

namespace zuvex {
namespace {

// One address of either family in network byte order. For IPv4 the twelve unused bytes must stay
// zero, because equality and is_unspecified() look at all sixteen.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

    std::uint32_t v4() const {
        return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
               bytes[3];
    }
    // Compares the family flag too, so an IPv4 address and its ::ffff: form are unequal until both
    // have gone through unmapped().
    bool operator==(const IpAddress&) const = default;
};

std::optional<IpAddress> parse_ip(std::string_view text) {
    // inet_pton needs a terminated string; an address is short, anything long is no address.
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    const std::string copy(text);
    IpAddress ip;
    if (copy.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    } else {
        if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) != 1) return std::nullopt;
        ip.v6 = true;
    }
    return ip;
}

std::string to_text(const IpAddress& ip) {
    // INET6_ADDRSTRLEN covers the longest text of either family with its terminator, so inet_ntop
    // has room for both.
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), buffer, sizeof buffer);
    return buffer;
}

// ::ffff:a.b.c.d reaches the same host as a.b.c.d on a dual-stack socket.
IpAddress unmapped(const IpAddress& ip) {
    // Eighty zero bits followed by sixteen one bits; the IPv4 address sits in bytes 12 to 15.
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (!ip.v6 || !std::equal(std::begin(prefix), std::end(prefix), ip.bytes.begin())) return ip;
    // Starting from a fresh value leaves `v6` false and the tail zero, so the result equals what
    // parse_ip() gives for the plain dotted form.
    IpAddress v4;
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
    return v4;
}

// `base` must have its host bits clear: in_v4() masks only the address, so a base with extra bits
// set would match nothing.
struct V4Net {
    std::uint32_t base;
    int length;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

bool in_v4(std::uint32_t address, const V4Net& net) {
    const std::uint32_t mask = net.length == 0 ? 0 : ~std::uint32_t{0} << (32 - net.length);
    return (address & mask) == net.base;
}

// As with V4Net, bits of `base` beyond `length` must be zero. Bytes left out of an initialiser are
// zero, so the tables spell out only the leading ones.
struct V6Net {
    std::array<std::uint8_t, 16> base;
    int length;
};

// Walks the prefix a byte at a time and stops once its bits are used up; `length` must not exceed
// 128. For 2001::/23 two bytes are compared whole and the third, with 7 bits left, under mask
// 0xFE: 2001:1ff:: is inside (0x01 masks to 0), 2001:200:: is outside (0x02 stays 2).
bool in_v6(const std::array<std::uint8_t, 16>& address, const V6Net& net) {
    int bits = net.length;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
        if ((address[i] & mask) != net.base[i]) return false;
    }
    return true;
}

// Not globally reachable (IANA IPv4 Special-Purpose Address Registry), multicast, reserved or
// broadcast.
constexpr V4Net PRIVATE_V4[] = {
    {v4(0, 0, 0, 0), 8},        {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},      {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},     {v4(192, 0, 2, 0), 24},    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},    {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 4},      {v4(240, 0, 0, 0), 4},     {v4(255, 255, 255, 255), 32},
};

// Within 2000::/3 (global unicast), the blocks the IPv6 registry marks as not globally reachable
// or as documentation: IETF protocol assignments (Teredo, benchmarking, ORCHID...), documentation,
// 6to4 (it embeds any IPv4 address, private ones included).
const V6Net PRIVATE_GLOBAL_UNICAST_V6[] = {
    {{0x20, 0x01}, 23},
    {{0x20, 0x01, 0x0d, 0xb8}, 32},
    {{0x20, 0x02}, 16},
    {{0x3f, 0xff}, 20},
};

// Everything outside these is reserved (loopback, unspecified, IPv4-mapped and NAT64 forms,
// discard-only...): global unicast, unique local, link-local, site-local, multicast. Only the
// first is public.
const V6Net GLOBAL_UNICAST_V6 = {{0x20}, 3};

bool is_private(const IpAddress& ip) {
    if (!ip.v6) {
        const std::uint32_t address = ip.v4();
        return std::any_of(std::begin(PRIVATE_V4), std::end(PRIVATE_V4),
                           [&](const V4Net& net) { return in_v4(address, net); });
    }
    // A 3-bit prefix leaves first bytes 0x20 to 0x3F, so ::1, fd00::1 and fe80::1 all count as
    // private here without table entries of their own.
    if (!in_v6(ip.bytes, GLOBAL_UNICAST_V6)) return true;
    return std::any_of(std::begin(PRIVATE_GLOBAL_UNICAST_V6), std::end(PRIVATE_GLOBAL_UNICAST_V6),
                       [&](const V6Net& net) { return in_v6(ip.bytes, net); });
}

bool is_unspecified(const IpAddress& ip) {
    return std::all_of(ip.bytes.begin(), ip.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool is_multicast_or_link_local(const IpAddress& ip) {
    const IpAddress plain = unmapped(ip);
    if (!plain.v6) {
        return in_v4(plain.v4(), {v4(224, 0, 0, 0), 4}) || in_v4(plain.v4(), {v4(169, 254, 0, 0), 16});
    }
    return in_v6(plain.bytes, {{0xff}, 8}) || in_v6(plain.bytes, {{0xfe, 0x80}, 10});
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the process
// locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

bool starts_with_letter(std::string_view text) {
    return !text.empty() && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// A URL reference split the way Python's urllib.parse.urlsplit() does it (RFC 3986 section 3,
// without validation of the individual parts).
struct UrlParts {
    std::string scheme;  // lower-case, empty when absent
    std::optional<std::string> netloc;
    std::string path;
    std::string query;
};

UrlParts split_url(std::string_view location) {
    std::string url;
    // Leading controls and spaces are ignored and tabs removed, as browsers do.
    std::size_t start = 0;
    while (start < location.size() && static_cast<unsigned char>(location[start]) <= 0x20) ++start;
    for (const char c : location.substr(start)) {
        if (c != '\t') url += c;
    }
    UrlParts parts;
    std::string_view rest = url;
    // The text before the first colon is a scheme only if it starts with a letter and holds scheme
    // characters throughout. "/a:b" therefore stays a path, while "host:8080/x" is read as scheme
    // "host", which the redirect check then refuses.
    if (const auto colon = rest.find(':'); colon != std::string_view::npos && starts_with_letter(rest) &&
                                           std::all_of(rest.begin(), rest.begin() + colon, is_scheme_char)) {
        parts.scheme = ascii_lower(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    if (rest.starts_with("//")) {
        // The authority ends at the first '/', '?' or '#', or at the end of the text, so "//h?x=1"
        // names host "h" even without a path.
        const std::size_t end = std::min(rest.find_first_of("/?#", 2), rest.size());
        parts.netloc = std::string(rest.substr(2, end - 2));
        rest.remove_prefix(end);
    }
    // The fragment goes before the query is searched for, otherwise a '?' inside the fragment
    // would be taken for a query.
    rest = rest.substr(0, rest.find('#'));
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    parts.path = std::string(rest);
    return parts;
}

struct HostPort {
    std::string host;  // lower-case, without brackets; empty when the location names none
    std::optional<int> port;
};

HostPort split_netloc(std::string_view netloc) {
    // The last '@' is used, so one inside a password does not end the credentials early. Without
    // any '@', npos + 1 wraps to 0 and the whole text is kept.
    std::string_view hostinfo = netloc.substr(netloc.rfind('@') + 1);  // credentials never travel on
    std::string_view host;
    std::string_view port;
    // Brackets are handled first because an IPv6 address contains colons that would be mistaken
    // for the port separator. "[::1]:8080" gives host "::1" and port "8080".
    if (const auto open = hostinfo.find('['); open != std::string_view::npos) {
        const auto close = hostinfo.find(']', open);
        if (close == std::string_view::npos) throw std::invalid_argument("URL de redirection invalide (IPv6)");
        host = hostinfo.substr(open + 1, close - open - 1);
        if (!parse_ip(host) || !parse_ip(host)->v6) {
            throw std::invalid_argument(fmt::format("Adresse IPv6 invalide dans la redirection : {}", quoted(host)));
        }
        const std::string_view after = hostinfo.substr(close + 1);
        if (const auto colon = after.find(':'); colon != std::string_view::npos) port = after.substr(colon + 1);
    } else {
        const auto colon = hostinfo.find(':');
        host = hostinfo.substr(0, colon);
        if (colon != std::string_view::npos) port = hostinfo.substr(colon + 1);
    }
    HostPort result{ascii_lower(host), std::nullopt};
    // "h:" has an empty port and is treated like "h": the port stays absent and the caller picks
    // the scheme's default.
    if (!port.empty()) {
        // Limiting the text to five digits keeps std::stoi within int and rules out signs and
        // blanks, which it would accept. "99999" gets through this test and fails the range check
        // instead.
        const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(),
                                                            [](char c) { return c >= '0' && c <= '9'; });
        const int value = digits ? std::stoi(std::string(port)) : -1;
        if (value < 0 || value > 65535) {
            throw std::invalid_argument(fmt::format("Port de redirection invalide : {}", quoted(port)));
        }
        result.port = value;
    }
    return result;
}

// The ";params" of the last path segment are not part of the resource (RFC 2396 path parameters,
// as urllib.parse.urlparse() drops them).
std::string without_last_segment_params(std::string path) {
    // The search starts at the last slash so that parameters of earlier segments survive:
    // "/a;x/b;y" becomes "/a;x/b".
    const auto slash = path.rfind('/');
    const auto semicolon = path.find(';', slash == std::string::npos ? 0 : slash);
    if (semicolon != std::string::npos) path.erase(semicolon);
    return path;
}

// Bytes that cannot appear in an HTTP request target (controls, space, DEL, non-ASCII) are
// percent-encoded: a Location header must not be able to split or extend the request line.
std::string safe_request_target(std::string_view target) {
    // '%' is copied as it stands, so escapes already present are not encoded twice: "/a b%20c"
    // becomes "/a%20b%20c".
    std::string out;
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            out += fmt::format("%{:02X}", static_cast<unsigned>(byte));
        } else {
            out += c;
        }
    }
    return out;
}

bool is_sensitive_header(std::string_view name) {
    // Header names are case-insensitive while the list and prefixes are lower-case, so the name is
    // folded before comparing. "X-Amz-Date" is not in the list but is caught by its prefix.
    const std::string lower = ascii_lower(name);
    return std::find(SENSITIVE_AUTH_HEADERS.begin(), SENSITIVE_AUTH_HEADERS.end(), lower) !=
               SENSITIVE_AUTH_HEADERS.end() ||
           lower.starts_with("x-amz-") || lower.starts_with("x-ms-");
}

// Any scheme other than "https" gets 80, so callers must have narrowed the scheme to http or https
// first.
int default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

std::vector<std::string> system_name_lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0) return {};
    // Owns the result list so that it is freed on return and also if growing the vector throws.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> answer(raw, &freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* entry = answer.get(); entry != nullptr; entry = entry->ai_next) {
        char buffer[INET6_ADDRSTRLEN] = {};
        const void* address = nullptr;
        // The address lies at a different offset in each family's structure, so the cast must
        // follow ai_family; entries of other families are skipped.
        if (entry->ai_family == AF_INET) {
            address = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        } else if (entry->ai_family == AF_INET6) {
            address = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        } else {
            continue;
        }
        if (inet_ntop(entry->ai_family, address, buffer, sizeof buffer) != nullptr) addresses.emplace_back(buffer);
    }
    return addresses;
}

bool _is_private_or_reserved_ip(std::string_view address) {
    const auto ip = parse_ip(address);
    // Text that does not parse gives false, so a host name has to be resolved before this answer
    // means anything about it.
    return ip && is_private(*ip);
}

// Parsing and printing again removes spelling differences: "2001:DB8:0:0::1" comes back as
// "2001:db8::1".
std::optional<std::string> canonical_ip(std::string_view text) {
    const auto ip = parse_ip(text);
    if (!ip) return std::nullopt;
    return to_text(*ip);
}

std::optional<std::string> _resolve_first_ip(std::string_view host, const NameLookup& lookup) {
    // A literal address is answered here without calling `lookup`, so it causes no name query.
    if (auto ip = canonical_ip(host)) return ip;
    if (host.empty() || !lookup) return std::nullopt;
    // A lookup that throws is treated like a name without addresses, which lets callers use the
    // absent result as their single failure case.
    try {
        const std::vector<std::string> addresses = lookup(std::string(host));
        if (addresses.empty()) return std::nullopt;
        // A lookup hands back text; only an address in canonical form leaves this function.
        return canonical_ip(addresses.front());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The order matters: port, then peer, then the reply's address. The peer has to be known before
// the reply is read, because it is both the fallback and the value to compare with.
PasvTarget validate_pasv_address(std::string_view control_host, std::optional<std::string_view> control_peer_ip,
                                 std::string_view pasv_ip, long long pasv_port, const NameLookup& lookup) {
    // Checked while still long long; narrowing first could turn an out-of-range number into a
    // valid-looking port.
    if (pasv_port < 1 || pasv_port > 65535) {
        throw SecurityError(fmt::format("Port FTP PASV invalide : {}", pasv_port));
    }
    const int port = static_cast<int>(pasv_port);
    std::string peer;
    // The address the control connection really uses comes first, since resolving the name again
    // may give a different one. If neither is available, the name itself serves as the peer.
    if (control_peer_ip && !control_peer_ip->empty()) {
        peer = std::string(*control_peer_ip);
    } else if (auto resolved = _resolve_first_ip(control_host, lookup)) {
        peer = std::move(*resolved);
    } else {
        peer = std::string(control_host);
    }
    if (pasv_ip.empty() || pasv_ip == "0.0.0.0") return {peer, port};
    const auto passive = parse_ip(pasv_ip);
    if (!passive) throw SecurityError(fmt::format("Adresse IP PASV invalide : {}", quoted(pasv_ip)));
    // Catches the other spellings of "no address", such as "::"; like the test above, it leaves
    // `replaced` false because the reply named no other host.
    if (is_unspecified(*passive)) return {peer, port};
    // These addresses are refused outright, before the comparison with the peer, rather than being
    // swapped for the peer like other mismatches.
    if (is_multicast_or_link_local(*passive) || pasv_ip.starts_with("169.254.")) {
        throw SecurityError(fmt::format("Adresse IP PASV interdite (link-local/metadata/multicast) : {}", pasv_ip));
    }
    const auto peer_ip = parse_ip(peer);
    if (peer_ip && unmapped(*peer_ip) == unmapped(*passive)) return {to_text(*passive), port};
    // Another address is never connected to: it may be a third host (FTP bounce) or the user's
    // own network (request forgery) but is far more often the server's own private address
    // behind NAT or in a container. The data connection goes to the control connection's peer
    // (through a proxy that resolves names itself: to the same name).
    return {peer_ip ? to_text(*peer_ip) : peer, port, true};
}

RedirectTarget validate_redirect_target(std::string_view orig_scheme, std::string_view orig_host, int orig_port,
                                        std::string_view location, const HeaderList& headers,
                                        const NameLookup& lookup) {
    // Has to come before splitting, so that the parts and the messages built from them contain no
    // line breaks.
    const std::string checked = validate_no_crlf(location, "Location header");
    const UrlParts url = split_url(checked);
    const std::string original_scheme = ascii_lower(orig_scheme);
    // A location without a scheme, such as "/login" or "//other/x", inherits that of the original
    // request.
    const std::string scheme = url.scheme.empty() ? original_scheme : url.scheme;
    if (scheme != "http" && scheme != "https") {
        throw SecurityError(fmt::format("Schéma de redirection interdit : {}", quoted(scheme)));
    }
    // Applies even when the host stays the same. The opposite step, http to https, is allowed but
    // counts as another origin below.
    if (original_scheme == "https" && scheme == "http") {
        throw SecurityError("Redirection HTTPS vers HTTP non chiffré bloquée (Anti-Downgrade)");
    }

    // Starts from the original host and port, which remain in force when the location names no
    // host.
    RedirectTarget target{scheme, std::string(orig_host), orig_port, {}, {}};
    if (url.netloc) {
        HostPort named = split_netloc(*url.netloc);
        if (!named.host.empty()) {
            target.host = validate_host(named.host);
            target.port = named.port.value_or(default_port(scheme));
        }
    }
    std::string path = without_last_segment_params(url.path);
    if (path.empty()) path = "/";
    if (!url.query.empty()) path += "?" + url.query;
    // Encoding comes after the query is attached so that it covers both parts.
    target.path = safe_request_target(path);

    // The caller may write an IPv6 site with brackets; the location's host never has them here.
    std::string_view bare_orig_host = orig_host;
    // "[::1]" becomes "::1"; left bracketed, it would never equal the location's host and a
    // same-site redirect would lose its credentials.
    if (bare_orig_host.size() > 2 && bare_orig_host.front() == '[' && bare_orig_host.back() == ']') {
        bare_orig_host = bare_orig_host.substr(1, bare_orig_host.size() - 2);
    }
    const bool same_origin =
        scheme == original_scheme && iequals(target.host, bare_orig_host) && target.port == orig_port;
    // Returns before the private-address test, so a server on the user's own network can still
    // redirect within itself. All headers are kept and no lookup is made.
    if (same_origin) {
        target.headers = headers;
        return target;
    }
    if (const auto ip = _resolve_first_ip(target.host, lookup); ip && _is_private_or_reserved_ip(*ip)) {
        throw SecurityError(fmt::format(
            "Redirection inter-domaine vers un sous-réseau privé/interne bloquée ({} -> {})", target.host, *ip));
    }
    // Copies what remains in its original order, repeated names included, and leaves the caller's
    // list untouched.
    for (const auto& header : headers) {
        if (!is_sensitive_header(header.first)) target.headers.push_back(header);
    }
    return target;
}

}  // namespace zuvex
