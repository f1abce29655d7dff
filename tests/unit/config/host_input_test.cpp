/*
 * Checks how a typed host text is split into host, port, protocol, user, password and remote
 * folder, and which texts are refused. One parameterised test runs parse_host_input over a table
 * of cases and compares six fields. The guard tests expect a SecurityError with an exact French
 * message for CR, LF, NUL and for ports outside 1 to 65535. The port test also passes the same
 * texts to split_saved_host, which must return a port where parse_host_input throws. The tests
 * share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "config/host_input.h"
#include "security/errors.h"

namespace zuvex {
namespace {

// The table fills these fields by position. Swapping the two leading strings would still compile,
// so keep the order when adding a field. As raw is a C string, a text holding a NUL cannot be
// written here; the guard test below covers that case.
struct HostCase {
    const char* raw;
    const char* default_protocol;
    int default_port;
    HostInput expected;
};

// googletest prints the parameter through this operator when a case fails; without it the struct
// would show as raw bytes. The quotes make blanks at either end visible.
std::ostream& operator<<(std::ostream& out, const HostCase& c) {
    return out << "'" << c.raw << "'";
}

class ParseHostInput : public ::testing::TestWithParam<HostCase> {};

// The credentials end at the last '@' and the user at the first ':', so "a@b@h" has user "a@b" and
// "u:p:q@h" has password "p:q". In the folder, leading slashes shrink to one, trailing ones go and
// inner ones stay: "//a//b/" becomes "/a//b". The password is not percent-decoded.
TEST_P(ParseHostInput, SplitsTheTypedText) {
    const HostCase& c = GetParam();
    const HostInput got = parse_host_input(c.raw, c.default_protocol, c.default_port);
    // EXPECT rather than ASSERT lets one run report each field that differs.
    EXPECT_EQ(got.host, c.expected.host);
    EXPECT_EQ(got.port, c.expected.port);
    EXPECT_EQ(got.protocol, c.expected.protocol);
    EXPECT_EQ(got.user, c.expected.user);
    EXPECT_EQ(got.password, c.expected.password);
    EXPECT_EQ(got.remote_dir, c.expected.remote_dir);
}

// {host, port, protocol, user, password, remote_dir}
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHostInput,
    ::testing::Values(
        HostCase{"", "ftp", 0, {"", 0, "ftp", "", "", ""}},
        HostCase{"   \t ", "sftp", 22, {"", 22, "sftp", "", "", ""}},
        HostCase{"example.org", "ftp", 0, {"example.org", 0, "ftp", "", "", ""}},
        HostCase{"  example.org  ", "ftp", 0, {"example.org", 0, "ftp", "", "", ""}},
        HostCase{"ftpes://files.example:2121/pub/", "ftp", 0, {"files.example", 2121, "ftps_explicit", "", "", "/pub"}},
        HostCase{"ftps://files.example", "ftp", 0, {"files.example", 0, "ftps_implicit", "", "", ""}},
        HostCase{"FTPS://files.example", "ftp", 0, {"files.example", 0, "ftps_implicit", "", "", ""}},
        HostCase{" SFTP ://h", "ftp", 0, {"h", 0, "sftp", "", "", ""}},
        HostCase{"gopher://h", "webdav", 80, {"h", 80, "webdav", "", "", ""}},
        HostCase{"ssh://h", "ftp", 0, {"h", 0, "sftp", "", "", ""}},
        HostCase{"davs://h", "ftp", 0, {"h", 0, "webdavs", "", "", ""}},
        HostCase{"https://h", "ftp", 0, {"h", 0, "webdavs", "", "", ""}},
        HostCase{"http://h", "ftp", 0, {"h", 0, "webdav", "", "", ""}},
        HostCase{"cifs://nas/share", "ftp", 0, {"nas", 0, "smb", "", "", "/share"}},
        HostCase{"azblob://acct", "ftp", 0, {"acct", 0, "azure", "", "", ""}},
        HostCase{"s3://bucket.host", "ftp", 0, {"bucket.host", 0, "s3", "", "", ""}},
        HostCase{"ftp://h/", "ftp", 0, {"h", 0, "ftp", "", "", ""}},
        HostCase{"ftp://h///", "ftp", 0, {"h", 0, "ftp", "", "", ""}},
        HostCase{"ftp://h//a//b/", "ftp", 0, {"h", 0, "ftp", "", "", "/a//b"}},
        HostCase{"h/a/b", "ftp", 0, {"h", 0, "ftp", "", "", "/a/b"}},
        HostCase{"u:p:q@h", "ftp", 0, {"h", 0, "ftp", "u", "p:q", ""}},
        HostCase{"a@b@h", "ftp", 0, {"h", 0, "ftp", "a@b", "", ""}},
        HostCase{"bob@h:2222", "sftp", 0, {"h", 2222, "sftp", "bob", "", ""}},
        HostCase{"bob:@h", "ftp", 0, {"h", 0, "ftp", "bob", "", ""}},
        HostCase{"@h", "ftp", 0, {"h", 0, "ftp", "", "", ""}},
        // A '/' inside the password ends the host part.
        HostCase{"u:pa/ss@h", "ftp", 0, {"u:pa", 0, "ftp", "", "", "/ss@h"}},
        HostCase{"[::1]:2121", "ftp", 0, {"::1", 2121, "ftp", "", "", ""}},
        HostCase{"[::1]", "ftp", 21, {"::1", 21, "ftp", "", "", ""}},
        HostCase{"[::1]:", "ftp", 0, {"::1", 0, "ftp", "", "", ""}},
        HostCase{"[::1]:abc", "ftp", 7, {"::1", 7, "ftp", "", "", ""}},
        HostCase{"[::1]x:25", "ftp", 0, {"::1", 0, "ftp", "", "", ""}},
        HostCase{"[fe80::1", "ftp", 0, {"[fe80:", 1, "ftp", "", "", ""}},
        HostCase{"2001:db8::1", "ftp", 0, {"2001:db8:", 1, "ftp", "", "", ""}},
        HostCase{"host:ftp", "ftp", 0, {"host:ftp", 0, "ftp", "", "", ""}},
        HostCase{"host:", "ftp", 5, {"host:", 5, "ftp", "", "", ""}},
        HostCase{"h:0021", "ftp", 0, {"h", 21, "ftp", "", "", ""}},
        HostCase{"h:65535", "ftp", 0, {"h", 65535, "ftp", "", "", ""}},
        HostCase{"h:1", "ftp", 22, {"h", 1, "ftp", "", "", ""}},
        HostCase{"h:+21", "ftp", 0, {"h:+21", 0, "ftp", "", "", ""}},
        HostCase{"sftp://bob:s3cr%40t@[2001:db8::5]:2222//home//bob//", "ftp", 0,
                 {"2001:db8::5", 2222, "sftp", "bob", "s3cr%40t", "/home//bob"}},
        HostCase{"ftp:// spaced.host :21", "ftp", 0, {"spaced.host", 21, "ftp", "", "", ""}},
        HostCase{"serveur-é.fr", "ftp", 0, {"serveur-é.fr", 0, "ftp", "", "", ""}},
        HostCase{"\u00a0ftp.example.org\u3000\u2009", "ftp", 0, {"ftp.example.org", 0, "ftp", "", "", ""}},
        HostCase{"h\u00a0:21", "ftp", 0, {"h", 21, "ftp", "", "", ""}},
        HostCase{"\x1fh\x1c", "ftp", 0, {"h", 0, "ftp", "", "", ""}},
        HostCase{"://h", "scp", 0, {"h", 0, "scp", "", "", ""}}));

TEST(ParseHostInputGuard, RejectsControlCharactersWithTheirMessage) {
    // The explicit length 3 keeps the NUL inside the string; without it the text would end at "h"
    // and be a valid host. The last case puts CR and LF in the password, so the check is not
    // limited to the host part, although the message names host.
    for (std::string raw : {std::string("h\r"), std::string("h\nUSER x"), std::string("h\0x", 3),
                            std::string("ftp://u:p\r\n@h")}) {
        // The message itself is under test, so the exception is caught by hand; EXPECT_THROW would
        // check the type alone.
        try {
            (void)parse_host_input(raw);
            ADD_FAILURE() << "accepted " << raw;
        } catch (const SecurityError& error) {
            EXPECT_STREQ(error.what(), "Caractère de contrôle interdit (CR/LF/NUL) détecté dans host");
        }
    }
}

// A port cut to 16 bits reaches another service: 65557 would be port 21, with the credentials.
TEST(ParseHostInputGuard, RefusesPortsOutside1To65535) {
    // Typed text, the port the message names (as typed), the port a saved host keeps.
    const struct {
        const char* raw;
        // Leading zeros are kept, so "000" is shown as typed and not as 0. A very long number is
        // cut and ends with an ellipsis.
        const char* shown;
        // A number too large for an int is held at 2147483647 instead of wrapping round.
        int saved;
    } cases[] = {
        {"h:65557", "65557", 65557},
        {"h:65536", "65536", 65536},
        {"h:0", "0", 0},
        {"h:000", "000", 0},
        {"[::1]:70000", "70000", 70000},
        {"sftp://bob:pw@h:99999/home", "99999", 99999},
        {"h:99999999999999", "99999999999999", 2147483647},
        {"h:99999999999999999999999", "99999999999999999999…", 2147483647},
    };
    // The default port 21 passed below must not replace a bad one: digits out of range throw. Text
    // that is not all digits is no port at all, as with "h:+21" in the table above, where it stays
    // in the host.
    for (const auto& c : cases) {
        try {
            (void)parse_host_input(c.raw, "ftp", 21);
            ADD_FAILURE() << "accepted " << c.raw;
        } catch (const SecurityError& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("Port du serveur invalide : ") + c.shown + " (doit être compris entre 1 et 65535)");
        }
        // A host field saved long ago keeps its port as written: connecting refuses it then.
        EXPECT_EQ(split_saved_host(c.raw, "ftp", 21).port, c.saved) << c.raw;
    }
}

// The tab is trimmed as a blank, while \x01 is neither trimmed nor refused and stays in the host.
// Both calls also rely on the default protocol and port arguments.
TEST(ParseHostInputGuard, OtherControlCharactersAreNotRejected) {
    EXPECT_EQ(parse_host_input("\th\t").host, "h");
    EXPECT_EQ(parse_host_input("h\x01").host, "h\x01");
}

}  // namespace
}  // namespace zuvex
