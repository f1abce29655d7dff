/*
 * Opens a TCP connection to the configured proxy and negotiates with it until the same socket
 * carries the target's bytes. connect_via_proxy cleans the target and either connects directly or
 * hands over to _open_proxy_tunnel, which resolves and connects to the proxy, then runs one of the
 * two handshakes under a single deadline. The handshakes read in exact sizes or byte by byte,
 * since a byte taken beyond the proxy's reply would be lost to the caller's protocol. Failures
 * leave as exceptions, and no state is kept between calls.
 */
#include "net/proxy/proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <idn2.h>
#include <netdb.h>

#include <fmt/format.h>

#include "net/net_error.h"
#include "security/errors.h"
#include "security/guards.h"
#include "util/digest.h"

namespace zuvex {

namespace {

constexpr int DEFAULT_PROXY_PORT = 1080;
// A CONNECT reply longer than this without its empty line is not an HTTP proxy talking.
constexpr std::size_t MAX_CONNECT_REPLY = 16384;

// SOCKS5 (RFC 1928 section 3 and 4; RFC 1929 for the user name and password method).
constexpr unsigned char SOCKS_VERSION = 0x05;
constexpr unsigned char METHOD_NONE = 0x00;
constexpr unsigned char METHOD_USER_PASSWORD = 0x02;
constexpr unsigned char METHOD_REFUSED = 0xFF;
// The user name and password exchange carries its own version number, which is not SOCKS_VERSION.
constexpr unsigned char AUTH_VERSION = 0x01;
constexpr unsigned char CMD_CONNECT = 0x01;
constexpr unsigned char ATYP_IPV4 = 0x01;
constexpr unsigned char ATYP_DOMAIN = 0x03;
constexpr unsigned char ATYP_IPV6 = 0x04;

std::string trimmed(std::string_view text) {
    // isspace() is undefined for a negative char, hence the unsigned parameter and the casts
    // below.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The size is explicit, so the zero bytes inside SOCKS5 messages are sent too.
void send(ByteStream& stream, const std::string& bytes) { stream.write_all(std::span(bytes.data(), bytes.size())); }

// Where char is signed, 0xFF would read as -1 and never equal METHOD_REFUSED; the cast gives 255.
unsigned char byte_at(const std::string& bytes, std::size_t index) { return static_cast<unsigned char>(bytes[index]); }

// Up to 255 bytes, preceded by their count (the length fields of RFC 1929).
std::string length_prefixed(const std::string& text) {
    // The cut keeps the count within one byte and equal to what follows it. socks5_address refuses
    // longer names beforehand, so only a user name or password can lose its tail here.
    const std::string cut = text.substr(0, 255);
    return std::string(1, static_cast<char>(cut.size())) + cut;
}

// The ASCII form a DNS server understands. ASCII names pass unchanged (no case folding).
std::string idna_ascii(const std::string& host) {
    if (std::all_of(host.begin(), host.end(), [](unsigned char c) { return c < 0x80; })) return host;
    char* ascii = nullptr;
    // Non-transitional processing keeps characters such as "ß" instead of mapping them to "ss":
    // "faß.de" becomes "xn--fa-hia.de".
    if (idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NONTRANSITIONAL) != IDN2_OK) {
        throw SecurityError("Nom d'hôte invalide : " + quoted(host));
    }
    // The library allocated the buffer, so it is copied before idn2_free() releases it.
    std::string result(ascii);
    idn2_free(ascii);
    return result;
}

// Builds the type byte and address of a CONNECT request. Without remote_dns an IP literal is
// packed in the network byte order inet_pton() produces; with it, even a literal travels as text.
// A host that is not a literal takes the domain form in both modes: "abc" gives 03 03 61 62 63.
std::string socks5_address(const std::string& host, bool remote_dns) {
    if (!remote_dns) {
        unsigned char packed[16];
        if (inet_pton(AF_INET, host.c_str(), packed) == 1) {
            return std::string(1, static_cast<char>(ATYP_IPV4)) + std::string(reinterpret_cast<char*>(packed), 4);
        }
        if (inet_pton(AF_INET6, host.c_str(), packed) == 1) {
            return std::string(1, static_cast<char>(ATYP_IPV6)) + std::string(reinterpret_cast<char*>(packed), 16);
        }
    }
    const std::string name = idna_ascii(host);
    if (name.size() > 255) throw SecurityError("Nom d'hôte SOCKS5 dépassant 255 octets");
    return std::string(1, static_cast<char>(ATYP_DOMAIN)) + length_prefixed(name);
}

void socks5_authenticate(ByteStream& stream, const std::string& user, const std::string& password) {
    send(stream, std::string(1, static_cast<char>(AUTH_VERSION)) + length_prefixed(user) + length_prefixed(password));
    const std::string reply = _recv_exact(stream, 2);
    // Zero is the only success status; any other value counts as refused credentials.
    if (byte_at(reply, 1) != 0) throw ProxyAuthError("Proxy SOCKS5 : échec d'authentification (identifiants invalides)");
}

// Reads and drops the bound address of a SOCKS5 reply; nothing for an unknown address type.
void socks5_skip_bound_address(ByteStream& stream, unsigned char address_type) {
    switch (address_type) {
    case ATYP_IPV4: _recv_exact(stream, 4 + 2); break;
    // The first byte counts the name and the port adds two: a count of 9 means 11 more bytes to
    // drop.
    case ATYP_DOMAIN: _recv_exact(stream, byte_at(_recv_exact(stream, 1), 0) + 2u); break;
    case ATYP_IPV6: _recv_exact(stream, 16 + 2); break;
    default: break;
    }
}

std::string http_authority(const std::string& host, int port) {
    // A colon can only come from an IPv6 literal here; the brackets keep its colons apart from the
    // one before the port.
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// The reply head up to and including its empty line. One byte per read, as curl does for the
// same reason: what follows the empty line belongs to the tunnelled protocol and must stay in
// the socket. The head is a few hundred bytes, read once per connection.
std::string read_connect_reply(ByteStream& stream) {
    std::string reply;
    char byte = 0;
    while (reply.size() < MAX_CONNECT_REPLY && !reply.ends_with("\r\n\r\n")) {
        // A peer that closes early ends the loop without an error, and the caller judges whatever
        // arrived.
        if (stream.read_some(std::span(&byte, 1)) == 0) break;
        reply += byte;
    }
    return reply;
}

// The status line ends up in exception messages, so its bytes are made valid UTF-8 whatever the
// proxy sent. Each byte from 0x80 up becomes two: 0xE9 gives 0xC3 0xA9.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text += c;
        } else {
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

// The second form covers a status line without a reason phrase: "HTTP/1.1 200 OK" matches " 200 ",
// while "HTTP/1.1 200" matches only at its end.
bool has_status(const std::string& status_line, std::string_view code) {
    const std::string inner = fmt::format(" {} ", code);
    const std::string tail = fmt::format(" {}", code);
    return status_line.find(inner) != std::string::npos || status_line.ends_with(tail);
}

std::vector<ResolvedAddress> ipv4_only(std::vector<ResolvedAddress> addresses, const std::string& host) {
    std::erase_if(addresses, [](const ResolvedAddress& a) { return a.address.ss_family != AF_INET; });
    // _connect_tuned needs at least one address, because with none it has no last error to
    // rethrow. A proxy that has only IPv6 addresses is therefore reported as unresolvable.
    if (addresses.empty()) {
        throw NetError(std::error_code(EAI_NONAME, resolver_category()), "Impossible de résoudre " + host);
    }
    return addresses;
}

}  // namespace

ProxyTarget normalised_proxy(const NetTuning& tuning) {
    ProxyTarget proxy;
    proxy.type = tuning.proxy_type.empty() ? "none" : lower(tuning.proxy_type);
    proxy.host = trimmed(tuning.proxy_host);
    proxy.port = tuning.proxy_port == 0 ? DEFAULT_PROXY_PORT : tuning.proxy_port;
    // An unknown type still counts as in use, so it fails in _open_proxy_tunnel instead of
    // silently connecting without the proxy.
    proxy.in_use = proxy.type != "none" && !proxy.host.empty();
    return proxy;
}

std::string _recv_exact(ByteStream& stream, std::size_t n) {
    std::string bytes(n, '\0');
    std::size_t filled = 0;
    // One read may return less than asked: for n = 4, reads of 1 and 3 bytes fill the string in
    // two rounds. The span is never empty here, so a result of 0 means the peer closed.
    while (filled < n) {
        const std::size_t got = stream.read_some(std::span(bytes.data() + filled, n - filled));
        if (got == 0) throw ZuvexError("Connexion proxy fermée prématurément");
        filled += got;
    }
    return bytes;
}

void _handshake_socks5(ByteStream& stream, const std::string& host, int port, const std::string& user,
                       const std::string& password, bool remote_dns) {
    // All three checks come before the first write, so a rejected value leaves the stream
    // untouched.
    validate_no_crlf(host, "SOCKS5 host");
    validate_no_crlf(user, "SOCKS5 user");
    validate_no_crlf(password, "SOCKS5 password");

    // The second byte counts the methods that follow it.
    const unsigned char greeting_with_auth[] = {SOCKS_VERSION, 2, METHOD_NONE, METHOD_USER_PASSWORD};
    const unsigned char greeting_plain[] = {SOCKS_VERSION, 1, METHOD_NONE};
    if (user.empty()) {
        send(stream, std::string(reinterpret_cast<const char*>(greeting_plain), sizeof greeting_plain));
    } else {
        send(stream, std::string(reinterpret_cast<const char*>(greeting_with_auth), sizeof greeting_with_auth));
    }
    const std::string choice = _recv_exact(stream, 2);
    // A wrong version byte is reported as a refusal as well.
    if (byte_at(choice, 0) != SOCKS_VERSION || byte_at(choice, 1) == METHOD_REFUSED) {
        throw ProxyAuthError("Proxy SOCKS5 : méthode d'authentification refusée (0xFF)");
    }
    // A proxy may pick user/password although we offered "none" only: answer it anyway (with an
    // empty user name) and let the proxy decide.
    if (byte_at(choice, 1) == METHOD_USER_PASSWORD) socks5_authenticate(stream, user, password);

    // The braces build a string of exactly three bytes, the last being the zero of the reserved
    // field.
    std::string request{static_cast<char>(SOCKS_VERSION), static_cast<char>(CMD_CONNECT), 0};
    request += socks5_address(host, remote_dns);
    // The port goes high byte first: 443 is sent as 01 BB.
    request += static_cast<char>((port >> 8) & 0xFF);
    request += static_cast<char>(port & 0xFF);
    send(stream, request);

    // Version, reply code, reserved byte and address type. The type decides how many bytes are
    // left, so the rest cannot be read in the same call.
    const std::string head = _recv_exact(stream, 4);
    if (const unsigned reply_code = byte_at(head, 1); reply_code != 0) {
        throw ZuvexError(fmt::format("Proxy SOCKS5 : connexion vers {}:{} refusée (code {})", host, port, reply_code));
    }
    socks5_skip_bound_address(stream, byte_at(head, 3));
}

void _handshake_http_connect(ByteStream& stream, const std::string& host, int port, const std::string& user,
                             const std::string& password) {
    // A line break in the host would end the request line early and turn the remainder into
    // headers.
    validate_no_crlf(host, "HTTP CONNECT host");
    validate_no_crlf(user, "HTTP CONNECT user");
    validate_no_crlf(password, "HTTP CONNECT password");

    const std::string target = http_authority(host, port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    // The user name alone decides: a password without one is not sent.
    if (!user.empty()) request += "Proxy-Authorization: Basic " + base64_encode(user + ":" + password) + "\r\n";
    request += "\r\n";
    send(stream, request);

    const std::string reply = read_connect_reply(stream);
    // Without a line end, find() returns npos and the whole reply is taken as the status line.
    const std::string status_line = latin1_to_utf8(std::string_view(reply).substr(0, reply.find("\r\n")));
    if (has_status(status_line, "407")) {
        throw ProxyAuthError("Authentification Proxy HTTP requise (HTTP 407) : " + status_line);
    }
    // Some proxies (tinyproxy) answer wrong credentials with 401 instead of 407. Retrying cannot
    // help either, so it is a permanent refusal too.
    if (has_status(status_line, "401")) throw ProxyAuthError("Proxy HTTP CONNECT refusé : " + status_line);
    // An empty reply ends here too, as does another success code such as 201.
    if (!has_status(status_line, "200")) throw ZuvexError("Proxy HTTP CONNECT refusé : " + status_line);
}

std::unique_ptr<TcpStream> _open_proxy_tunnel(const std::string& host, int port, std::chrono::milliseconds timeout,
                                              const NetTuning& tuning, bool control,
                                              const std::string& unknown_type_prefix) {
    // The tuning is normalised again here, so both callers need to pass only the tuning and a
    // cleaned target host.
    const ProxyTarget proxy = normalised_proxy(tuning);
    const std::string proxy_host = validate_host(proxy.host);
    validate_port(proxy.port, "du proxy");
    // The proxy is always reached over IPv4.
    auto stream = _connect_tuned(ipv4_only(_resolve_within(proxy_host, proxy.port, timeout, tuning.cancel), proxy_host),
                                 "Connexion au proxy " + http_authority(proxy_host, proxy.port) + " impossible",
                                 timeout, tuning, control);
    // From here a failure destroys `stream`, which closes the proxy socket before the error leaves.
    // The whole handshake within the time-out, however slowly the proxy answers.
    const WholeStepDeadline handshake(*stream);
    if (proxy.type == "socks5" || proxy.type == "socks5h") {
        _handshake_socks5(*stream, host, port, tuning.proxy_user, tuning.proxy_password, proxy.type == "socks5h");
    } else if (proxy.type == "http") {
        _handshake_http_connect(*stream, host, port, tuning.proxy_user, tuning.proxy_password);
    } else {
        // The type is examined only once the proxy is connected, so an unreachable proxy reports
        // its connection failure first.
        throw ZuvexError(unknown_type_prefix + proxy.type);
    }
    // `handshake` was built on the TcpStream itself, which stays in place when the pointer is
    // handed out.
    return stream;
}

std::unique_ptr<TcpStream> connect_via_proxy(const std::string& host, int port, std::chrono::milliseconds timeout,
                                             const NetTuning& tuning, bool control) {
    // Brackets around an IPv6 literal must go first: inet_pton() would not recognise it, and
    // http_authority would add a second pair.
    const std::string clean_host = _clean_target_host(host);
    validate_port(port, "du serveur");
    // create_tuned_connection tests the same tuning again and so takes its direct route. When a
    // proxy is in use, the tunnel is opened from here to give an unknown type this function's own
    // wording.
    if (!normalised_proxy(tuning).in_use) return create_tuned_connection(clean_host, port, timeout, tuning, control);
    return _open_proxy_tunnel(clean_host, port, timeout, tuning, control, "Type de proxy inconnu : ");
}

}  // namespace zuvex
