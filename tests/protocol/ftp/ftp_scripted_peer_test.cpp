// The FTP session against the scripted pyftpdlib peer (testservers/pyftpd): behaviours that real
// servers will not show on demand. The captured log is the transcript of what the client sent.
#include <gtest/gtest.h>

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

// Each constant is the port of one peer with its own scripted behaviour. The fallback test further
// down also expects 2152 spelled out in a log line, so a change of that number must be made in
// both places.
constexpr int ECHOES_PASSWORD = 2150, PLAIN = 2151, TLS_BREAKS = 2152, GREETING_421 = 2153, PASV_ELSEWHERE = 2154,
              PASV_ZERO = 2155, SPLIT = 2156, TLS = 2157, TLS_NO_PROT = 2158, QUIRKY = 2159, OUT_OF_STEP = 2170;

// Must be the very folder the peer serves, because the tests write here on disk and then read the
// same files over FTP.
std::filesystem::path peer_root() { return run_dir() / "ftproot" / "pyftpd"; }

// A file placed straight into the peer's root.
std::string put_file(const std::string& name, const std::string& data) {
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the session asks for it.
    std::ofstream(peer_root() / name, std::ios::binary) << data;
    return "/" + name;
}

// Only E and types derived from it are caught; another exception leaves the helper and fails the
// test. If nothing is thrown, the failure is recorded and the empty result lets the test run on.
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

TEST(FtpScriptedPeer, CommandWithLineFeedNeverReachesTheServer) {
    LogCapture log;
    FtpSession session(site_for(PLAIN), tuning(), log.fn());
    session.connect();
    // Drops the log-in commands, so that the check for an empty command list below concerns only
    // the refused calls.
    log.clear();
    EXPECT_EQ(message_of<SecurityError>([&] { session.client()->putcmd("NOOP\r\nDELE x"); }),
              "Caractère de contrôle interdit (CR/LF/NUL) détecté dans FTP command");
    EXPECT_EQ(message_of<SecurityError>([&] { (void)session.client()->ntransfercmd("RETR a\nb"); }),
              "Caractère de contrôle interdit (CR/LF/NUL) détecté dans FTP transfer command");
    EXPECT_EQ(message_of<SecurityError>([&] { session.delete_file("a\rb"); }),
              "Caractère de contrôle interdit (CR/LF/NUL) détecté dans path");
    // The explicit length 3 keeps the NUL and the "c"; built from the literal alone, the string
    // would stop at "b". The source path is valid here, so the empty log also shows that both
    // paths are checked before the first half of the rename is sent.
    EXPECT_EQ(message_of<SecurityError>([&] { session.rename("a", std::string("b\0c", 3)); }),
              "Caractère de contrôle interdit (CR/LF/NUL) détecté dans dst");
    EXPECT_TRUE(log.of("command").empty()) << log.dump();
    // A command that had been sent by mistake would leave an unread reply, and this exchange would
    // then pick up the wrong one.
    session.noop();  // still in step
}

TEST(FtpScriptedPeer, PasswordCommandsAreMasked) {
    struct Case {
        bool anonymous;
        std::string user, password;
        std::string logged_user;
    };
    // The anonymous flag wins over a filled-in user name, so the second case must neither send
    // "tuser" nor reveal the stored password.
    const Case cases[] = {{false, "tuser", "tpass", "USER tuser"}, {true, "tuser", "tpass", "USER anonymous"},
                          {false, "", "", "USER anonymous"}};
    for (const Case& c : cases) {
        LogCapture log;
        Site site = site_for(PLAIN);
        site.anonymous = c.anonymous;
        site.user = c.user;
        site.password = c.password;
        FtpSession session(site, tuning(), log.fn());
        session.connect();
        EXPECT_TRUE(log.has("command", c.logged_user)) << log.dump();
        EXPECT_TRUE(log.has("command", "PASS ********")) << log.dump();
        EXPECT_FALSE(log.any_contains("anonuser@")) << log.dump();
        EXPECT_FALSE(log.any_contains("tpass")) << log.dump();
    }
    LogCapture log;
    FtpSession session(site_for(PLAIN), tuning(), log.fn());
    session.connect();
    // Masking covers other verbs with secret arguments, whatever their case: "adat" is logged as
    // typed with its argument hidden. Each reply is read before the next command to stay in step,
    // but its content does not matter here.
    session.client()->putcmd("ACCT secret-account");
    (void)session.client()->read_reply_unchecked();
    session.client()->putcmd("adat Zm9v");
    (void)session.client()->read_reply_unchecked();
    EXPECT_TRUE(log.has("command", "ACCT ********")) << log.dump();
    EXPECT_TRUE(log.has("command", "adat ********")) << log.dump();
}

