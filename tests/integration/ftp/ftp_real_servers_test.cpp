// FtpSession against real servers on loopback (testservers/vsftpd, proftpd, pureftpd).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/net_error.h"
#include "protocol/ftp/ftp_test_support.h"
#include "security/errors.h"
#include "sessions/ftp/ftp_session.h"
#include "sessions/session_errors.h"

namespace zuvex {
namespace {

using namespace ftptest;

// One row of the test matrix: how to reach a server and what the session must report once
// connected. `secure` is stated apart from the site because the site's protocol doesn't settle it:
// "ftp" with "auto" is expected to end up encrypted.
struct Server {
    std::string name;
    Site site;
    bool secure;
    std::string tls_version;  // "" when clear
    // Pure-FTPd truncates the file at the REST offset of a STOR; the engine learns this by its
    // sparse-upload probe. It also issues no TLS sessions to resume (and does not require it).
    bool pure_ftpd = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the name when a case fails,
// instead of a dump of the struct's bytes.
void PrintTo(const Server& server, std::ostream* out) { *out << server.name; }

// The names become test-name suffixes, so they must be unique and hold only letters, digits and
// underscores.
std::vector<Server> servers() {
    // Takes the site by value, so switching off passive mode changes a copy.
    auto active = [](Site s) {
        s.passive = false;
        return s;
    };
    return {
        {"vsftpd_clear", site_for(2121), false, ""},
        {"vsftpd_clear_active", active(site_for(2121)), false, ""},
        {"vsftpd_explicit", site_for(2122, "ftps_explicit"), true, "TLSv1.3"},
        {"vsftpd_explicit_active", active(site_for(2122, "ftps_explicit")), true, "TLSv1.3"},
        {"vsftpd_explicit_tls12", site_for(2125, "ftp", "require"), true, "TLSv1.2"},
        {"vsftpd_implicit", site_for(9990, "ftps_implicit"), true, "TLSv1.3"},
        {"proftpd_auto", site_for(2131, "ftp", "auto"), true, "TLSv1.3"},
        {"proftpd_clear", site_for(2131), false, ""},
        {"proftpd_explicit_tls12", site_for(2132, "ftps_explicit"), true, "TLSv1.2"},
        {"proftpd_implicit", site_for(9991, "ftps_implicit"), true, "TLSv1.3"},
        {"pureftpd_clear", site_for(2141), false, "", true},
        {"pureftpd_explicit", site_for(2141, "ftps_explicit"), true, "TLSv1.3", true},
    };
}

// Adds nothing to the parameter: the tests build their own sessions, so no connection is carried
// from one to the next.
class RealServer : public ::testing::TestWithParam<Server> {};

// Takes one file from creation to deletion. The steps depend on their order: later ones read,
// patch, rename or remove what earlier ones left on the server.
TEST_P(RealServer, FileLifeCycle) {
    const Server& server = GetParam();
    LogCapture log;
    MemoryTrustStore trust;
    FtpSession session(server.site, tuning(), log.fn(), &trust);
    session.connect();
    EXPECT_EQ(session.secure, server.secure);
    EXPECT_TRUE(log.has("status", server.secure ? "Connecté (chiffré TLS)" : "Connecté (non chiffré)")) << log.dump();
    if (server.secure) {
        const std::vector<std::string> statuses = log.of("status");
        // For a TLS 1.3 server this is "Connexion TLS établie (TLSv1.3, ". Only the start of the
        // message is compared, so what follows the version may vary.
        const std::string prefix = "Connexion TLS établie (" + server.tls_version + ", ";
        EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }))
            << log.dump();
        EXPECT_TRUE(trust.trusted_fingerprint("tls:127.0.0.1:" + std::to_string(server.site.port)).has_value());
    }

    // Working in a directory of its own lets the test expect exactly one entry in the listing
    // below.
    const std::string dir = RemoteSession::join(session.home, unique_name("it"));
    session.mkdir(dir);
    // The accents and spaces go through the path of each file command, and the listing must give
    // the same name back.
    const std::string file = dir + "/données à trier.bin";
    // 1,048,577 bytes: one more than 1 MiB, so the last chunk is a partial one for any
    // power-of-two buffer.
    const std::string data = pattern_bytes((1 << 20) + 1, 21);
    upload(session, file, data);
    EXPECT_EQ(session.size(file), static_cast<std::int64_t>(data.size()));
    EXPECT_TRUE(same_bytes(download(session, file), data));
    // Starts one byte past 64 KiB and must return the remaining 983,040 bytes.
    EXPECT_TRUE(same_bytes(download(session, file, {.offset = 65537, .end = std::nullopt}), data.substr(65537)));

