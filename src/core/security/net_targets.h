#pragma once
// Checks of network targets that a server, not the user, supplies: the data address of an FTP
// passive-mode reply and the target of an HTTP redirect. A hostile server could otherwise make the
// client connect to a third host (FTP bounce) or into the user's own network, the loopback
// interface or a cloud metadata service (request forgery), or carry credentials to another origin.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuvex {

// Lower-case names of the request headers that never follow a redirect to another origin; every
// header whose lower-case name starts with "x-amz-" or "x-ms-" is dropped as well.
inline constexpr std::array<std::string_view, 6> SENSITIVE_AUTH_HEADERS = {
    "cookie", "authorization", "x-amz-signature", "x-amz-credential", "proxy-authorization",
    "x-amz-security-token"};

// Request headers in sending order (a name may repeat).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The addresses a host name resolves to, in the resolver's order; empty when it does not
// resolve. Injectable so that tests never depend on a name server.
using NameLookup = std::function<std::vector<std::string>(const std::string& host)>;

// getaddrinfo() for stream sockets of any family; addresses in canonical text form.
std::vector<std::string> system_name_lookup(const std::string& host);

// True for a textual IPv4 or IPv6 address that is not globally reachable (IANA special-purpose
// registries), loopback, link-local, multicast, reserved or unspecified. IPv6 addresses outside
// 2000::/3, fc00::/7, fe80::/10, fec0::/10 and ff00::/8 are reserved, which includes the
// IPv4-mapped form ::ffff:a.b.c.d. A text that is not an address is never private.
bool _is_private_or_reserved_ip(std::string_view address);

// Canonical text of `text` when it is an IP address ("::1", "10.0.0.1"), absent otherwise.
std::optional<std::string> canonical_ip(std::string_view text);

// An IP address comes back in canonical form; a name gives the first address `lookup` returns,
// absent when it returns none. Never raises.
std::optional<std::string> _resolve_first_ip(std::string_view host,
                                             const NameLookup& lookup = system_name_lookup);

struct PasvTarget {
    std::string address;
    int port;
    bool replaced = false;  // the reply named another address, which was not taken
    bool operator==(const PasvTarget&) const = default;
};

// The (address, port) to open an FTP data connection to, or SecurityError:
//   "Port FTP PASV invalide : {pasv_port}"
//   "Adresse IP PASV invalide : {pasv_ip!r}"
//   "Adresse IP PASV interdite (link-local/metadata/multicast) : {pasv_ip}"
// The address is always the control connection's peer (given, else resolved from control_host,
// else control_host itself when a proxy resolves it): a reply naming another address gets the
// peer with the reply's port and `replaced` set; 0.0.0.0 and :: stand for the peer.
PasvTarget validate_pasv_address(std::string_view control_host, std::optional<std::string_view> control_peer_ip,
                                 std::string_view pasv_ip, long long pasv_port,
                                 const NameLookup& lookup = system_name_lookup);

struct RedirectTarget {
    std::string scheme;  // "http" or "https"
    std::string host;    // without IPv6 brackets
    int port;
    std::string path;    // request target: path and query, never a fragment
    HeaderList headers;  // to send with the follow-up request
};

// Where to send the request after a redirect answered with `location`, or SecurityError:
//   "Caractère de contrôle interdit (CR/LF/NUL) détecté dans Location header"
//   "Schéma de redirection interdit : {new_scheme!r}"
//   "Redirection HTTPS vers HTTP non chiffré bloquée (Anti-Downgrade)"
//   "Redirection inter-domaine vers un sous-réseau privé/interne bloquée ({new_host} -> {target_ip})"
//   "Nom d'hôte invalide : ..." (a host no connection could be made to)
// Going to another origin (scheme, host or port differ) drops credentials and signature headers.
// A location whose port is not a number from 0 to 65535 raises std::invalid_argument, like any
// other unparsable address.
RedirectTarget validate_redirect_target(std::string_view orig_scheme, std::string_view orig_host, int orig_port,
                                        std::string_view location, const HeaderList& headers,
                                        const NameLookup& lookup = system_name_lookup);

}  // namespace zuvex