// The error a server's words make is shown to the user (failed transfers, status line,
// dialogs): the session's secrets are masked in it as in the log.
TEST(FtpScriptedPeer, AReplyEchoingThePasswordNeverReachesTheError) {
    LogCapture log;
    Site site = site_for(ECHOES_PASSWORD);
    site.password = "s3cr3t-pw!";
    FtpSession session(site, tuning(), log.fn());
    // Only the password is replaced by asterisks. The user name and the rest of the server's
    // sentence stay readable, so the message still explains the failure.
    EXPECT_EQ(message_of<PermissionDeniedError>([&] { session.connect(); }),
              "530 Password '********' rejected for user tuser.");
    EXPECT_FALSE(log.any_contains("s3cr3t-pw!")) << log.dump();
}

// The refusal comes in place of the greeting, before any command is sent, and connect must already
// recognise it. The server's text is kept as the message.
TEST(FtpScriptedPeer, GreetingWith421IsTooManyConnections) {
    FtpSession session(site_for(GREETING_421), tuning());
    EXPECT_EQ(message_of<TooManyConnections>([&] { session.connect(); }),
              "421 Too many connections from the same IP address.");
}

TEST(FtpScriptedPeer, RepliesInSmallPacketsAndMultiLineGreeting) {
    LogCapture log;
    FtpSession session(site_for(SPLIT), tuning(), log.fn());
    session.connect();
    // The three greeting lines make one log entry joined by newlines. Three separate entries would
    // mean that the reader had taken an inner line for a reply.
    EXPECT_TRUE(log.has("response", "220-Bienvenue\n220-deuxième ligne\n220 prêt")) << log.dump();
    const std::string data = pattern_bytes(100000, 7);
    put_file("split.bin", data);
    EXPECT_TRUE(same_bytes(download(session, "/split.bin"), data));
    EXPECT_EQ(session.size("/split.bin"), 100000);
}

TEST(FtpScriptedPeer, PassiveReplyNamingAnotherAddressGoesToTheServer) {
    // pyftpdlib's masquerade_address, as behind NAT: the reply names 10.9.8.7.
    LogCapture log;
    FtpSession session(site_for(PASV_ELSEWHERE), tuning(), log.fn());
    session.connect();
    const std::string data = pattern_bytes(50000, 21);
    put_file("elsewhere.bin", data);
    EXPECT_TRUE(same_bytes(download(session, "/elsewhere.bin"), data));
    // A second transfer asks for a new passive address, and so meets the same substitution again.
    // Offset 7 skips the first 7 bytes, hence substr(7).
    EXPECT_TRUE(same_bytes(download(session, "/elsewhere.bin", {.offset = 7}), data.substr(7)));
    const std::string said = "Adresse 10.9.8.7 du mode passif remplacée par celle du serveur, 127.0.0.1 (serveur derrière un NAT ?)";
    const std::vector<std::string> status = log.of("status");
    // Both downloads needed the replacement, but the user is told once per session.
    EXPECT_EQ(std::count(status.begin(), status.end(), said), 1) << log.dump();
    EXPECT_FALSE(session.broken);
}