    // A resumed or segmented upload patches the file at an offset without truncating it.
    const std::string patch = pattern_bytes(70000, 22);
    upload(session, file, patch, {.offset = 100000, .truncate = false});
    std::string expected = data;
    // The patch covers bytes 100000 to 169999. Elsewhere than on Pure-FTPd, the original bytes
    // before and after it must survive.
    expected.replace(100000, patch.size(), patch);
    // On Pure-FTPd the file ends with the patch, at 170,000 bytes.
    if (server.pure_ftpd) expected.resize(100000 + patch.size());
    EXPECT_TRUE(same_bytes(download(session, file), expected));

    std::vector<RemoteEntry> entries = session.listdir(dir);
    ASSERT_EQ(entries.size(), 1u) << log.dump();
    EXPECT_EQ(entries[0].name, "données à trier.bin");
    // Compared with `expected`, not `data`, because the patched file is shorter on Pure-FTPd.
    EXPECT_EQ(entries[0].size, static_cast<std::int64_t>(expected.size()));
    EXPECT_FALSE(entries[0].is_dir);
    EXPECT_TRUE(entries[0].mtime.has_value());

    session.rename(file, dir + "/b.bin");
    // A missing file gives no size rather than an exception, which shows here that the old name is
    // gone.
    EXPECT_EQ(session.size(file), std::nullopt);
    EXPECT_TRUE(session.mtime(dir + "/b.bin").has_value());
    session.delete_file(dir + "/b.bin");
    // The listing must be empty before rmdir(), since an FTP server normally refuses to remove a
    // directory that still has entries.
    EXPECT_TRUE(session.listdir(dir).empty());
    session.rmdir(dir);
    EXPECT_FALSE(session.broken);
    // Only the TLS client has these counters, so the cast gives null for another client type. No
    // full handshake and at least one resumption mean the data connections reused a TLS session.
    if (auto* ftps = dynamic_cast<ZuvexFTPS*>(session.client()); ftps != nullptr && server.secure && !server.pure_ftpd) {
        EXPECT_EQ(ftps->data_full_handshakes, 0u);
        EXPECT_GT(ftps->data_resumed, 0u);
    }
    session.close();
    // Checked after close(), so that whatever closing logs is covered too.
    EXPECT_FALSE(log.any_contains("tpass"));
}

// Segments of one file on one connection: each read stops early; the connection is
// resynchronised and serves the next one (TLS sessions still resume afterwards).
TEST_P(RealServer, SegmentsClosedEarlyReuseTheConnection) {
    const Server& server = GetParam();
    LogCapture log;
    auto session = std::make_unique<FtpSession>(server.site, tuning(), log.fn());
    session->connect();
    const std::string dir = RemoteSession::join(session->home, unique_name("seg"));
    session->mkdir(dir);
    const std::string data = pattern_bytes(12 << 20, 31);
    upload(*session, dir + "/big.bin", data);
    const std::int64_t segment = 1 << 20;
    // The starts are 0, 3, 6 and 9 MiB, with 1 MiB read from each. The 2 MiB gaps keep a segment
    // from continuing the previous one, and the last one stops at 10 MiB, well before the end of
    // the file.
    for (std::int64_t start = 0; start < static_cast<std::int64_t>(data.size()); start += 3 * segment) {
        std::unique_ptr<ReadStream> in = session->open_read(dir + "/big.bin", {.offset = start, .end = start + segment});
        std::string got;
        std::vector<char> buffer(65536);
        // A read may return less than the buffer holds, so the loop gathers until the segment is
        // complete. A zero here would mean the data ended too early.
        while (static_cast<std::int64_t>(got.size()) < segment) {
            const std::size_t n = in->readinto(buffer);
            ASSERT_GT(n, 0u);
            got.append(buffer.data(), n);
        }
        in->close();
        // Cutting `got` at the segment length makes the comparison hold whether or not the stream
        // hands out bytes past `end`.
        EXPECT_TRUE(same_bytes(got.substr(0, segment), data.substr(start, segment)));
        ASSERT_FALSE(session->broken) << log.dump();
    }
    // A read of the last five bytes, from offset 12,582,907, runs to its natural end on the
    // connection that served the interrupted segments.
    EXPECT_TRUE(same_bytes(download(*session, dir + "/big.bin", {.offset = static_cast<std::int64_t>(data.size()) - 5, .end = std::nullopt}),
              data.substr(data.size() - 5)));
    // Stopping exactly at the end counts as the natural end.
    {
        std::unique_ptr<ReadStream> in = session->open_read(dir + "/big.bin", {.offset = static_cast<std::int64_t>(data.size()) - 3, .end = std::nullopt});
        // Room for exactly the bytes that remain: the loop stops once it is full, without a
        // further read that would report the end of the data.
        char tail[3];
        std::size_t got = 0;
        while (got < 3) got += in->readinto(std::span<char>(tail + got, 3 - got));
        // No read has returned zero yet, so close() is called before the caller has seen the end,
        // although the data is complete.
        in->close();
        EXPECT_FALSE(session->broken) << log.dump();
    }
    // An abandoned upload leaves the connection usable too.
    {
        std::unique_ptr<WriteStream> out = session->open_write(dir + "/partial.bin");
        out->write(std::span<const char>(data.data(), 300000));
        out->abort();
    }
    ASSERT_FALSE(session->broken) << log.dump();
    session->delete_file(dir + "/big.bin");
    // The aborted upload leaves its file on the server, and it has to go before rmdir().
    session->delete_file(dir + "/partial.bin");
    session->rmdir(dir);
    // Closing transfers early must not cost the TLS session: the data connections opened after
    // those closes have to resume as well.
    if (auto* ftps = dynamic_cast<ZuvexFTPS*>(session->client()); ftps != nullptr && server.secure && !server.pure_ftpd) {
        EXPECT_EQ(ftps->data_full_handshakes, 0u);
    }
}

