// Whatever is typed or pasted into a host field (or found in an old sites.json) goes through
// parse_host_input: it must never crash, and may only refuse control characters and a port
// outside 1-65535.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/host_input.h"
#include "config/protocol_tables.h"
#include "config/site.h"
#include "security/errors.h"

namespace {

constexpr std::string_view DEFAULT_PROTOCOLS[] = {"ftp", "sftp", "webdavs", "s3", "gopher"};
constexpr int DEFAULT_PORTS_TRIED[] = {0, 21, 22, 65535};

void check(bool condition) {
    if (!condition) std::abort();
}

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

void check_result(const zuvex::HostInput& out, std::string_view raw, std::string_view default_protocol,
                  int default_port) {
    check(out.port == default_port || (out.port >= 1 && out.port <= 65535));
    check(out.protocol == default_protocol || zuvex::has_key(zuvex::PROTOCOLS, out.protocol));
    if (!out.host.empty()) check(!is_blank(out.host.front()) && !is_blank(out.host.back()));
    if (!out.remote_dir.empty()) {
        check(out.remote_dir.size() >= 2 && out.remote_dir[0] == '/' && out.remote_dir[1] != '/');
        check(out.remote_dir.back() != '/');
    }
    // Every part is a piece of what was typed: nothing is invented or decoded.
    for (const std::string* part : {&out.host, &out.user, &out.password})
        check(raw.find(*part) != std::string_view::npos);
    if (out.port != default_port) check(raw.find(':') != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the defaults; the rest is the typed text.
    const std::string_view default_protocol = DEFAULT_PROTOCOLS[data[0] % 5];
    const int default_port = DEFAULT_PORTS_TRIED[(data[0] / 5) % 4];
    const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool has_control = raw.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    try {
        const zuvex::HostInput out = zuvex::parse_host_input(raw, default_protocol, default_port);
        check(!has_control);
        check_result(out, raw, default_protocol, default_port);

        zuvex::Site site;
        site.host = raw;
        site.protocol = std::string(default_protocol);
        site.port = default_port;
        check(site.effective_port() > 0);
        check(site.clean_host() == out.host);
        (void)site.key();
        (void)site.display();
    } catch (const zuvex::SecurityError& error) {
        // Control characters, or a port typed outside 1-65535.
        check(has_control || std::string_view(error.what()).starts_with("Port du serveur invalide : "));
    }
    return 0;
}