// An address of zeros cannot be dialled as a remote host, so the data connection must go to the
// address of the control connection. This reply has no parentheses either, which the parser has to
// accept.
TEST(FtpScriptedPeer, PassiveZeroAddressWithoutParenthesesMeansTheServer) {
    FtpSession session(site_for(PASV_ZERO), tuning());
    session.connect();
    const std::string data = pattern_bytes(70000, 3);
    put_file("zero.bin", data);
    EXPECT_TRUE(same_bytes(download(session, "/zero.bin"), data));
}

TEST(FtpScriptedPeer, ByteCountOf150Reply) {
    FtpSession session(site_for(PLAIN), tuning());
    session.connect();
    put_file("counted.bin", std::string(1234, 'c'));
    // ntransfercmd is called directly here, without the session's open_read, so the test sets the
    // binary type itself.
    session.client()->voidcmd("TYPE I");
    DataConnection data = session.client()->ntransfercmd("RETR /counted.bin", 34);
    // The peer announces what remains after the restart point: 1234 - 34 = 1200.
    EXPECT_EQ(data.size, 1200);
    // The data is never read. Closing the data connection comes first, then after_abort deals with
    // the replies still due on the control connection, which must leave the session usable.
    session.client()->_data_close(std::move(data.stream), false);
    session.after_abort();
    EXPECT_FALSE(session.broken);
}

TEST(FtpScriptedPeer, AuthRefusedWithOptionalTlsContinuesInClear) {
    LogCapture log;
    FtpSession session(site_for(PLAIN, "ftp", "auto"), tuning(), log.fn());
    session.connect();
    EXPECT_FALSE(session.secure);
    EXPECT_TRUE(log.has("error", "Le serveur ne supporte pas FTPS : bascule en FTP non chiffré.")) << log.dump();
    EXPECT_TRUE(log.has("status", "Connecté (non chiffré)")) << log.dump();
    const std::vector<std::string> verbs = log.verbs();
    // PBSZ and PROT only make sense after a successful AUTH, so neither may follow a refusal.
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "PBSZ"), 0);
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "PROT"), 0);
    // One control connection: the greeting was read once.
    const std::vector<std::string> statuses = log.of("status");
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                            [](const std::string& m) { return m.rfind("Connexion à", 0) == 0; }),
              1);
    // A refused AUTH leaves the connection usable and the setting untouched. A handshake that
    // breaks is different: the session then changes to "plain", as tested below.
    EXPECT_EQ(session.site.encryption, "auto");
}

TEST(FtpScriptedPeer, AuthRefusedWithMandatoryTlsFailsBeforeLogIn) {
    // Two ways to demand TLS: the "require" setting with plain "ftp", and the "ftps_explicit"
    // protocol, for which even "auto" does not permit clear text.
    for (const Site& site : {site_for(PLAIN, "ftp", "require"), site_for(PLAIN, "ftps_explicit", "auto")}) {
        LogCapture log;
        FtpSession session(site, tuning(), log.fn());
        const std::string message = message_of<ZuvexError>([&] { session.connect(); });
        EXPECT_EQ(message.rfind("Le serveur refuse FTPS explicite : 500 ", 0), 0u) << message;
        const std::vector<std::string> verbs = log.verbs();
        // No USER command means that no credentials were sent over the unencrypted connection.
        EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "USER"), 0) << log.dump();
        EXPECT_EQ(session.client(), nullptr);
    }
}

TEST(FtpScriptedPeer, HandshakeFailingAfter234FallsBackToANewClearConnection) {
    LogCapture log;
    Site site = site_for(TLS_BREAKS, "ftp", "auto");
    FtpSession session(site, tuning(), log.fn());
    session.connect();
    EXPECT_FALSE(session.secure);
    // After the 234 reply both sides expect TLS, so a failed handshake leaves that connection
    // unusable. The session switches to "plain" and opens a new one, which gives the two
    // "Connexion à" lines checked below.
    EXPECT_EQ(session.site.encryption, "plain");
    EXPECT_TRUE(log.has("error", "Le serveur ne supporte pas FTPS : bascule en FTP non chiffré.")) << log.dump();
    const std::vector<std::string> statuses = log.of("status");
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                            [](const std::string& m) { return m == "Connexion à 127.0.0.1:2152..."; }),
              2);
    const std::vector<std::string> verbs = log.verbs();
    // One AUTH for two connections: the second does not try TLS again, otherwise it would fail in
    // the same way.
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "AUTH"), 1);
    session.noop();
}

