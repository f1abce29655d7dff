#pragma once
// Turns whatever the user typed in a host field ("sftp://bob:pw@[::1]:2222/srv/") into its parts.
#include <string>
#include <string_view>

namespace zuvex {

struct HostInput {
    std::string host;
    int port = 0;  // 0: none given (and no default)
    std::string protocol;
    std::string user;
    std::string password;    // never printed
    std::string remote_dir;  // "" or "/..." without trailing '/'
    bool operator==(const HostInput&) const = default;
};

// What the user typed. Raises SecurityError when `raw` holds CR, LF or NUL (field "host") or
// names a port outside 1-65535 ("host:65557" would otherwise reach port 21). An unknown scheme
// keeps `default_protocol`; no percent-decoding is done.
HostInput parse_host_input(std::string_view raw, std::string_view default_protocol = "ftp", int default_port = 0);
// The same for a host field already saved: a port outside 1-65535 is returned as written
// (saturated at INT_MAX) rather than refused, so that loading never drops a site; connections
// refuse it where they start.
HostInput split_saved_host(std::string_view raw, std::string_view default_protocol = "ftp", int default_port = 0);

// Text without leading and trailing white space: ASCII blanks, the separators 0x1C-0x1F and the
// Unicode spaces (no-break space, ideographic space, ...).
std::string_view trim_blanks(std::string_view text);

}  // namespace zuvex
