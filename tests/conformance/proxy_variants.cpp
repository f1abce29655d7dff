#include "conformance/conformance.h"

namespace zuvex::conformance {

// The proxy peers of testservers/ (dante, tinyproxy), loopback only; the authenticated ones check
// the system account the test_accounts fixture creates.
const std::vector<ProxyVariant>& proxy_variants() {
    static const std::vector<ProxyVariant> variants = {
        {"direct", "none", 0, "", ""},
        {"socks5", "socks5", 1080, "", ""},
        {"socks5auth", "socks5", 1081, "tuser", "tpass"},
        {"socks5h", "socks5h", 1080, "", ""},
        {"http", "http", 8888, "", ""},
        {"httpauth", "http", 8889, "tuser", "tpass"},
    };
    return variants;
}

}  // namespace zuvex::conformance