// The same broken handshake as above, but with no fallback: the error reaches the caller and USER
// is never sent.
TEST(FtpScriptedPeer, HandshakeFailingAfter234WithMandatoryTls) {
    LogCapture log;
    FtpSession session(site_for(TLS_BREAKS, "ftps_explicit"), tuning(), log.fn());
    const std::string message = message_of<TlsVerificationError>([&] { session.connect(); });
    EXPECT_EQ(message.rfind("Échec TLS FTPS explicite : ", 0), 0u) << message;
    const std::vector<std::string> verbs = log.verbs();
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "USER"), 0) << log.dump();
}

TEST(FtpScriptedPeer, DataTlsStartsAfterTheTransferCommand) {
    // pyftpdlib hangs up a data connection whose client speaks before the command was sent.
    LogCapture log;
    // Declared before the session so that it is destroyed after it, since the session receives
    // only a pointer.
    MemoryTrustStore trust;
    FtpSession session(site_for(TLS, "ftps_explicit"), tuning(), log.fn(), &trust);
    session.connect();
    EXPECT_TRUE(session.secure);
    auto* ftps = dynamic_cast<ZuvexFTPS*>(session.client());
    ASSERT_NE(ftps, nullptr);
    // True once the server has accepted PROT P. Without this check the transfers below could
    // succeed in clear and prove nothing about TLS on the data connection.
    EXPECT_TRUE(ftps->private_protection());
    const std::string dir = "/" + unique_name("tls");
    session.mkdir(dir);
    const std::string data = pattern_bytes(300000, 11);
    upload(session, dir + "/f.bin", data);
    EXPECT_TRUE(same_bytes(download(session, dir + "/f.bin"), data));
    // A listing uses a data connection of its own, so it also depends on TLS starting after the
    // command.
    const std::vector<RemoteEntry> entries = session.listdir(dir);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "f.bin");
    EXPECT_EQ(entries[0].size, 300000);
}

TEST(FtpScriptedPeer, ProtPRefusedKeepsDataInClear) {
    LogCapture log;
    FtpSession session(site_for(TLS_NO_PROT, "ftps_explicit"), tuning(), log.fn());
    session.connect();
    // The refusal concerns data connections only. The control connection stays encrypted and the
    // session goes on, with an error line to warn the user.
    EXPECT_TRUE(session.secure);
    EXPECT_TRUE(log.has("error", "PROT P refusé (536 PROT P refused by policy.) : canal de données non chiffré."))
        << log.dump();
    auto* ftps = dynamic_cast<ZuvexFTPS*>(session.client());
    ASSERT_NE(ftps, nullptr);
    EXPECT_FALSE(ftps->private_protection());
    put_file("noprot.bin", pattern_bytes(5000, 2));
    // pattern_bytes gives the same bytes for the same arguments, so the expected content can be
    // generated again.
    EXPECT_TRUE(same_bytes(download(session, "/noprot.bin"), pattern_bytes(5000, 2)));
    // Resumed and full handshakes are counted apart; a sum of zero shows that no data connection
    // used TLS at all.
    EXPECT_EQ(ftps->data_resumed + ftps->data_full_handshakes, 0u);
}

