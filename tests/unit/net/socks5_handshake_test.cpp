// SOCKS5 handshake against a scripted peer: the exact bytes sent, the bytes read (never more than
// each message needs) and every refusal with its class and message. Real proxies are exercised
// in tests/integration/net; these are the replies no real proxy produces on demand.
#include <gtest/gtest.h>

#include "net/proxy/proxy.h"
#include "security/errors.h"
#include "unit/net/scripted_peer.h"

namespace zuvex {
namespace {

using test::bytes;
using test::ScriptedPeer;

const std::string NO_AUTH = bytes({5, 0});
const std::string OK_IPV4_REPLY = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x00});

struct RequestCase {
    const char* name;
    std::string host;
    int port;
    bool remote_dns;
    std::string request;
};

class Socks5Request : public testing::TestWithParam<RequestCase> {};

TEST_P(Socks5Request, SendsTheTargetAddressInItsForm) {
    const RequestCase& c = GetParam();
    ScriptedPeer peer;
    peer.reply(NO_AUTH + OK_IPV4_REPLY);
    _handshake_socks5(*peer.client, c.host, c.port, "", "", c.remote_dns);
    EXPECT_EQ(peer.received(), bytes({5, 1, 0}) + c.request);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, Socks5Request,
    testing::Values(
        RequestCase{"ipv4_literal", "192.0.2.7", 21, false, bytes({5, 1, 0, 1, 0xC0, 0, 2, 7, 0, 0x15})},
        RequestCase{"ipv4_literal_remote_dns", "192.0.2.7", 21, true,
                    bytes({5, 1, 0, 3, 9}) + "192.0.2.7" + bytes({0, 0x15})},
        RequestCase{"ipv6_literal", "::1", 443, false,
                    bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB})},
        RequestCase{"name", "files.example", 65535, false, bytes({5, 1, 0, 3, 13}) + "files.example" + bytes({0xFF, 0xFF})},
        RequestCase{"ascii_name_keeps_case", "Files.Example", 22, false,
                    bytes({5, 1, 0, 3, 13}) + "Files.Example" + bytes({0, 22})},
        RequestCase{"idna_name", "bücher.example", 80, false,
                    bytes({5, 1, 0, 3, 21}) + "xn--bcher-kva.example" + bytes({0, 80})}),
    [](const auto& info) { return info.param.name; });

TEST(Socks5Handshake, GreetingOffersUserPasswordOnlyWithAUser) {
    ScriptedPeer peer;
    peer.reply(bytes({5, 2}) + bytes({1, 0}) + OK_IPV4_REPLY);
    _handshake_socks5(*peer.client, "127.0.0.1", 1024, "tuser", "tpass");
    EXPECT_EQ(peer.received(), bytes({5, 2, 0, 2}) + bytes({1, 5}) + "tuser" + bytes({5}) + "tpass"
                                   + bytes({5, 1, 0, 1, 127, 0, 0, 1, 4, 0}));
}

TEST(Socks5Handshake, ProxyChoosingUserPasswordWithoutUserGetsAnEmptyName) {
    ScriptedPeer peer;
    peer.reply(bytes({5, 2}) + bytes({1, 0}) + OK_IPV4_REPLY);
    _handshake_socks5(*peer.client, "127.0.0.1", 1024, "", "secret");
    EXPECT_EQ(peer.received(), bytes({5, 1, 0}) + bytes({1, 0, 6}) + "secret" + bytes({5, 1, 0, 1, 127, 0, 0, 1, 4, 0}));
}

TEST(Socks5Handshake, ProxyChoosingNoAuthenticationSkipsTheSubNegotiation) {
    ScriptedPeer peer;
    peer.reply(NO_AUTH + OK_IPV4_REPLY);
    _handshake_socks5(*peer.client, "127.0.0.1", 1024, "tuser", "tpass");
    EXPECT_EQ(peer.received(), bytes({5, 2, 0, 2}) + bytes({5, 1, 0, 1, 127, 0, 0, 1, 4, 0}));
}

TEST(Socks5Handshake, CredentialsLongerThan255BytesAreCut) {
    const std::string user(300, 'u');
    const std::string password = std::string(254, 'p') + "é";  // 256 bytes: the last byte goes
    ScriptedPeer peer;
    peer.reply(bytes({5, 2}) + bytes({1, 0}) + OK_IPV4_REPLY);
    _handshake_socks5(*peer.client, "127.0.0.1", 1, user, password);
    const std::string sent = peer.received();
    EXPECT_EQ(sent.substr(4, 2 + 255), bytes({1, 255}) + std::string(255, 'u'));
    EXPECT_EQ(sent.substr(4 + 2 + 255, 1 + 255), bytes({255}) + password.substr(0, 255));
}