// Two tests over twelve servers, named like Ftp/RealServer.FileLifeCycle/vsftpd_clear.
INSTANTIATE_TEST_SUITE_P(Ftp, RealServer, ::testing::ValuesIn(servers()),
                         [](const ::testing::TestParamInfo<Server>& info) { return info.param.name; });

// Runs `action` and returns the text of the E, or type derived from E, that it throws. Another
// exception type passes through to GoogleTest and fails the test. When nothing is thrown, the
// failure is recorded without stopping, and the empty result then fails the caller's comparison
// too.
template <typename E>
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected exception not raised";
    return "";
}

TEST(FtpErrors, WrongPasswordIsPermissionDenied) {
    Site site = site_for(2121);
    site.password = "wrong-password";
    LogCapture log;
    FtpSession session(site, tuning(), log.fn());
    try {
        session.connect();
        FAIL() << "connected with a wrong password";
    } catch (const PermissionDeniedError& e) {
        // The server's reply is the whole message, code included.
        EXPECT_EQ(std::string(e.what()), "530 Login incorrect.");
        EXPECT_TRUE(is_permanent(e));
        // The same object must also be an FtpPermanentError, so callers can catch the failure by
        // its meaning or as a protocol error.
        EXPECT_NE(dynamic_cast<const FtpPermanentError*>(&e), nullptr);
    }
    EXPECT_FALSE(log.any_contains("wrong-password")) << log.dump();
}

TEST(FtpErrors, RefusedConnectionIsRetryable) {
    FtpSession session(site_for(2199), tuning());
    try {
        session.connect();
        FAIL();
    } catch (const std::system_error& e) {
        // Comparing with std::errc goes through the portable error condition, so the code may come
        // from the system category.
        EXPECT_EQ(e.code(), std::errc::connection_refused) << e.what();
        EXPECT_FALSE(is_permanent(e));
    }
}

// Port 2121 answers in other tests, so the space in the host name is the only thing wrong with
// this site.
TEST(FtpErrors, BadHostIsRefusedBeforeAnyConnection) {
    Site site = site_for(2121);
    site.host = "bad host";
    FtpSession session(site, tuning());
    EXPECT_THROW(session.connect(), SecurityError);
}

TEST(FtpErrors, SilentServerTimesOut) {
    // dante waits for a SOCKS greeting: as an FTP server it never says anything.
    FtpSession session(site_for(1080), tuning(2));
    try {
        session.connect();
        FAIL();
    } catch (const std::system_error& e) {
        // The TCP connection itself succeeds, so the error comes from waiting for the greeting. It
        // has the same exception type as a refused connection, with a different code.
        EXPECT_EQ(e.code(), std::errc::timed_out) << e.what();
    }
}