TEST(FtpScriptedPeer, FeaturesAndUtf8Option) {
    LogCapture log;
    FtpSession session(site_for(PLAIN), tuning(), log.fn());
    session.connect();
    // The set includes both the bare verb and the longer form, such as MODE with MODEZ and REST
    // with REST_STREAM, so code can test for either. feat_lines below keeps the server's order,
    // which a set cannot.
    EXPECT_EQ(session.features, (std::set<std::string>{"MDTM", "MFMT", "MLST", "MODE", "MODEZ", "REST", "REST_STREAM",
                                                       "SIZE", "UTF8"}));
    EXPECT_TRUE(session.has_mlsd());
    EXPECT_TRUE(session.supports_mode_z);
    EXPECT_EQ(session.feat_lines.front(), "MDTM");
    EXPECT_TRUE(log.has("command", "OPTS UTF8 ON")) << log.dump();

    LogCapture latin_log;
    Site latin = site_for(PLAIN);
    // The peer is the same and still offers UTF8, but a site with another encoding must not switch
    // it on, or file names would arrive in an encoding the client does not decode.
    latin.encoding = "latin-1";
    FtpSession latin_session(latin, tuning(), latin_log.fn());
    latin_session.connect();
    EXPECT_FALSE(latin_log.any_contains("OPTS UTF8")) << latin_log.dump();
}

TEST(FtpScriptedPeer, ServerWithoutFeatListsWithListAndAppendsWithoutRest) {
    LogCapture log;
    FtpSession session(site_for(QUIRKY), tuning(), log.fn());
    session.connect();
    // No FEAT answer is not an error. It leaves the set empty, and the session then avoids the
    // optional commands, as the steps below show.
    EXPECT_TRUE(session.features.empty());
    EXPECT_FALSE(session.supports_mode_z);
    const std::string dir = "/" + unique_name("quirky");
    session.mkdir(dir);
    upload(session, dir + "/a.bin", pattern_bytes(5000, 5));
    log.clear();
    const std::vector<RemoteEntry> entries = session.listdir(dir);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, 5000);
    // Both forms appear in the log: "LIST -a" is tried for hidden files and plain "LIST" follows.
    // The single entry checked above shows that the two answers are not added together.
    EXPECT_TRUE(log.has("command", "LIST -a")) << log.dump();
    EXPECT_TRUE(log.has("command", "LIST")) << log.dump();
    log.clear();
    // Without MFMT the call returns false and sends nothing, so the caller learns that the time
    // was not set without a wasted exchange.
    EXPECT_FALSE(session.set_mtime(dir + "/a.bin", 1700000000));
    EXPECT_TRUE(log.of("command").empty());

    // REST refused: APPE when the remote file ends exactly at the offset ...
    const std::string tail = pattern_bytes(3000, 6);
    // Offset 5000 equals the current size of the remote file, so appending gives the same result
    // as a restart there: 5000 + 3000 = 8000 bytes. At offset 100 an append would put the data in
    // the wrong place, so that upload fails.
    upload(session, dir + "/a.bin", tail, {.offset = 5000, .truncate = false});
    EXPECT_TRUE(log.has("command", "APPE " + dir + "/a.bin")) << log.dump();
    EXPECT_EQ(session.size(dir + "/a.bin"), 8000);
    EXPECT_TRUE(same_bytes(download(session, dir + "/a.bin"), pattern_bytes(5000, 5) + tail));
    // ... and the REST error otherwise.
    EXPECT_EQ(message_of<FtpPermanentError>([&] { upload(session, dir + "/a.bin", tail, {.offset = 100, .truncate = false}); }),
              "502 REST not implemented.");
}

