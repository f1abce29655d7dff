// Tunnels through real proxies on loopback: dante and microsocks (SOCKS5, SOCKS5h, with and
// without user name and password) and tinyproxy (HTTP CONNECT, with and without Basic).
#include <gtest/gtest.h>

#include "integration/net/peers.h"
#include "net/net_error.h"
#include "net/proxy/proxy.h"
#include "net/tcp.h"
#include "net/tls/tls_context.h"
#include "net/tls/tls_stream.h"
#include "security/errors.h"
#include "support/pattern_bytes.h"

namespace zuvex {
namespace {

using namespace std::chrono_literals;
using test::GreetingEchoServer;

// One proxy listener and the credentials to present to it. The name becomes the suffix of the
// generated test name, so within one instantiation it must be unique and made of letters, digits
// and underscores.
struct ProxyCase {
    const char* name;
    // Two cases below spell the type in capitals ("SOCKS5H", "HTTP"), so the tests also require
    // that its case makes no difference.
    std::string type;
    int port;
    std::string user;
    std::string password;
};

// Starts from default tuning and changes just the five proxy fields, so a test differs from a
// direct connection in nothing but its route.
NetTuning through(const ProxyCase& c) {
    NetTuning tuning;
    tuning.proxy_type = c.type;
    tuning.proxy_host = "127.0.0.1";
    tuning.proxy_port = c.port;
    tuning.proxy_user = c.user;
    tuning.proxy_password = c.password;
    return tuning;
}

// Loops because one read_some call may deliver less than was asked for: with n = 7, reads of 3 and
// then 4 bytes fill the string. An early end of stream throws with the count reached, so a caller
// never gets a short or zero-padded result.
std::string read_exactly(ByteStream& stream, std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t filled = 0; filled < n;) {
        // The span covers just the bytes still wanted, so anything after the n-th byte stays in
        // the stream for the next call. expect_clean_tunnel relies on this when it reads the
        // greeting and then the pattern.
        const std::size_t got = stream.read_some(std::span(bytes.data() + filled, n - filled));
        if (got == 0) throw std::runtime_error("end of stream after " + std::to_string(filled) + " bytes");
        filled += got;
    }
    return bytes;
}

// The greeting arrives intact, then a 1 MiB pattern goes through and back unchanged.
void expect_clean_tunnel(ByteStream& stream) {
    // The target speaks first, so its greeting may follow closely on the proxy's own reply. Tunnel
    // set-up that consumed bytes beyond that reply would show here as a damaged greeting.
    EXPECT_EQ(read_exactly(stream, test::TARGET_GREETING.size()), test::TARGET_GREETING);
    const std::string pattern = testing_support::pattern_bytes(1 << 20);
    // Writing and reading must overlap: the target echoes while it receives, and with nobody
    // reading the echo the socket buffers could fill and block both sides. The jthread joins on
    // leaving the function, before the pattern it refers to is destroyed.
    std::jthread writer([&] { stream.write_all(pattern); });
    EXPECT_EQ(read_exactly(stream, pattern.size()), pattern);
}

class ThroughProxy : public testing::TestWithParam<ProxyCase> {
protected:
    GreetingEchoServer target;
};

TEST_P(ThroughProxy, TunnelCarriesTheTargetStreamUntouched) {
    const NetTuning tuning = through(GetParam());
    // An address literal and a name take different paths through the proxy protocols, since the
    // name has to be resolved on one side or the other.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto control = create_tuned_connection(host, target.port(), 10s, tuning, true);
        expect_clean_tunnel(*control);
        // The first tunnel is still open here, so the proxy and the target must carry two at once,
        // as a control and a data connection would need.
        auto data = connect_via_proxy(host, target.port(), 10s, tuning);
        expect_clean_tunnel(*data);
    }
}

TEST_P(ThroughProxy, CarriesTls) {
    test::OpenSslServer server({"-tls1_3"});
    const NetTuning tuning = through(GetParam());
    TlsStream tls(connect_via_proxy("127.0.0.1", server.port(), 10s, tuning), tls_client_context(TlsTrust::pinned),
                  "127.0.0.1");
    tls.handshake();
    // A match with the server's own certificate shows that TLS ends at the target and that the
    // proxy merely relays the bytes.
    EXPECT_EQ(tls.peer_fingerprint(), test::openssl_fingerprint(test::pki("cert.pem")));
    tls.write_all(std::string_view("tunnel\n"));
    // The server sends each line back reversed with the newline kept last: six letters plus the
    // newline make 7 bytes.
    EXPECT_EQ(read_exactly(tls, 7), "lennut\n");
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ThroughProxy,
    testing::Values(ProxyCase{"dante_socks5", "socks5", 1080, "", ""},
                    ProxyCase{"dante_socks5h", "socks5h", 1080, "", ""},
                    ProxyCase{"dante_socks5_user", "socks5", 1081, "tuser", "tpass"},
                    ProxyCase{"dante_socks5h_user", "SOCKS5H", 1081, "tuser", "tpass"},
                    ProxyCase{"microsocks_socks5", "socks5", 1082, "", ""},
                    ProxyCase{"microsocks_socks5h", "socks5h", 1082, "", ""},
                    ProxyCase{"microsocks_socks5_user", "socks5", 1083, "tuser", "tpass"},
                    ProxyCase{"tinyproxy_connect", "http", 8888, "", ""},
                    ProxyCase{"tinyproxy_connect_basic", "HTTP", 8889, "tuser", "tpass"}),
    [](const auto& info) { return info.param.name; });

