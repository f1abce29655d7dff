#pragma once
// Where a server is, as far as its address tells without asking the network.
#include <string_view>

namespace zuvex {

// True for this machine and for addresses of a local network: "localhost", loopback, the private
// IPv4 ranges, link-local, IPv6 unique-local. `host` is a name or a literal address as the user
// typed it (IPv6 with or without brackets). Names are not resolved: they count as far away.
// Narrower than the security guards' private-or-reserved test on purpose: shared address space
// (100.64/10, also used by overlay VPNs between distant machines) and documentation ranges say
// nothing about distance.
bool is_local_network_host(std::string_view host);

}  // namespace zuvex