TEST(FtpScriptedPeer, ModeZOnlyAtOffsetZero) {
    LogCapture log;
    FtpSession session(site_for(PLAIN), tuning(), log.fn());
    session.connect();
    // 1 MiB of pattern, 2 MiB of one repeated letter that compresses well, then 100000 more
    // pattern bytes. The resumed download below starts at 1048576, the first byte of the repeated
    // part.
    const std::string data = pattern_bytes(1 << 20, 9) + std::string(2 << 20, 'z') + pattern_bytes(100000, 10);
    put_file("modez.bin", data);
    log.clear();
    EXPECT_TRUE(same_bytes(download(session, "/modez.bin", {.offset = 0, .end = std::nullopt, .compress = true}), data));
    std::vector<std::string> commands = log.of("command");
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], "TYPE I");
    EXPECT_EQ(commands[1], "MODE Z");
    log.clear();
    EXPECT_TRUE(same_bytes(download(session, "/modez.bin", {.offset = 1048576, .end = std::nullopt, .compress = true}), data.substr(1048576)));
    commands = log.of("command");
    EXPECT_EQ(commands[0], "MODE S");
    EXPECT_EQ(commands[1], "PASV");
    EXPECT_EQ(commands[2], "REST 1048576");
    EXPECT_EQ(commands[3], "RETR /modez.bin");
    // Compressed upload.
    const std::string name = unique_name("z") + ".bin";
    upload(session, "/" + name, data, {.offset = 0, .truncate = true, .compress = true});
    // The log was last cleared before the resumed download, which ran in MODE S, so this MODE Z
    // can only come from the upload.
    EXPECT_TRUE(log.has("command", "MODE Z"));
    EXPECT_TRUE(same_bytes(download(session, "/" + name), data));
    // SIZE reports the uncompressed length: the server stored the expanded data, not the
    // compressed stream.
    EXPECT_EQ(session.size("/" + name), static_cast<std::int64_t>(data.size()));
}

TEST(FtpScriptedPeer, EarlyCloseResynchronisesWithNoop) {
    LogCapture log;
    FtpSession session(site_for(PLAIN), tuning(), log.fn());
    session.connect();
    // 20 MiB is far more than the 4096 bytes that will be read, so the server is still sending
    // when the client closes the data connection.
    const std::string data = pattern_bytes(20 << 20, 4);
    put_file("big.bin", data);
    log.clear();
    {
        // The end is exclusive: 8192 - 4096 = 4096 bytes, exactly the size of the buffer.
        std::unique_ptr<ReadStream> in = session.open_read("/big.bin", {.offset = 4096, .end = 8192});
        std::vector<char> buffer(4096);
        // readinto may return fewer bytes than requested, so the count advances until the buffer
        // is full.
        std::size_t got = 0;
        while (got < buffer.size()) got += in->readinto(std::span<char>(buffer.data() + got, buffer.size() - got));
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), data.substr(4096, 4096));
        in->close();
    }
    EXPECT_FALSE(session.broken);
    // After the early close, replies to the aborted transfer may still be on their way. The NOOP
    // gives the session a known answer to read up to, so that later commands are matched with
    // their own replies.
    EXPECT_EQ(log.verbs().back(), "NOOP");
    EXPECT_TRUE(log.any_contains("200 ")) << log.dump();
    EXPECT_EQ(session.size("/big.bin"), 20 << 20);
    // Asks for the last 10 bytes, which shows that a new transfer works after the aborted one.
    EXPECT_TRUE(same_bytes(download(session, "/big.bin", {.offset = (20 << 20) - 10, .end = std::nullopt}), data.substr((20 << 20) - 10)));
}