TEST(FtpErrors, TlsRefusedByAServerWithoutTls) {
    LogCapture log;
    FtpSession session(site_for(2124, "ftps_explicit"), tuning(), log.fn());
    // The text after the colon is the server's own reply to AUTH.
    EXPECT_EQ(message_of<ZuvexError>([&] { session.connect(); }),
              "Le serveur refuse FTPS explicite : 530 Please login with USER and PASS.");
    const std::vector<std::string> verbs = log.verbs();
    // Without TLS the login must stop: falling back to a clear connection would send the
    // credentials unencrypted.
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "USER"), 0);
}

TEST(FtpErrors, PerAddressCapIsTooManyConnections) {
    FtpSession first(site_for(2123), tuning());
    FtpSession second(site_for(2123), tuning());
    // Both sessions stay in scope to the end of the test and hold the two places the server grants
    // to one address, so the third is refused.
    first.connect();
    second.connect();
    FtpSession third(site_for(2123), tuning());
    EXPECT_EQ(message_of<TooManyConnections>([&] { third.connect(); }),
              "421 There are too many connections from your internet address.");
}

// With implicit TLS the client starts the handshake at once, and the plain-text greeting of this
// server is not a TLS record.
TEST(FtpErrors, ImplicitTlsAgainstAClearServer) {
    LogCapture log;
    FtpSession session(site_for(2121, "ftps_implicit"), tuning(), log.fn());
    const std::string message = message_of<TlsVerificationError>([&] { session.connect(); });
    EXPECT_EQ(message.rfind("Échec de vérification TLS sur 127.0.0.1:2121 : ", 0), 0u) << message;
    // No command may have been logged, USER and PASS included.
    EXPECT_TRUE(log.of("command").empty()) << log.dump();
}