TEST(Socks5Handshake, ReadsExactlyTheBoundAddressAndLeavesTheTunnelledBytes) {
    struct Case {
        std::string bound;
    };
    for (const Case& c : {Case{bytes({1, 10, 0, 0, 1, 0, 80})}, Case{bytes({3, 11}) + "proxy.local" + bytes({0, 80})},
                          Case{bytes({4}) + std::string(16, '\0') + bytes({0, 80})}, Case{bytes({9})}}) {
        ScriptedPeer peer;
        peer.reply(NO_AUTH + bytes({5, 0, 0}) + c.bound + "220 ready\r\n");
        _handshake_socks5(*peer.client, "127.0.0.1", 21, "", "");
        char greeting[64];
        const std::size_t n = peer.client->read_some(greeting);
        EXPECT_EQ(std::string(greeting, n), "220 ready\r\n") << "address type " << int(c.bound[0]);
    }
}

struct RefusalCase {
    const char* name;
    std::string replies;
    std::string user;
    std::string message;
    bool permanent;
};

class Socks5Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Socks5Refusal, RaisesItsClassAndMessage) {
    const RefusalCase& c = GetParam();
    ScriptedPeer peer;
    peer.reply(c.replies);
    peer.hang_up();
    try {
        _handshake_socks5(*peer.client, "127.0.0.1", 2121, c.user, c.user.empty() ? "" : "wrong");
        FAIL() << "no error";
    } catch (const AppError& error) {
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(is_permanent(error), c.permanent);
        EXPECT_EQ(dynamic_cast<const ProxyAuthError*>(&error) != nullptr, c.permanent);
        EXPECT_EQ(dynamic_cast<const ZuvexError*>(&error) != nullptr, !c.permanent);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Socks5Refusal,
    testing::Values(
        RefusalCase{"method_refused", bytes({5, 0xFF}), "", "Proxy SOCKS5 : méthode d'authentification refusée (0xFF)", true},
        RefusalCase{"other_version", bytes({4, 0}), "", "Proxy SOCKS5 : méthode d'authentification refusée (0xFF)", true},
        RefusalCase{"credentials_refused", bytes({5, 2, 1, 1}), "tuser",
                    "Proxy SOCKS5 : échec d'authentification (identifiants invalides)", true},
        RefusalCase{"reply_code_5", NO_AUTH + bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "",
                    "Proxy SOCKS5 : connexion vers 127.0.0.1:2121 refusée (code 5)", false},
        RefusalCase{"reply_code_2", NO_AUTH + bytes({5, 2, 0, 1}), "",
                    "Proxy SOCKS5 : connexion vers 127.0.0.1:2121 refusée (code 2)", false},
        RefusalCase{"closed_at_once", "", "", "Connexion proxy fermée prématurément", false},
        RefusalCase{"closed_in_method_reply", bytes({5}), "", "Connexion proxy fermée prématurément", false},
        RefusalCase{"closed_in_reply_head", NO_AUTH + bytes({5, 0}), "", "Connexion proxy fermée prématurément", false},
        RefusalCase{"closed_in_bound_address", NO_AUTH + bytes({5, 0, 0, 3, 11, 'p'}), "",
                    "Connexion proxy fermée prématurément", false}),
    [](const auto& info) { return info.param.name; });

TEST(Socks5Handshake, RejectsControlCharactersBeforeSendingAnything) {
    struct Case {
        std::string host, user, password, field;
    };
    for (const Case& c : {Case{"host\r\n.example", "", "", "SOCKS5 host"}, Case{"127.0.0.1", "us\ner", "", "SOCKS5 user"},
                          Case{"127.0.0.1", "user", std::string("pa\0ss", 5), "SOCKS5 password"}}) {
        ScriptedPeer peer;
        try {
            _handshake_socks5(*peer.client, c.host, 21, c.user, c.password);
            FAIL() << "no error for " << c.field;
        } catch (const SecurityError& error) {
            EXPECT_EQ(error.message(), "Caractère de contrôle interdit (CR/LF/NUL) détecté dans " + c.field);
        }
        EXPECT_EQ(peer.received(), "");
    }
}

TEST(Socks5Handshake, RejectsNamesLongerThan255Bytes) {
    const std::string host = std::string(252, 'a') + ".com";  // 256 bytes
    for (const bool remote_dns : {false, true}) {
        ScriptedPeer peer;
        peer.reply(NO_AUTH + OK_IPV4_REPLY);
        try {
            _handshake_socks5(*peer.client, host, 21, "", "", remote_dns);
            FAIL() << "no error";
        } catch (const SecurityError& error) {
            EXPECT_EQ(error.message(), "Nom d'hôte SOCKS5 dépassant 255 octets");
        }
    }
    ScriptedPeer peer;
    peer.reply(NO_AUTH + OK_IPV4_REPLY);
    try {
        _handshake_socks5(*peer.client, host.substr(1), 21, "", "");  // 255 bytes pass
    } catch (const std::exception& error) {
        FAIL() << error.what();
    }
}

TEST(RecvExact, ReadsAcrossShortReadsAndNothingForZero) {
    ScriptedPeer peer;
    peer.reply("ab");
    peer.reply("cdef");
    EXPECT_EQ(_recv_exact(*peer.client, 0), "");
    EXPECT_EQ(_recv_exact(*peer.client, 5), "abcde");
    EXPECT_EQ(_recv_exact(*peer.client, 1), "f");
    peer.hang_up();
    EXPECT_THROW(_recv_exact(*peer.client, 1), ZuvexError);
}

}  // namespace
}  // namespace zuvex
