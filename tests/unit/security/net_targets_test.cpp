#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "expect_error.h"
#include "security/errors.h"
#include "security/net_targets.h"

namespace zuvex {
namespace {

// Name resolution for the tests: a fixed table, so no test depends on a name server. Addresses
// are only compared, never contacted.
NameLookup table_lookup(std::map<std::string, std::vector<std::string>> table) {
    return [table = std::move(table)](const std::string& host) {
        const auto found = table.find(host);
        return found == table.end() ? std::vector<std::string>{} : found->second;
    };
}

const NameLookup NO_NAMES = table_lookup({});

TEST(PrivateOrReserved, ClassifiesAddresses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0.0.0.0", true},          {"0.1.2.3", true},           {"10.1.2.3", true},
        {"100.64.0.1", true},       {"127.0.0.1", true},         {"127.255.255.254", true},
        {"169.254.169.254", true},  {"172.16.0.1", true},        {"172.31.255.255", true},
        {"192.0.0.8", true},        {"192.0.2.1", true},         {"192.168.1.1", true},
        {"198.18.0.1", true},       {"198.19.255.255", true},    {"198.51.100.7", true},
        {"203.0.113.5", true},      {"224.0.0.1", true},         {"239.255.255.250", true},
        {"240.0.0.1", true},        {"255.255.255.255", true},   {"::1", true},
        {"::", true},               {"::ffff:127.0.0.1", true},  {"64:ff9b:1::1", true},
        {"100::1", true},           {"2001::1", true},           {"2001:1ff::1", true},
        {"2001:db8::1", true},      {"2002:c0a8:101::1", true},  {"fc00::1", true},
        {"fd12:3456::1", true},     {"fe80::1", true},           {"fec0::1", true},
        {"ff02::1", true},          {"4000::1", true},
        // Globally reachable.
        {"1.1.1.1", false},         {"93.184.216.34", false},    {"172.32.0.1", false},
        {"100.128.0.1", false},     {"11.0.0.1", false},         {"223.255.255.255", false},
        {"2606:4700::1111", false}, {"2001:200::1", false},      {"2a00:1450::1", false},
        // Not an address at all.
        {"", false},                {"localhost", false},        {"example.org", false},
        {"1.2.3", false},           {"1.2.3.4.5", false},        {"[::1]", false},
        {"256.1.1.1", false},
    };
    for (const auto& [address, expected] : cases) {
        EXPECT_EQ(_is_private_or_reserved_ip(address), expected) << address;
    }
}

TEST(ResolveFirstIp, AddressesComeBackCanonical) {
    EXPECT_EQ(_resolve_first_ip("127.0.0.1", NO_NAMES), "127.0.0.1");
    EXPECT_EQ(_resolve_first_ip("::0001", NO_NAMES), "::1");
    EXPECT_EQ(_resolve_first_ip("2001:DB8:0:0:0:0:0:1", NO_NAMES), "2001:db8::1");
}

TEST(ResolveFirstIp, NamesGiveTheFirstAnswerOrNothing) {
    const NameLookup lookup = table_lookup({{"nas.lan", {"10.0.0.5", "2001:db8::5"}},
                                            {"six.lan", {"FD00:0::1"}},
                                            {"junk.lan", {"not an address"}}});
    EXPECT_EQ(_resolve_first_ip("nas.lan", lookup), "10.0.0.5");
    EXPECT_EQ(_resolve_first_ip("six.lan", lookup), "fd00::1");
    EXPECT_EQ(_resolve_first_ip("junk.lan", lookup), std::nullopt);
    EXPECT_EQ(_resolve_first_ip("unknown.lan", lookup), std::nullopt);
    EXPECT_EQ(_resolve_first_ip("", lookup), std::nullopt);
    const NameLookup failing = [](const std::string&) -> std::vector<std::string> {
        throw std::runtime_error("resolver down");
    };
    EXPECT_EQ(_resolve_first_ip("nas.lan", failing), std::nullopt);
}

TEST(ResolveFirstIp, TheSystemResolverAnswersForLocalhost) {
    const auto address = _resolve_first_ip("localhost");
    ASSERT_TRUE(address.has_value());
    EXPECT_TRUE(*address == "127.0.0.1" || *address == "::1") << *address;
}

TEST(PasvAddress, AcceptsThePeerItself) {
    EXPECT_EQ(validate_pasv_address("ftp.example", "192.168.1.2", "192.168.1.2", 50000, NO_NAMES),
              (PasvTarget{"192.168.1.2", 50000}));
    EXPECT_EQ(validate_pasv_address("127.0.0.1", std::nullopt, "127.0.0.1", 2121), (PasvTarget{"127.0.0.1", 2121}));
    EXPECT_EQ(validate_pasv_address("ftp.example", "93.184.216.34", "93.184.216.34", 1, NO_NAMES),
              (PasvTarget{"93.184.216.34", 1}));
    EXPECT_EQ(validate_pasv_address("ftp.example", "93.184.216.34", "93.184.216.34", 65535, NO_NAMES),
              (PasvTarget{"93.184.216.34", 65535}));
    // The peer is resolved from the control host when it is not given.
    EXPECT_EQ(validate_pasv_address("ftp.lan", std::nullopt, "127.0.0.1", 2000,
                                    table_lookup({{"ftp.lan", {"127.0.0.1"}}})),
              (PasvTarget{"127.0.0.1", 2000}));
    // A dual-stack socket reports an IPv4 peer in its mapped form: still the same host.
    EXPECT_EQ(validate_pasv_address("h", "::ffff:127.0.0.1", "127.0.0.1", 2000, NO_NAMES),
              (PasvTarget{"127.0.0.1", 2000}));
}

TEST(PasvAddress, UnspecifiedAddressesMeanThePeer) {
    for (const std::string pasv : {"0.0.0.0", "", "::"}) {
        EXPECT_EQ(validate_pasv_address("ftp.example", "192.168.1.2", pasv, 40000, NO_NAMES),
                  (PasvTarget{"192.168.1.2", 40000}))
            << pasv;
    }
    EXPECT_EQ(validate_pasv_address("ftp.lan", std::nullopt, "0.0.0.0", 40000, table_lookup({{"ftp.lan", {"10.0.0.9"}}})),
              (PasvTarget{"10.0.0.9", 40000}));
    EXPECT_EQ(validate_pasv_address("proxied.example", std::nullopt, "0.0.0.0", 40000, NO_NAMES),
              (PasvTarget{"proxied.example", 40000}));
}

TEST(PasvAddress, RefusesInvalidPorts) {
    for (const long long port : {0LL, -1LL, 65536LL, 70000LL}) {
        EXPECT_ERROR_MESSAGE(SecurityError, validate_pasv_address("h", "127.0.0.1", "127.0.0.1", port, NO_NAMES),
                             "Port FTP PASV invalide : " + std::to_string(port));
    }
}

TEST(PasvAddress, RefusesWhatIsNoAddress) {
    EXPECT_ERROR_MESSAGE(SecurityError, validate_pasv_address("h", "127.0.0.1", "evil.example", 21, NO_NAMES),
                         "Adresse IP PASV invalide : 'evil.example'");
    EXPECT_ERROR_MESSAGE(SecurityError, validate_pasv_address("h", "127.0.0.1", "1.2.3.256", 21, NO_NAMES),
                         "Adresse IP PASV invalide : '1.2.3.256'");
}

TEST(PasvAddress, RefusesLinkLocalMetadataAndMulticastFirst) {
    for (const std::string pasv : {"169.254.169.254", "169.254.0.1", "224.0.0.1", "239.1.2.3", "ff02::1", "fe80::1"}) {
        // Even when the peer claims to be that very address.
        EXPECT_ERROR_MESSAGE(SecurityError, validate_pasv_address("h", pasv, pasv, 21, NO_NAMES),
                             "Adresse IP PASV interdite (link-local/metadata/multicast) : " + pasv);
    }
}

TEST(PasvAddress, AnotherAddressIsReplacedByThePeer) {
    // Behind NAT, in a container, or a bounce attempt: the data connection goes to the peer,
    // never to the address the reply names.
    struct Case {
        std::optional<std::string> peer;
        std::string pasv;
        std::string expected;
    };
    const Case cases[] = {
        {"93.184.216.34", "10.0.0.5", "93.184.216.34"},    // public server announcing its private address
        {"93.184.216.34", "127.0.0.1", "93.184.216.34"},   // ... or the client's own loopback
        {"192.168.1.2", "192.168.1.3", "192.168.1.2"},     // a neighbour on the server's network
        {"93.184.216.34", "93.184.216.35", "93.184.216.34"},  // a third public host
        {"0:0::1", "127.0.0.1", "::1"},                    // another family is another address
        {std::nullopt, "10.0.0.5", "127.0.0.1"},           // the peer resolved from the host name
    };
    const NameLookup lookup = table_lookup({{"ftp.lan", {"127.0.0.1"}}});
    for (const Case& c : cases) {
        const std::optional<std::string_view> peer = c.peer ? std::optional<std::string_view>(*c.peer) : std::nullopt;
        EXPECT_EQ(validate_pasv_address("ftp.lan", peer, c.pasv, 30000, lookup), (PasvTarget{c.expected, 30000, true}))
            << c.pasv;
    }
}

TEST(PasvAddress, APeerKnownOnlyByNameKeepsTheName) {
    // Through a proxy that resolves names itself, the control peer is a name we cannot resolve:
    // the data connection asks the proxy for the same name.
    for (const std::string pasv : {"93.184.216.34", "10.0.0.5"}) {
        EXPECT_EQ(validate_pasv_address("ftp.example", std::nullopt, pasv, 30000, NO_NAMES),
                  (PasvTarget{"ftp.example", 30000, true}));
    }
    EXPECT_THROW(validate_pasv_address("ftp.example", std::nullopt, "169.254.169.254", 30000, NO_NAMES),
                 SecurityError);
}

const HeaderList REQUEST_HEADERS = {
    {"Authorization", "Basic dHVzZXI6dHBhc3M="},
    {"User-Agent", "ZuvexFTP/1.0.0"},
    {"Cookie", "session=1"},
    {"x-amz-date", "20240101T000000Z"},
    {"X-Amz-Content-SHA256", "UNSIGNED-PAYLOAD"},
    {"X-Ms-Version", "2021-08-06"},
    {"Proxy-Authorization", "Basic cA=="},
    {"Depth", "1"},
    {"X-Amz-Security-Token", "tok"},
    {"x-amz-credential", "AKIA"},
    {"Range", "bytes=0-99"},
};

const HeaderList PLAIN_HEADERS = {{"User-Agent", "ZuvexFTP/1.0.0"}, {"Depth", "1"}, {"Range", "bytes=0-99"}};

struct RedirectCase {
    std::string orig_scheme;
    std::string orig_host;
    int orig_port;
    std::string location;
    std::string scheme, host;
    int port;
    std::string path;
    bool keeps_credentials;
};

TEST(RedirectTarget, FollowsSafeTargets) {
    const std::vector<RedirectCase> cases = {
        // Relative: same origin, every header kept.
        {"https", "dav.example", 443, "/new/path?x=1#frag", "https", "dav.example", 443, "/new/path?x=1", true},
        {"http", "dav.example", 8080, "/a/b;jsessionid=1?q=2", "http", "dav.example", 8080, "/a/b?q=2", true},
        {"https", "dav.example", 443, "//dav.example/x", "https", "dav.example", 443, "/x", true},
        {"HTTPS", "Dav.Example", 443, "HTTPS://DAV.EXAMPLE:443", "https", "dav.example", 443, "/", true},
        {"http", "[::1]", 8080, "http://[::1]:8080/x", "http", "::1", 8080, "/x", true},
        {"https", "dav.example", 443, "?only=query", "https", "dav.example", 443, "/?only=query", true},
        {"https", "dav.example", 443, "/x?", "https", "dav.example", 443, "/x", true},
        {"https", "dav.example", 443, "  /lead\tspace", "https", "dav.example", 443, "/leadspace", true},
        // Another host, port or scheme: another origin, credentials dropped.
        {"https", "dav.example", 443, "https://cdn.example/blob", "https", "cdn.example", 443, "/blob", false},
        {"https", "dav.example", 443, "https://dav.example:8443/x", "https", "dav.example", 8443, "/x", false},
        {"http", "dav.example", 80, "https://dav.example/x", "https", "dav.example", 443, "/x", false},
        {"http", "dav.example", 80, "https://user:pw@cdn.example/x", "https", "cdn.example", 443, "/x", false},
        {"https", "dav.example", 443, "https://[2606:4700::1111]:8443/x", "https", "2606:4700::1111", 8443, "/x",
         false},
        // Bytes that do not belong in a request line are percent-encoded.
        {"https", "dav.example", 443, "/path with space/é", "https", "dav.example", 443,
         "/path%20with%20space/%C3%A9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        const RedirectTarget target =
            validate_redirect_target(c.orig_scheme, c.orig_host, c.orig_port, c.location, REQUEST_HEADERS, NO_NAMES);
        EXPECT_EQ(target.scheme, c.scheme);
        EXPECT_EQ(target.host, c.host);
        EXPECT_EQ(target.port, c.port);
        EXPECT_EQ(target.path, c.path);
        EXPECT_EQ(target.headers, c.keeps_credentials ? REQUEST_HEADERS : PLAIN_HEADERS);
    }
}

TEST(RedirectTarget, RefusesOtherSchemesAndDowngrades) {
    for (const auto& [location, scheme] : std::vector<std::pair<std::string, std::string>>{
             {"ftp://x/", "'ftp'"}, {"FILE:///etc/passwd", "'file'"}, {"javascript:alert(1)", "'javascript'"},
             {"gopher://x:70/", "'gopher'"}}) {
        EXPECT_ERROR_MESSAGE(SecurityError,
                             validate_redirect_target("http", "h", 80, location, REQUEST_HEADERS, NO_NAMES),
                             "Schéma de redirection interdit : " + scheme);
    }
    for (const std::string location : {"http://dav.example/x", "HTTP://cdn.example/"}) {
        EXPECT_ERROR_MESSAGE(SecurityError,
                             validate_redirect_target("https", "dav.example", 443, location, REQUEST_HEADERS, NO_NAMES),
                             "Redirection HTTPS vers HTTP non chiffré bloquée (Anti-Downgrade)");
    }
}

TEST(RedirectTarget, RefusesControlCharactersAndBadHosts) {
    EXPECT_ERROR_MESSAGE(SecurityError,
                         validate_redirect_target("https", "h", 443, "/x\r\nSet-Cookie: a=b", {}, NO_NAMES),
                         "Caractère de contrôle interdit (CR/LF/NUL) détecté dans Location header");
    EXPECT_ERROR_MESSAGE(SecurityError, validate_redirect_target("https", "h", 443, "https://evil host/", {}, NO_NAMES),
                         "Nom d'hôte invalide : 'evil host'");
}

TEST(RedirectTarget, RefusesCrossOriginTargetsInsidePrivateNetworks) {
    const NameLookup lookup = table_lookup({{"internal.example", {"10.1.2.3"}},
                                            {"loop.example", {"127.0.0.1", "93.184.216.34"}},
                                            {"public.example", {"93.184.216.34"}}});
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"https://internal.example/x", "internal.example -> 10.1.2.3"},
        {"https://loop.example/x", "loop.example -> 127.0.0.1"},
        {"https://169.254.169.254/latest/meta-data/", "169.254.169.254 -> 169.254.169.254"},
        {"https://[::1]:8443/x", "::1 -> ::1"},
        {"https://[::ffff:10.0.0.1]/x", "::ffff:10.0.0.1 -> ::ffff:10.0.0.1"},
    };
    for (const auto& [location, shown] : refused) {
        EXPECT_ERROR_MESSAGE(SecurityError,
                             validate_redirect_target("https", "dav.example", 443, location, REQUEST_HEADERS, lookup),
                             "Redirection inter-domaine vers un sous-réseau privé/interne bloquée (" + shown + ")");
    }
    // A public target, or a name that does not resolve, is followed (the connection then fails by itself).
    EXPECT_NO_THROW(validate_redirect_target("https", "dav.example", 443, "https://public.example/", {}, lookup));
    EXPECT_NO_THROW(validate_redirect_target("https", "dav.example", 443, "https://nowhere.example/", {}, lookup));
    // Staying on the same origin is never a network change, even on a private address.
    EXPECT_NO_THROW(validate_redirect_target("http", "127.0.0.1", 8080, "/next", REQUEST_HEADERS, lookup));
}

TEST(RedirectTarget, TheSystemResolverIsUsedByDefault) {
    try {
        validate_redirect_target("https", "dav.example", 443, "https://localhost/x", {});
        ADD_FAILURE() << "localhost was followed";
    } catch (const SecurityError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with(
            "Redirection inter-domaine vers un sous-réseau privé/interne bloquée (localhost -> "))
            << error.what();
    }
}

TEST(RedirectTarget, AnUnusablePortIsAnOrdinaryParseError) {
    for (const std::string location : {"https://h:abc/", "https://h:70000/", "https://h:-1/", "https://[::1/"}) {
        EXPECT_THROW(validate_redirect_target("https", "dav.example", 443, location, {}, NO_NAMES),
                     std::invalid_argument)
            << location;
    }
    // An empty port is the default one.
    EXPECT_EQ(validate_redirect_target("https", "dav.example", 443, "https://h:/x", {}, NO_NAMES).port, 443);
}

}  // namespace
}  // namespace zuvex