TEST(FtpListing, NamesNotValidInTheEncodingAreSkippedAndTheRestListed) {
    // vsftpd sends file names as the bytes on disk.
    const std::string dir = unique_name("latin");
    const std::filesystem::path local = run_dir() / "ftproot" / "vsftpd" / dir;
    std::filesystem::create_directories(local);
    // Written straight to the server's directory, because a UTF-8 session cannot produce this
    // name. In UTF-8 the byte E9 opens a three-byte sequence, and the "." after it is no
    // continuation byte, so the name is invalid.
    std::ofstream(local / "caf\xe9.txt") << "x";  // a Latin-1 name
    std::ofstream(local / "plain.txt") << "yy";
    LogCapture log;
    FtpSession session(site_for(2121), tuning(), log.fn());
    session.connect();
    const std::vector<RemoteEntry> listed = session.listdir("/" + dir);
    ASSERT_EQ(listed.size(), 1u) << log.dump();
    EXPECT_EQ(listed[0].name, "plain.txt");
    const std::vector<std::string> errors = log.of("error");
    ASSERT_EQ(errors.size(), 1u) << log.dump();
    // The error names the skipped file with its bad byte escaped, so the user can tell which one
    // is missing from the listing.
    EXPECT_NE(errors[0].find("caf\\xE9.txt"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("n'est pas un texte valide en utf-8. Si ce serveur écrit ses noms dans un autre encodage, "
                             "changez l'encodage du site."),
              std::string::npos)
        << errors[0];
    session.noop();  // the listing's final reply was consumed
    EXPECT_FALSE(session.broken) << log.dump();
    Site latin = site_for(2121);
    // In Latin-1 the byte E9 is "é", which the session must hand back as the UTF-8 bytes C3 A9.
    latin.encoding = "latin-1";
    FtpSession latin_session(latin, tuning());
    latin_session.connect();
    std::vector<std::string> names;
    for (const RemoteEntry& entry : latin_session.listdir("/" + dir)) names.push_back(entry.name);
    // The server's listing order is not part of the test.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"caf\xc3\xa9.txt", "plain.txt"}));
    // The reverse conversion: the UTF-8 name has to go out as the byte E9 for the server to find
    // the file, whose single "x" gives the size 1.
    EXPECT_EQ(latin_session.size("/" + dir + "/caf\xc3\xa9.txt"), 1);
    std::filesystem::remove_all(local);
}

TEST(FtpPassive, ServerBehindNatIsReachedAtItsOwnAddress) {
    // vsftpd with pasv_address=10.0.0.5: its PASV replies name an address it does not have.
    const std::filesystem::path local = run_dir() / "ftproot" / "vsftpd" / unique_name("nat");
    std::filesystem::create_directories(local);
    const std::string data = pattern_bytes(300000, 31);
    // The temporary stream is destroyed at the end of the statement, so the data is flushed before
    // the server reads the file.
    std::ofstream(local / "f.bin", std::ios::binary) << data;
    const std::string remote = "/" + local.filename().string() + "/f.bin";
    for (const bool epsv : {true, false}) {
        SCOPED_TRACE(epsv ? "EPSV" : "PASV");
        LogCapture log;
        FtpSession session(site_for(2127), tuning(), log.fn());
        session.connect();
        // vsftpd announces EPSV: it is used over IPv4 too, and its reply names no address.
        EXPECT_TRUE(session.client()->prefer_epsv);
        // Must come after connect(), which sets the preference from what the server announces.
        session.client()->prefer_epsv = epsv;
        EXPECT_TRUE(same_bytes(download(session, remote), data));
        EXPECT_EQ(session.listdir("/" + local.filename().string()).size(), 1u);
        const std::vector<std::string> verbs = log.verbs();
        // Two data connections are opened, one for the download and one for the listing, and both
        // must use the chosen command.
        EXPECT_EQ(std::count(verbs.begin(), verbs.end(), epsv ? "EPSV" : "PASV"), 2) << log.dump();
        EXPECT_EQ(std::count(verbs.begin(), verbs.end(), epsv ? "PASV" : "EPSV"), 0) << log.dump();
        const std::string said =
            "Adresse 10.0.0.5 du mode passif remplacée par celle du serveur, 127.0.0.1 (serveur derrière un NAT ?)";
        const std::vector<std::string> status = log.of("status");
        // In the PASV round the address is replaced for both data connections, yet the message
        // must appear only once. EPSV has no address to replace.
        EXPECT_EQ(std::count(status.begin(), status.end(), said), epsv ? 0 : 1) << log.dump();
    }
    std::filesystem::remove_all(local);
}

TEST(FtpErrors, CapsWordedAsServersWordThemAreTooManyConnections) {
    // Stock messages: ProFTPD greets the connection beyond MaxClientsPerHost and refuses it after
    // PASS; Pure-FTPd refuses a user's session beyond its per-user limit (-y) after USER.
    const std::pair<int, std::string> cases[] = {
        {2133, "530 Sorry, the maximum number of clients (2) from your host are already connected."},
        {2142, "421 I can't accept more than 2 connections as the same user"},
    };
    for (const auto& [port, refusal] : cases) {
        FtpSession first(site_for(port), tuning());
        FtpSession second(site_for(port), tuning());
        first.connect();
        second.connect();
        FtpSession third(site_for(port), tuning());
        // ProFTPD's refusal carries code 530, as a wrong password does, so the wording has to tell
        // a full server from a failed login.
        const std::string message = message_of<TooManyConnections>([&] { third.connect(); });
        // Only the first line is compared. Without a line break find() returns npos, and substr()
        // keeps the whole message.
        EXPECT_EQ(message.substr(0, message.find('\n')), refusal) << port;
    }
}

// Records a certificate on first contact, accepts it silently on the second, then meets a
// different one under the same pin. The store outlives the three sessions, which is what carries
// the pin between them.
TEST(FtpTrust, ChangedCertificateIsRefusedBeforeUser) {
    MemoryTrustStore trust;
    LogCapture log;
    {
        FtpSession first(site_for(2122, "ftps_explicit"), tuning(), log.fn(), &trust);
        first.connect();
    }
    const std::optional<std::string> pinned = trust.trusted_fingerprint("tls:127.0.0.1:2122");
    ASSERT_TRUE(pinned.has_value());
    EXPECT_TRUE(log.has("status", "Nouvelle empreinte tls enregistrée (TOFU) : " + *pinned)) << log.dump();
    // Cleared so that the check for "TOFU" below sees only the second connection.
    log.clear();
    {
        FtpSession again(site_for(2122, "ftps_explicit"), tuning(), log.fn(), &trust);
        again.connect();
        EXPECT_FALSE(log.any_contains("TOFU"));
    }
    // Port 2126 serves the second certificate: pretend it was known with the first one.
    trust.trust_fingerprint("tls:127.0.0.1:2126", *pinned);
    log.clear();
    FtpSession changed(site_for(2126, "ftps_explicit"), tuning(), log.fn(), &trust);
    try {
        changed.connect();
        FAIL() << "a changed certificate was accepted";
    } catch (const CertificateMismatch& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("ALERTE SÉCURITÉ : l'empreinte tls du serveur a changé !\nConnue : " + *pinned + "\nReçue : ", 0), 0u)
            << message;
        EXPECT_NE(message.find("\nConnexion refusée (possible attaque MITM)."), std::string::npos);
        EXPECT_TRUE(is_permanent(e));
    }
    const std::vector<std::string> verbs = log.verbs();
    // AUTH is the only command sent: the certificate is checked after the handshake and before
    // USER, so a changed server never receives the login.
    EXPECT_EQ(verbs, (std::vector<std::string>{"AUTH"})) << log.dump();
    // The refusal must leave the old pin in place. Storing the new fingerprint would make the next
    // connection succeed.
    EXPECT_EQ(trust.trusted_fingerprint("tls:127.0.0.1:2126"), pinned);
}