TEST(FtpScriptedPeer, ChmodAndListingOfMlsd) {
    LogCapture log;
    FtpSession session(site_for(PLAIN), tuning(), log.fn());
    session.connect();
    const std::string dir = "/" + unique_name("mlsd");
    session.mkdir(dir);
    // The space in the name checks that a listing line is not split there and that the path is
    // sent whole in the commands below.
    upload(session, dir + "/x y.txt", "hello");
    session.mkdir(dir + "/sub");
    log.clear();
    std::vector<RemoteEntry> entries = session.listdir(dir);
    EXPECT_TRUE(log.has("command", "MLSD")) << log.dump();
    // The server may list entries in any order, so they are sorted before being compared by
    // position.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "sub");
    EXPECT_TRUE(entries[0].is_dir);
    EXPECT_EQ(entries[1].name, "x y.txt");
    EXPECT_EQ(entries[1].size, 5);
    // The bare MLSD above carries no path: listdir first changes to the folder, and the session
    // keeps track of it.
    EXPECT_EQ(session.cwd, dir);
    // pyftpdlib offers SITE CHMOD: the bits go as octal digits.
    session.chmod(dir + "/x y.txt", 0755);
    EXPECT_TRUE(log.has("command", "SITE CHMOD 755 " + dir + "/x y.txt")) << log.dump();
    // 1700000000 is 14 November 2023, 22:13:20 UTC, which MFMT writes as 20231114221320. The
    // format sent has no fraction, so the .75 is dropped and the time read back is a whole second.
    EXPECT_TRUE(session.set_mtime(dir + "/x y.txt", 1700000000.75));
    EXPECT_TRUE(log.has("command", "MFMT 20231114221320 " + dir + "/x y.txt")) << log.dump();
    EXPECT_EQ(session.mtime(dir + "/x y.txt"), 1700000000.0);
    // A missing file gives nullopt for both the time and the size, so callers can probe for it
    // without catching anything.
    EXPECT_EQ(session.mtime(dir + "/missing"), std::nullopt);
    EXPECT_EQ(session.size(dir + "/missing"), std::nullopt);
}

}  // namespace
}  // namespace zuvex

namespace zuvex {
namespace {

TEST(FtpScriptedPeer, StorageFullAtTheEndOfAnUpload) {
    using namespace ftptest;
    FtpSession session(site_for(PLAIN), tuning());
    session.connect();
    // All writes succeed here. The server's verdict comes only after the data connection is
    // closed, so close is the call that must raise it, and a caller that ignores close would miss
    // a failed upload.
    std::unique_ptr<WriteStream> out = session.open_write("/" + unique_name("quota") + ".bin");
    const std::string data = pattern_bytes(200000, 12);
    out->write(data);
    try {
        out->close();
        FAIL() << "the 552 reply was not raised";
    } catch (const StorageQuotaError& e) {
        EXPECT_EQ(std::string(e.what()), "552 Disk quota exceeded.");
        EXPECT_TRUE(is_permanent(e));
        // The error is caught through the protocol-neutral type, yet must still be the FTP one
        // underneath, so that both kinds of handler work.
        EXPECT_NE(dynamic_cast<const FtpStorageQuotaError*>(&e), nullptr);
    }
    session.noop();  // the connection stays in step
    EXPECT_FALSE(session.broken);
}

TEST(FtpScriptedPeer, StorageFullDuringAnUpload) {
    using namespace ftptest;
    LogCapture log;
    FtpSession session(site_for(PLAIN), tuning(), log.fn());
    session.connect();
    std::unique_ptr<WriteStream> out = session.open_write("/" + unique_name("quotamid") + ".bin");
    // 2000 blocks of 65536 bytes are about 131 million, far more than the server and the socket
    // buffers accept, so sending has to fail before the loop ends.
    const std::string block = pattern_bytes(65536, 13);
    try {
        // The server stops reading after 100,000 bytes; the socket buffers take some more.
        for (int i = 0; i < 2000; ++i) out->write(block);
        out->close();
        FAIL() << "the upload did not fail";
    } catch (const StorageQuotaError& e) {
        // The user must see the server's reason, not the socket error that the interrupted write
        // meets first.
        EXPECT_EQ(std::string(e.what()), "552 Disk quota exceeded.");
    }
    // A failed write jumps over close, so the stream is destroyed here to finish its clean-up
    // before the next command uses the connection.
    out.reset();
    session.noop();
    EXPECT_FALSE(session.broken) << log.dump();
}

TEST(FtpScriptedPeer, Ipv6UsesEpsvAndEprt) {
    using namespace ftptest;
    for (const bool passive : {true, false}) {
        LogCapture log;
        // A missing or empty file means that the kernel has no IPv6 address to use, so the test is
        // skipped, not failed.
        if (std::ifstream("/proc/net/if_inet6").peek() == EOF) GTEST_SKIP() << "no IPv6 on this machine";
        Site site = site_for(2160);
        // The host is given in brackets, as in a URL, and the session has to accept that form.
        site.host = "[::1]";
        site.passive = passive;
        FtpSession session(site, tuning(), log.fn());
        session.connect();
        const std::string data = pattern_bytes(150000, 14);
        put_file("v6.bin", data);
        EXPECT_TRUE(same_bytes(download(session, "/v6.bin", {.offset = 5, .end = std::nullopt}), data.substr(5)));
        const std::vector<std::string> verbs = log.verbs();
        EXPECT_EQ(std::count(verbs.begin(), verbs.end(), passive ? "EPSV" : "EPRT"), 1) << log.dump();
        // PASV and PORT can carry only four-number IPv4 addresses, so they must not even be tried
        // here.
        EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "PASV") + std::count(verbs.begin(), verbs.end(), "PORT"), 0);
    }
}

