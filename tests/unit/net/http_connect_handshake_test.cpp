// HTTP CONNECT handshake against a scripted peer: the request bytes, the reply read up to its
// empty line and not beyond, and the refusals.
#include <gtest/gtest.h>

#include "net/proxy/proxy.h"
#include "security/errors.h"
#include "unit/net/scripted_peer.h"

namespace zuvex {
namespace {

using test::ScriptedPeer;

const std::string ESTABLISHED = "HTTP/1.1 200 Connection established\r\n\r\n";

struct RequestCase {
    const char* name;
    std::string host;
    int port;
    std::string user;
    std::string password;
    std::string request;
};

class HttpConnectRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(HttpConnectRequest, IsSentInOneExactForm) {
    const RequestCase& c = GetParam();
    ScriptedPeer peer;
    peer.reply(ESTABLISHED);
    _handshake_http_connect(*peer.client, c.host, c.port, c.user, c.password);
    EXPECT_EQ(peer.received(), c.request);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HttpConnectRequest,
    testing::Values(
        RequestCase{"no_user", "files.example", 21, "", "ignored",
                    "CONNECT files.example:21 HTTP/1.1\r\nHost: files.example:21\r\n\r\n"},
        RequestCase{"basic", "127.0.0.1", 990, "tuser", "tpass",
                    "CONNECT 127.0.0.1:990 HTTP/1.1\r\nHost: 127.0.0.1:990\r\n"
                    "Proxy-Authorization: Basic dHVzZXI6dHBhc3M=\r\n\r\n"},
        RequestCase{"empty_password", "127.0.0.1", 22, "tuser", "",
                    "CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\nProxy-Authorization: Basic dHVzZXI6\r\n\r\n"},
        RequestCase{"utf8_user", "h", 1, "zoé", "mot:de:passe",
                    "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic em/DqTptb3Q6ZGU6cGFzc2U=\r\n\r\n"},
        RequestCase{"ipv6", "::1", 443, "", "", "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

TEST(HttpConnectHandshake, LeavesWhatFollowsTheEmptyLineInTheSocket) {
    for (const std::string status : {"HTTP/1.0 200 Connection established", "HTTP/1.1 200", "HTTP/1.1 200 OK"}) {
        ScriptedPeer peer;
        peer.reply(status + "\r\nProxy-Agent: test\r\n\r\n220 FTP server ready\r\n");
        _handshake_http_connect(*peer.client, "127.0.0.1", 21, "", "");
        char buffer[64];
        const std::size_t n = peer.client->read_some(buffer);
        EXPECT_EQ(std::string(buffer, n), "220 FTP server ready\r\n") << status;
    }
}

struct RefusalCase {
    const char* name;
    std::string reply;
    std::string message;
    bool proxy_auth;
};

class HttpConnectRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(HttpConnectRefusal, RaisesItsClassAndMessage) {
    const RefusalCase& c = GetParam();
    ScriptedPeer peer;
    peer.reply(c.reply);
    peer.hang_up();
    try {
        _handshake_http_connect(*peer.client, "127.0.0.1", 21, "tuser", "tpass");
        FAIL() << "no error";
    } catch (const AppError& error) {
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(dynamic_cast<const ProxyAuthError*>(&error) != nullptr, c.proxy_auth);
        EXPECT_EQ(dynamic_cast<const ZuvexError*>(&error) != nullptr, !c.proxy_auth);
        EXPECT_EQ(is_permanent(error), c.proxy_auth);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HttpConnectRefusal,
    testing::Values(
        RefusalCase{"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
                    "Authentification Proxy HTTP requise (HTTP 407) : HTTP/1.1 407 Proxy Authentication Required", true},
        RefusalCase{"407_bare", "HTTP/1.1 407\r\n\r\n", "Authentification Proxy HTTP requise (HTTP 407) : HTTP/1.1 407",
                    true},
        RefusalCase{"401_wrong_credentials", "HTTP/1.1 401 Unauthorized\r\n\r\n",
                    "Proxy HTTP CONNECT refusé : HTTP/1.1 401 Unauthorized", true},
        RefusalCase{"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
                    "Proxy HTTP CONNECT refusé : HTTP/1.1 403 Forbidden", false},
        RefusalCase{"other_2xx", "HTTP/1.1 204 No Content\r\n\r\n", "Proxy HTTP CONNECT refusé : HTTP/1.1 204 No Content",
                    false},
        RefusalCase{"2000_is_not_200", "HTTP/1.1 2000 Odd\r\n\r\n", "Proxy HTTP CONNECT refusé : HTTP/1.1 2000 Odd", false},
        RefusalCase{"closed_at_once", "", "Proxy HTTP CONNECT refusé : ", false},
        RefusalCase{"closed_mid_reply", "HTTP/1.1 502 Bad Gateway\r\nVia: x", "Proxy HTTP CONNECT refusé : HTTP/1.1 502 Bad Gateway",
                    false},
        RefusalCase{"latin1_status", "HTTP/1.1 403 Interdit \xE0 vous\r\n\r\n",
                    "Proxy HTTP CONNECT refusé : HTTP/1.1 403 Interdit à vous", false}),
    [](const auto& info) { return info.param.name; });

TEST(HttpConnectHandshake, StopsReadingAfter16384BytesWithoutEmptyLine) {
    ScriptedPeer peer;
    const std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a');
    peer.reply(endless);
    // A header block that never ends: reading stops after 16384 bytes and the status line
    // decides; the rest stays in the socket.
    _handshake_http_connect(*peer.client, "127.0.0.1", 21, "", "");
    char rest[8192];
    std::size_t left = 0;
    while (left < endless.size() - 16384) left += peer.client->read_some(std::span(rest, sizeof rest));
    EXPECT_EQ(left, endless.size() - 16384);
}

TEST(HttpConnectHandshake, RejectsControlCharactersBeforeSendingAnything) {
    struct Case {
        std::string host, user, password, field;
    };
    for (const Case& c : {Case{"evil\r\nX-Injected: 1", "", "", "HTTP CONNECT host"},
                          Case{"127.0.0.1", "user\r\n", "", "HTTP CONNECT user"},
                          Case{"127.0.0.1", "user", "pass\n", "HTTP CONNECT password"}}) {
        ScriptedPeer peer;
        try {
            _handshake_http_connect(*peer.client, c.host, 21, c.user, c.password);
            FAIL() << "no error for " << c.field;
        } catch (const SecurityError& error) {
            EXPECT_EQ(error.message(), "Caractère de contrôle interdit (CR/LF/NUL) détecté dans " + c.field);
        }
        EXPECT_EQ(peer.received(), "");
    }
}

}  // namespace
}  // namespace zuvex