// A proxy paired with a target site. An empty user and password stand for a proxy used without
// credentials.
struct ProxyCase {
    std::string name;
    std::string type;
    int port;
    std::string user, password;
    Site site;
};

void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class ThroughProxy : public ::testing::TestWithParam<ProxyCase> {};

// The proxy is set in the tuning, not in the site, so the same sites serve with and without one.
TEST_P(ThroughProxy, ListAndRoundTrip) {
    const ProxyCase& c = GetParam();
    NetTuning t = tuning();
    t.proxy_type = c.type;
    t.proxy_host = "127.0.0.1";
    t.proxy_port = c.port;
    t.proxy_user = c.user;
    t.proxy_password = c.password;
    LogCapture log;
    FtpSession session(c.site, t, log.fn());
    session.connect();
    const std::string dir = RemoteSession::join(session.home, unique_name("px"));
    session.mkdir(dir);
    const std::string data = pattern_bytes(300000, 41);
    upload(session, dir + "/p.bin", data);
    // A download from offset 7 checks that a restart position still works through the proxy.
    EXPECT_TRUE(same_bytes(download(session, dir + "/p.bin", {.offset = 7, .end = std::nullopt}), data.substr(7)));
    ASSERT_EQ(session.listdir(dir).size(), 1u);
    session.delete_file(dir + "/p.bin");
    session.rmdir(dir);
    // "tpass" is the proxy password in the socks5auth cases, so this covers the proxy login as
    // well.
    EXPECT_FALSE(log.any_contains("tpass")) << log.dump();
}

// Crosses three sites with four proxy setups into twelve cases, named like "socks5auth_clear".
std::vector<ProxyCase> proxy_cases() {
    std::vector<ProxyCase> out;
    const std::pair<std::string, Site> sites[] = {{"clear", site_for(2121)}, {"explicit", site_for(2122, "ftps_explicit")},
                                                  {"proftpd", site_for(2131, "ftp", "require")}};
    for (const auto& [label, site] : sites) {
        out.push_back({"socks5_" + label, "socks5", 1080, "", "", site});
        // The type is in capitals here, and the session must accept it just like "socks5".
        out.push_back({"socks5auth_" + label, "SOCKS5", 1081, "tuser", "tpass", site});
        out.push_back({"socks5h_" + label, "socks5h", 1080, "", "", site});
        out.push_back({"http_" + label, "http", 8888, "", "", site});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Ftp, ThroughProxy, ::testing::ValuesIn(proxy_cases()),
                         [](const ::testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

TEST(FtpProxyErrors, ProxyRefusingCredentials) {
    NetTuning t = tuning();
    t.proxy_type = "socks5";
    t.proxy_host = "127.0.0.1";
    t.proxy_port = 1081;
    t.proxy_user = "tuser";
    // Port and user are those of the working socks5auth cases, so the password alone causes the
    // refusal.
    t.proxy_password = "not-the-password";
    LogCapture log;
    FtpSession session(site_for(2121), t, log.fn());
    try {
        session.connect();
        FAIL();
    } catch (const ProxyAuthError& e) {
        // Permanent, because trying again with the same credentials would fail the same way.
        EXPECT_TRUE(is_permanent(e));
    }
    EXPECT_FALSE(log.any_contains("not-the-password"));
}

}  // namespace
}  // namespace zuvex