// A plain TEST has no parameter and does not use the fixture class, hence the local target.
// GoogleTest lists the parameterised suite under the Proxies/ prefix, so the two do not collide.
TEST(ThroughProxy, PortZeroMeans1080) {
    GreetingEchoServer target;
    // Port 0 must be replaced by the SOCKS default before connecting; the tunnel then opens
    // through the same listener as the dante_socks5 case.
    NetTuning tuning = through({"dante", "socks5", 0, "", ""});
    auto stream = connect_via_proxy("127.0.0.1", target.port(), 10s, tuning);
    expect_clean_tunnel(*stream);
}

struct RefusalCase {
    const char* name;
    ProxyCase proxy;
    std::string target_host;
    bool closed_target;  // a target port nothing listens on
    std::string message;  // {port} stands for the target port
    // Expected both as the error's type (ProxyAuthError) and as its permanence: refused
    // credentials will not improve on a retry, whereas a refused or filtered target is reported as
    // not permanent.
    bool proxy_auth;
};

// GoogleTest finds these overloads by argument-dependent lookup, so they must stay in the same
// namespace as the two structs. Failures then show the case name in place of a raw byte dump.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class ProxyRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(ProxyRefusal, ReachesTheCallerWithItsClassAndMessage) {
    const RefusalCase& c = GetParam();
    GreetingEchoServer target;
    // Chosen once, so both entry points aim at the same port and can be held to the same expected
    // text.
    const int port = c.closed_target ? test::closed_port() : target.port();
    std::string expected = c.message;
    if (const auto at = expected.find("{port}"); at != std::string::npos) expected.replace(at, 6, std::to_string(port));
    // Runs the refusal through both ways of opening a tunnel, which must report it identically.
    for (const bool entry_point : {false, true}) {
        try {
            if (entry_point) {
                connect_via_proxy(c.target_host, port, 10s, through(c.proxy));
            } else {
                create_tuned_connection(c.target_host, port, 10s, through(c.proxy), true);
            }
            // FAIL returns from the test, so an unexpected success also skips the second entry
            // point. An exception that is not an AppError escapes the handler and fails the test
            // too.
            FAIL() << "tunnel opened";
        } catch (const AppError& error) {
            EXPECT_EQ(error.message(), expected);
            EXPECT_EQ(dynamic_cast<const ProxyAuthError*>(&error) != nullptr, c.proxy_auth);
            EXPECT_EQ(is_permanent(error), c.proxy_auth);
        }
    }
}

const ProxyCase DANTE_USER{"dante", "socks5", 1081, "tuser", "wrong"};
const ProxyCase MICROSOCKS_USER{"microsocks", "socks5", 1083, "tuser", "wrong"};
const ProxyCase TINYPROXY_BASIC{"tinyproxy", "http", 8889, "tuser", "wrong"};

// The SOCKS5 cases fail at two different stages: without credentials the proxy accepts none of the
// offered methods and answers 0xFF, while a wrong password fails after the method was agreed. For
// HTTP, both 407 and 401 count as authentication failures, but 403 and 500 do not.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ProxyRefusal,
    testing::Values(
        RefusalCase{"dante_wrong_password", DANTE_USER, "127.0.0.1", false,
                    "Proxy SOCKS5 : échec d'authentification (identifiants invalides)", true},
        RefusalCase{"dante_no_credentials", {"dante", "socks5", 1081, "", ""}, "127.0.0.1", false,
                    "Proxy SOCKS5 : méthode d'authentification refusée (0xFF)", true},
        RefusalCase{"microsocks_wrong_password", MICROSOCKS_USER, "127.0.0.1", false,
                    "Proxy SOCKS5 : échec d'authentification (identifiants invalides)", true},
        RefusalCase{"microsocks_no_credentials", {"microsocks", "socks5", 1083, "", ""}, "127.0.0.1", false,
                    "Proxy SOCKS5 : méthode d'authentification refusée (0xFF)", true},
        RefusalCase{"tinyproxy_no_credentials", {"tinyproxy", "http", 8889, "", ""}, "127.0.0.1", false,
                    "Authentification Proxy HTTP requise (HTTP 407) : HTTP/1.0 407 Proxy Authentication Required",
                    true},
        RefusalCase{"tinyproxy_wrong_password", TINYPROXY_BASIC, "127.0.0.1", false,
                    "Proxy HTTP CONNECT refusé : HTTP/1.0 401 Unauthorized", true},
        RefusalCase{"tinyproxy_filtered_target", {"tinyproxy", "http", 8888, "", ""}, "127.0.0.2", false,
                    "Proxy HTTP CONNECT refusé : HTTP/1.1 403 Filtered", false},
        RefusalCase{"dante_closed_target", {"dante", "socks5", 1080, "", ""}, "127.0.0.1", true,
                    "Proxy SOCKS5 : connexion vers 127.0.0.1:{port} refusée (code 5)", false},
        RefusalCase{"microsocks_closed_target", {"microsocks", "socks5h", 1082, "", ""}, "127.0.0.1", true,
                    "Proxy SOCKS5 : connexion vers 127.0.0.1:{port} refusée (code 5)", false},
        RefusalCase{"tinyproxy_closed_target", {"tinyproxy", "http", 8888, "", ""}, "127.0.0.1", true,
                    "Proxy HTTP CONNECT refusé : HTTP/1.1 500 Unable to connect", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zuvex