TEST(FtpScriptedPeer, OverlongListingLineIsSkipped) {
    using namespace ftptest;
    const std::string dir = unique_name("longfacts");
    // The folder is created empty on disk. The two names expected below therefore come from the
    // peer's scripted listing, which places the over-long line between them.
    std::filesystem::create_directories(peer_root() / dir);
    LogCapture log;
    FtpSession session(site_for(PLAIN), tuning(), log.fn());
    session.connect();
    std::vector<std::string> names;
    for (const RemoteEntry& entry : session.listdir("/" + dir)) names.push_back(entry.name);
    // The entry after the long line must survive as well, and the order is compared too, since the
    // names are kept as they were received.
    EXPECT_EQ(names, (std::vector<std::string>{"before.txt", "after.txt"})) << log.dump();
    EXPECT_TRUE(log.has("error", "Entrée ignorée : ligne de listing de plus de 8192 octets.")) << log.dump();
    session.noop();
    EXPECT_FALSE(session.broken);
}

// Unlike a listing line, an over-long reply cannot be skipped: the client would no longer know
// which reply belongs to which command. The session is marked broken, and its caller sees a closed
// connection.
TEST(FtpScriptedPeer, OverlongReplyLineBreaksTheSession) {
    using namespace ftptest;
    FtpSession session(site_for(OUT_OF_STEP), tuning());
    session.connect();
    EXPECT_THROW((void)session.size("/longreply.bin"), FtpConnectionClosed);
    EXPECT_TRUE(session.broken);
    EXPECT_THROW(session.noop(), FtpConnectionClosed);  // nothing more is sent on it
}

TEST(FtpScriptedPeer, ActiveModeConnectionThatNeverComesBreaksTheSession) {
    using namespace ftptest;
    Site site = site_for(OUT_OF_STEP);
    site.passive = false;
    // In active mode the client listens and the server connects back. This peer does not, so the
    // limit of 2 seconds keeps the wait short.
    FtpSession session(site, tuning(2));
    session.connect();
    // The file exists, so a missing file cannot be the cause of the error.
    put_file("active.bin", "data");
    try {
        (void)session.open_read("/active.bin");
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        // The type alone would accept any system error; the code shows that it was the wait for
        // the connection that ran out.
        EXPECT_EQ(e.code(), std::errc::timed_out) << e.what();
    }
    // The transfer was abandoned with its outcome unknown, so the session may not be reused.
    EXPECT_TRUE(session.broken);
}

TEST(FtpScriptedPeer, ActiveModeConnectionFromAnotherHostBreaksTheSession) {
    using namespace ftptest;
    Site site = site_for(OUT_OF_STEP);
    site.passive = false;
    LogCapture log;
    FtpSession session(site, tuning(), log.fn());
    session.connect();
    EXPECT_EQ(message_of<SecurityError>([&] { (void)session.listdir("/"); }),
              "Connexion de données FTP actif inattendue depuis 127.0.0.2");
    EXPECT_TRUE(session.broken);
    // The name offered by the other host does not appear in the log either, so nothing it sent was
    // taken in.
    EXPECT_FALSE(log.any_contains("planted.txt"));
}

}  // namespace
}  // namespace zuvex
