/*
 * Classifies a host from its text alone. is_local_network_host strips brackets and any zone, then
 * tries the text as IPv4 and as IPv6, and the matching range test decides.
 */
#include "util/host_scope.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace zuvex {
namespace {

// The mask on the second byte keeps its high four bits, so 172.16 to 172.31 match and 172.32 does
// not.
bool is_local_ipv4(const std::array<std::uint8_t, 4>& a) {
    return a[0] == 127                                  // loopback
        || a[0] == 10                                   // 10/8
        || (a[0] == 172 && (a[1] & 0xF0) == 16)         // 172.16/12
        || (a[0] == 192 && a[1] == 168)                 // 192.168/16
        || (a[0] == 169 && a[1] == 254);                // link-local
}

bool is_local_ipv6(const std::array<std::uint8_t, 16>& a) {
    static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a == loopback) return true;
    if ((a[0] & 0xFE) == 0xFC) return true;                 // unique-local fc00::/7
    // The two high bits of the second byte are fixed, so fe80 to febf match.
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is judged as IPv4.
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; })
                     && a[10] == 0xFF && a[11] == 0xFF;
    return mapped && is_local_ipv4({a[12], a[13], a[14], a[15]});
}

}  // namespace

bool is_local_network_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "localhost.") return true;
    // Without '%' the whole host is kept. The copy also supplies the terminating NUL inet_pton
    // needs.
    const std::string text(host.substr(0, host.find('%')));  // fe80::1%eth0: the zone does not matter
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return is_local_ipv4(v4);
    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return is_local_ipv6(v6);
    // A name such as "10.example.com" parses as neither form and ends here.
    return false;
}

}  // namespace zuvex
