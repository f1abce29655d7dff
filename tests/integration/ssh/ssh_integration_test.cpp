// SFTP and SCP sessions against OpenSSH's sshd (testservers/openssh): trust on first use before any
// credential, refused log-ins, "none" authentication, the algorithms we offer, late write failures,
// listings with links and hostile names, sparse writes, and names the remote shell must not run.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "integration/ssh/ssh_it_support.h"
#include "net/net_error.h"
#include "security/errors.h"
#include "sessions/scp/scp_session.h"
#include "sessions/sftp/sftp_session.h"
#include "sessions/ssh/ssh_transport.h"
#include "support/pattern_bytes.h"

namespace fs = std::filesystem;
using namespace zuvex;
using namespace zuvex::ssh_it;

namespace {

Site ssh_site(const std::string& protocol, int port = 2222) {
    Site site;
    site.protocol = protocol;
    site.host = "127.0.0.1";
    site.port = port;
    site.user = "tuser";
    site.password = "tpass";
    return site;
}

// Reads until readinto returns 0. Opening, reading and closing all happen here, so a test that
// expects a failure needs only this one call, whichever step raises it.
std::string read_all(RemoteSession& session, const std::string& path, ReadOptions options = {}) {
    auto stream = session.open_read(path, options);
    std::string data;
    // The append in the loop takes an explicit length, so NUL bytes survive; the sparse-write test
    // compares a gap made of them.
    char buffer[65536];
    while (std::size_t n = stream->readinto(buffer)) data.append(buffer, n);
    stream->close();
    return data;
}

// The explicit close() matters: a server may report a failed write only then, and the callers that
// expect an exception rely on it coming out of this function.
void write_all(RemoteSession& session, const std::string& path, const std::string& data, WriteOptions options = {}) {
    auto stream = session.open_write(path, options);
    stream->write(data);
    stream->close();
}

// A fresh folder in the server's data area, owned by tuser, removed afterwards.
class WorkDir {
public:
    // The random suffix keeps runs apart. The folder is created by the test process, which runs as
    // root, so it is handed to the account that owns the data folder; otherwise the logged-in user
    // could not create files in it.
    WorkDir() {
        std::random_device random;
        path = server_dir() + "/data/it-" + std::to_string(random());
        fs::create_directories(path);
        chown(path.c_str(), uid(), gid());
    }
    // Tests declare their WorkDir before the session and streams, so those are destroyed first and
    // the folder is removed last, also when an ASSERT or FAIL leaves the test early.
    ~WorkDir() { fs::remove_all(path); }
    // Takes the owner from the data folder itself, so no account name has to be looked up. The
    // `struct` keyword is required because the function stat hides the type of the same name.
    static uid_t uid() {
        struct stat info {};
        ::stat((server_dir() + "/data").c_str(), &info);
        return info.st_uid;
    }
    static gid_t gid() {
        struct stat info {};
        ::stat((server_dir() + "/data").c_str(), &info);
        return info.st_gid;
    }
    std::string path;
};

// Each TEST_P body runs once per value. Without a name generator, gtest numbers the runs: the
// suffix /0 is sftp and /1 is scp.
class BothProtocols : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Ssh, BothProtocols, ::testing::Values("sftp", "scp"));

// Gives the spelling used in messages. It returns a plain C string, so callers wrap the literal
// before it in std::string to make + work.
const char* upper(const std::string& protocol) { return protocol == "sftp" ? "SFTP" : "SCP"; }

}  // namespace

// The trust store outlives the first session and is passed to a second one. The first connection
// has to pin the key, and the second has to find it there and announce nothing new.
TEST(SftpSessionIt, FirstContactPinsTheKeyAndLogsIt) {
    // The expected fingerprint is computed from the key file on disk, so it does not depend on
    // what the session reports.
    const std::string fp = fingerprint_of_pub(server_dir() + "/host_a_ed25519.pub");
    MemoryTrustStore trust;
    LogLines log;
    {
        auto session = make_session(ssh_site("sftp"), log.fn(), &trust);
        session->connect();
        EXPECT_EQ(session->home, "/home/tuser");
        EXPECT_EQ(session->pwd(), "/home/tuser");
        // An ASSERT, because the next lines index both elements.
        ASSERT_EQ(session->feat_lines.size(), 2u);
        // rfind with position 0 equals 0 only when the string starts with the prefix. The rest of
        // the banner is left open, so another OpenSSH version still passes.
        EXPECT_EQ(session->feat_lines[0].rfind("SSH SSH-2.0-OpenSSH_", 0), 0u) << session->feat_lines[0];
        EXPECT_EQ(session->feat_lines[1], "Chiffrement : aes128-gcm@openssh.com");
        EXPECT_EQ(session->features, std::set<std::string>{"SFTP"});
        // The value is optional; value_or(false) makes an undetermined answer fail as well.
        EXPECT_TRUE(session->supports_sparse_upload.value_or(false));
        session->noop();
        // Closing twice is deliberate: the second call must do nothing harmful, and an exception
        // from it would fail the test.
        session->close();
        session->close();
    }
    EXPECT_TRUE(log.has("status", "Connexion SFTP à 127.0.0.1:2222..."));
    EXPECT_TRUE(log.has("status", "Clé serveur ssh-ed25519 : SHA256 " + fp));
    EXPECT_TRUE(log.has("status", "Nouvelle empreinte ssh enregistrée (TOFU) : " + fp));
    EXPECT_TRUE(log.has("status", "Connecté (SSH chiffré, aes128-gcm@openssh.com)"));
    EXPECT_EQ(trust.pinned().at("ssh:127.0.0.1:2222"), fp);

    // A separate log is needed because the first one already holds the TOFU line.
    LogLines second;
    auto again = make_session(ssh_site("sftp"), second.fn(), &trust);
    again->connect();
    EXPECT_FALSE(second.any_contains("TOFU"));
}

// The changed key is refused before authentication: the server's own log shows no password
// request at all. Its log also shows what we offered: the strict key exchange marker, and no
// algorithm open to prefix truncation.
TEST_P(BothProtocols, ChangedHostKeyFailsBeforeAnyPassword) {
    // Key A is pinned for port 2223 while the server there presents key B, which looks to the
    // client like a key that changed since the last visit.
    const std::string known = fingerprint_of_pub(server_dir() + "/host_a_ed25519.pub");
    const std::string received = fingerprint_of_pub(server_dir() + "/host_b_ed25519.pub");
    MemoryTrustStore trust;
    trust.pin("ssh:127.0.0.1:2223", known);
    const std::string server_log = server_dir() + "/sshd-2223.log";
    // The server log may already hold lines from earlier connections. Remembering its length lets
    // lines_after return only what this attempt added.
    const std::size_t before = line_count(server_log);
    auto session = make_session(ssh_site(GetParam(), 2223), {}, &trust);
    try {
        session->connect();
        FAIL() << "connected to a server whose key changed";
    } catch (const CertificateMismatch& error) {
        EXPECT_EQ(std::string(error.what()), "ALERTE SÉCURITÉ : l'empreinte ssh du serveur a changé !\nConnue : " + known
                                                 + "\nReçue : " + received + "\nConnexion refusée (possible attaque MITM).");
        EXPECT_TRUE(is_permanent(error));
    }
    // A refused key must not replace the pinned one, or the next attempt would accept it.
    EXPECT_EQ(trust.pinned().at("ssh:127.0.0.1:2223"), known);
    usleep(200000);  // let sshd write its last lines
    const std::string seen = lines_after(server_log, before);
    // This positive check comes first for a reason: the two "not found" checks below would also
    // pass on an empty log, so the log must first prove that it recorded this handshake.
    EXPECT_NE(seen.find("peer client KEXINIT proposal"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("userauth-request"), std::string::npos) << "a credential reached the server:\n" << seen;
    EXPECT_EQ(seen.find("method password"), std::string::npos);
    // The leading comma shows that the marker is an entry following others in the offered list.
    EXPECT_NE(seen.find(",kex-strict-c-v00@openssh.com"), std::string::npos);
    EXPECT_NE(seen.find("will use strict KEX ordering"), std::string::npos);
    // The list is compared as one string, so the order of preference counts too, and an algorithm
    // inserted between these would break the match.
    EXPECT_NE(seen.find("ciphers ctos: aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr"),
              std::string::npos);
    // The trailing space closes the list: a further MAC would follow with a comma and the search
    // would fail.
    EXPECT_NE(seen.find("MACs ctos: hmac-sha2-256,hmac-sha2-512 "), std::string::npos);
}

// A server that offers only chacha20-poly1305 and encrypt-then-MAC modes is refused.
TEST_P(BothProtocols, ServerWithOnlyTruncationProneAlgorithmsIsRefused) {
    // Port 2224 is the server with the restricted algorithms. Negotiation must stop at the choice
    // of cipher, and the error must say so.
    auto session = make_session(ssh_site(GetParam(), 2224));
    try {
        session->connect();
        FAIL() << "negotiated chacha20-poly1305";
    } catch (const NetError& error) {
        EXPECT_NE(std::string(error.what()).find("no match for method encryption"), std::string::npos) << error.what();
        // Unlike a changed host key, which is_permanent accepts in the test above, a failed
        // negotiation is not classed as permanent.
        EXPECT_FALSE(is_permanent(error));
    }
}

TEST_P(BothProtocols, WrongPasswordIsPermissionDenied) {
    Site site = ssh_site(GetParam());
    site.password = "not-the-password";
    LogLines log;
    auto session = make_session(site, log.fn());
    try {
        session->connect();
        FAIL() << "logged in with a wrong password";
    } catch (const PermissionDeniedError& error) {
        // The start and the reason are checked separately, which leaves the text between them
        // free.
        const std::string prefix = std::string("Authentification ") + upper(GetParam()) + " refusée : ";
        EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
        EXPECT_NE(std::string(error.what()).find("le serveur refuse la méthode password"), std::string::npos) << error.what();
        EXPECT_TRUE(is_permanent(error));
    }
    // The log callback was active during the failed attempt, so this covers the messages written
    // around the refusal too.
    EXPECT_FALSE(log.any_contains("not-the-password"));
}

// User and password are both empty, so the home folder proves that the session chose the account
// name "anonymous" by itself.
TEST_P(BothProtocols, AnonymousUsesNoneAsAnonymous) {
    Site site = ssh_site(GetParam());
    site.anonymous = true;
    site.user = "";
    site.password = "";
    auto session = make_session(site);
    session->connect();
    EXPECT_EQ(session->home, "/home/anonymous");
}

// The site keeps user "tuser" and its valid password from ssh_site. A fallback to that password
// would log in, so the exception also shows that none takes place.
TEST_P(BothProtocols, NoneRefusedForAnAccountWithAPassword) {
    Site site = ssh_site(GetParam());
    site.anonymous = true;
    auto session = make_session(site);
    EXPECT_THROW(session->connect(), PermissionDeniedError);
}

// A write the server cannot store (device full) is raised by close() at the latest.
TEST_P(BothProtocols, FullDeviceSurfacesFromClose) {
    // On Linux, /dev/full can be opened but fails every write with "no space left". The 4 MiB may
    // be refused during write() or only at close(), so the try block covers both and the flag
    // records that one of them raised.
    auto session = make_session(ssh_site(GetParam()));
    session->connect();
    const std::string data(4 << 20, 'x');
    bool raised = false;
    std::string message;
    try {
        auto stream = session->open_write("/dev/full");
        stream->write(data);
        stream->close();
    } catch (const std::exception& error) {
        raised = true;
        message = error.what();
    }
    ASSERT_TRUE(raised) << "a failed write was reported as success";
    // SFTP passes on the status text sent by the server, while SCP knows only the exit code of the
    // remote command.
    if (GetParam() == "sftp") {
        EXPECT_EQ(message, "Échec d'écriture SFTP sur /dev/full : Failure");
    } else {
        EXPECT_EQ(message, "Commande d'écriture SCP échouée (code 1)");
    }
    // The session is still usable afterwards.
    EXPECT_TRUE(session->size("/dev/null").has_value());
}

// A missing file to read, or folder to write into, is the server's "not found" (permanent for
// the engine), never a failure worth retrying.
TEST_P(BothProtocols, MissingPathsAreReportedAsNotFound) {
    auto session = make_session(ssh_site(GetParam()));
    session->connect();
    // The process id makes it unlikely that a file of this name exists in the home folder.
    const std::string missing = session->home + "/zuvex-absent-" + std::to_string(::getpid());
    // Splits two kinds of failure. An action that raises nothing returns false and fails the outer
    // EXPECT_TRUE; one that raises the wrong error returns true, but the inner expectation has
    // already recorded it with its message.
    const auto not_found = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const std::exception& error) {
            EXPECT_TRUE(is_remote_not_found(error)) << error.what();
            return true;
        }
        return false;
    };
    // The open and the first read are in the same action, so the error may come from either.
    EXPECT_TRUE(not_found([&] {
        auto stream = session->open_read(missing);
        std::array<char, 16> buffer{};
        (void)stream->readinto(buffer);
    }));
    EXPECT_TRUE(not_found([&] { write_all(*session, missing + "/f.bin", std::string(100000, 'x')); }));
    EXPECT_TRUE(session->size("/dev/null").has_value());
}

TEST_P(BothProtocols, ReadOnlyLocationIsRefused) {
    auto session = make_session(ssh_site(GetParam()));
    session->connect();
    const std::string path = "/etc/zuvex-must-not-exist";
    // The protocols differ in how precise the refusal is: SFTP gives PermissionDeniedError with
    // the server's text, whereas for SCP only the base class ZuvexError is required.
    if (GetParam() == "sftp") {
        try {
            write_all(*session, path, "x");
            FAIL();
        } catch (const PermissionDeniedError& error) {
            EXPECT_EQ(std::string(error.what()), "Accès refusé en écriture SFTP sur " + path + " : Permission denied");
        }
        try {
            (void)session->open_read("/etc/shadow");
            FAIL();
        } catch (const PermissionDeniedError& error) {
            EXPECT_EQ(std::string(error.what()), "Accès refusé en lecture SFTP sur /etc/shadow : Permission denied");
        }
        EXPECT_THROW(session->mkdir("/etc/zuvex-dir"), PermissionDeniedError);
    } else {
        // For SCP, opening and writing must go through without an exception; the refusal is
        // expected only at close(), once the remote command has ended.
        auto stream = session->open_write(path);
        stream->write(std::string("x"));
        EXPECT_THROW(stream->close(), ZuvexError);
        EXPECT_THROW(read_all(*session, "/etc/shadow"), ZuvexError);
    }
    // Server and test share one file system, so the result can be checked directly on disk.
    EXPECT_FALSE(fs::exists(path));
}

// A file system that fills up during an upload: OpenSSH only says "Failure", the server's own
// statvfs tells a full disk, so the upload ends as StorageQuotaError (never retried for minutes).
TEST(SftpSessionIt, FullFileSystemIsAStorageQuotaError) {
    // The name is fixed, so a mount left behind by an interrupted run would sit exactly here. It
    // is detached first, and the result is ignored because normally nothing is mounted.
    const std::string mount_point = server_dir() + "/data/small-tmpfs";
    std::filesystem::create_directories(mount_point);
    ::umount2(mount_point.c_str(), MNT_DETACH);
    const passwd* user = ::getpwnam("tuser");
    ASSERT_NE(user, nullptr);
    // The file system holds 1 MiB and the upload below sends 4 MiB, so it must run full. Mode 0755
    // with this uid lets tuser create the file.
    const std::string options = "size=1m,mode=0755,uid=" + std::to_string(user->pw_uid) + ",gid=" + std::to_string(user->pw_gid);
    ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()), 0) << "mount tmpfs";
    // Unmounts on every way out of the test, including FAIL and exceptions. It is declared before
    // the session, so it runs after the session is gone; MNT_DETACH works even if the server still
    // has a file open there.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point};

    auto session = make_session(ssh_site("sftp"));
    session->connect();
    const std::string path = mount_point + "/big.bin";
    try {
        write_all(*session, path, std::string(4 << 20, 'x'));
        FAIL() << "a write beyond the file system's size was reported as success";
    } catch (const StorageQuotaError& error) {
        EXPECT_EQ(std::string(error.what()), "Espace disque saturé SFTP sur " + path + " : Failure");
    }
    EXPECT_TRUE(session->size(path).has_value());  // the session is still usable
}

TEST_P(BothProtocols, ListingWithLinksAndHostileNames) {
    WorkDir work;
    // Six entries are created in the folder. The name with a backslash and the one with a line
    // break must be dropped, which leaves sub, file.txt, to-sub and dangling: the 4 expected
    // below.
    fs::create_directory(work.path + "/sub");
    std::ofstream(work.path + "/sub/inside.txt") << "in";
    std::ofstream(work.path + "/file.txt") << "hello";
    std::ofstream(work.path + "/back\\slash") << "x";
    // A name that, read line by line, would bring an invented entry with it.
    std::ofstream(work.path + "/two\n-rw-r--r-- 1 u g 999999 Jan  1  2020 invented") << "x";
    fs::create_directory_symlink(work.path + "/sub", work.path + "/to-sub");
    fs::create_symlink(work.path + "/nowhere", work.path + "/dangling");
    LogLines log;
    auto session = make_session(ssh_site(GetParam()), log.fn());
    session->connect();
    // The path is deliberately untidy: "//sub/.." must be resolved to the folder itself, in pwd()
    // as well as in the logged LIST command.
    const auto entries = session->listdir(work.path + "//sub/..");
    EXPECT_EQ(session->pwd(), work.path);
    std::map<std::string, RemoteEntry> by_name;
    for (const auto& entry : entries) by_name[entry.name] = entry;
    EXPECT_EQ(by_name.size(), 4u);
    // "invented" would appear if the part after the line break were parsed as a listing line of
    // its own, showing a file of 999999 bytes.
    EXPECT_FALSE(by_name.count(".") || by_name.count("..") || by_name.count("back\\slash") || by_name.count("invented"));
    EXPECT_TRUE(log.any_contains(std::string("Entrée ") + upper(GetParam()) + " malveillante ignorée : "));
    EXPECT_TRUE(log.has("command", "LIST " + work.path));
    EXPECT_TRUE(log.has("response", "4 éléments listés"));
    const RemoteEntry& link = by_name.at("to-sub");
    // Both flags are set: is_link describes the entry, is_dir what it leads to. The permissions
    // below are those of the link, not of the folder.
    EXPECT_TRUE(link.is_link);
    EXPECT_TRUE(link.is_dir);
    EXPECT_EQ(link.link_target, work.path + "/sub");
    EXPECT_EQ(link.perms, "lrwxrwxrwx");
    const RemoteEntry& dangling = by_name.at("dangling");
    EXPECT_TRUE(dangling.is_link);
    // A link whose target does not exist stays in the listing, but cannot count as a folder.
    EXPECT_FALSE(dangling.is_dir);
    EXPECT_EQ(dangling.link_target, work.path + "/nowhere");
    const RemoteEntry& file = by_name.at("file.txt");
    EXPECT_EQ(file.size, 5);
    EXPECT_EQ(file.perms, "-rw-r--r--");
    // SFTP reports numeric ids, the SCP listing reports names.
    EXPECT_EQ(file.owner, GetParam() == "sftp" ? "0 0" : "root root");  // created by the test (root)
    EXPECT_TRUE(file.mtime.has_value());
    EXPECT_TRUE(by_name.at("sub").is_dir);
    // Entering the link lists the folder it leads to.
    const auto inside = session->listdir(work.path + "/to-sub");
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].name, "inside.txt");
}

TEST_P(BothProtocols, FolderThatCannotBeListedRaises) {
    WorkDir work;
    std::ofstream(work.path + "/file.txt") << "hello";
    auto session = make_session(ssh_site(GetParam()));
    session->connect();
    try {
        (void)session->listdir(work.path + "/missing");
        // ADD_FAILURE records the problem and goes on, so the checks after the try block still
        // run; FAIL() would leave the test here.
        ADD_FAILURE() << "a missing folder listed";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
    }
    // A path to a file must raise an error, not return a list with that file as its single entry.
    EXPECT_THROW((void)session->listdir(work.path + "/file.txt"), std::system_error);
    EXPECT_EQ(session->listdir(work.path).size(), 1u);  // the session still works
}

TEST(ScpSessionIt, OffsetWritesUseLargeBlocksWithGnuDd) {
    WorkDir work;
    auto session = make_session(ssh_site("scp"));
    session->connect();
    // Comparing the optional with true also fails when it is empty.
    EXPECT_EQ(session->supports_sparse_upload, true);  // OpenSSH's host has GNU coreutils
    const std::string data = testing_support::pattern_bytes(3 << 20);
    // The file has to exist before the writes with truncate = false, which fill it in from the
    // back. The tail goes first and leaves a gap after "head"; the second write then replaces
    // bytes 0 to 1000004 and must leave the tail in place. The offset is odd, so it lies on no
    // block boundary and has to be honoured to the byte.
    write_all(*session, work.path + "/f.bin", "head");
    write_all(*session, work.path + "/f.bin", data.substr(1000005), {.offset = 1000005, .truncate = false});
    write_all(*session, work.path + "/f.bin", data.substr(0, 1000005), {.offset = 0, .truncate = false});
    EXPECT_EQ(read_all(*session, work.path + "/f.bin"), data);
}

TEST(SftpSessionIt, SparseWritesAndCreationRules) {
    WorkDir work;
    auto session = make_session(ssh_site("sftp"));
    session->connect();
    const std::string path = work.path + "/five.bin";
    write_all(*session, path, "12345");
    // The file has 5 bytes and the write starts at 10, so bytes 5 to 9 become a gap that reads as
    // zeros, and the size is 10 + 1 = 11.
    write_all(*session, path, "X", {.offset = 10, .truncate = false});
    EXPECT_EQ(session->size(path), 11);
    EXPECT_EQ(read_all(*session, path), std::string("12345") + std::string(5, '\0') + "X");
    // Only the head at offset 0 creates a file.
    EXPECT_ANY_THROW(write_all(*session, work.path + "/missing.bin", "x", {.offset = 100, .truncate = true}));
    EXPECT_FALSE(fs::exists(work.path + "/missing.bin"));
    // A missing file gives false here, not an exception, and must not be created by the call; the
    // two empty results below confirm that.
    EXPECT_FALSE(session->set_mtime(work.path + "/missing.bin", 1700000000.0));
    EXPECT_FALSE(session->size(work.path + "/missing.bin"));
    EXPECT_FALSE(session->mtime(work.path + "/missing.bin"));
}

// Reads bounded by `end` deliver exactly the file's bytes, also across many requests, and a
// stream read past `end` still delivers the rest of the file.
TEST(SftpSessionIt, RangedAndPipelinedReads) {
    WorkDir work;
    // The extra 17 bytes keep the size off any round block size, so the last request comes back
    // short.
    std::string body(3 * 1024 * 1024 + 17, '\0');
    // i * 131 alone repeats every 256 bytes. The XOR with i >> 9 changes the pattern from one
    // 512-byte block to the next (byte 0 is 0, byte 512 is 1), so neighbouring blocks that are
    // swapped or repeated are noticed.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::ofstream(work.path + "/pattern.bin", std::ios::binary) << body;
    auto session = make_session(ssh_site("sftp"));
    session->connect();
    const std::string path = work.path + "/pattern.bin";
    EXPECT_EQ(read_all(*session, path), body);
    EXPECT_EQ(read_all(*session, path, {.offset = 1000, .end = 1000 + 300000}), body.substr(1000));
    {
        auto stream = session->open_read(path, {.offset = 5, .end = 1 << 20});
        char buffer[4096];
        // Only 4096 bytes of a range of about 1 MiB are taken. The reads after this block use the
        // same session and show that the abandoned remainder does not disturb them.
        ASSERT_EQ(stream->readinto(buffer), 4096u);
        EXPECT_EQ(std::string(buffer, 4096), body.substr(5, 4096));
        stream->close();  // abandons the read-ahead
    }
    // An offset exactly at the end of the file is valid and gives an empty result.
    EXPECT_EQ(read_all(*session, path, {.offset = static_cast<std::int64_t>(body.size())}), "");
    EXPECT_EQ(session->size(path), static_cast<std::int64_t>(body.size()));
}

TEST(SftpSessionIt, PipelinedUploadAndPosixRename) {
    WorkDir work;
    auto session = make_session(ssh_site("sftp"));
    session->connect();
    const std::string body = testing_support::pattern_bytes(5 * 1024 * 1024 + 3);
    {
        auto stream = session->open_write(work.path + "/up.bin");
        // 5242883 bytes make 52 pieces of 100000 and a last one of 42883, which substr shortens by
        // itself.
        for (std::size_t pos = 0; pos < body.size(); pos += 100000)
            stream->write(std::string_view(body).substr(pos, 100000));
        stream->close();
    }
    write_all(*session, work.path + "/other.bin", "old");
    // The target already exists and must be replaced, which OpenSSH's plain SFTP rename refuses to
    // do; hence the file "old" written just before.
    session->rename(work.path + "/up.bin", work.path + "/other.bin");
    std::ifstream in(work.path + "/other.bin", std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), {});
    // EXPECT_TRUE on the comparison keeps 5 MiB of data out of the output on failure.
    EXPECT_TRUE(stored == body);
    session->chmod(work.path + "/other.bin", 0640);
    EXPECT_EQ(fs::status(work.path + "/other.bin").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The fraction is cut off, not rounded: .9 comes back as the same whole second.
    EXPECT_TRUE(session->set_mtime(work.path + "/other.bin", 1700000000.9));
    EXPECT_EQ(session->mtime(work.path + "/other.bin"), 1700000000.0);
    EXPECT_THROW(session->listdir("/a\r\nb"), SecurityError);
}

// Names full of shell syntax go through every SCP command as one literal word.
TEST(ScpSessionIt, ShellSyntaxInNamesIsNeverInterpreted) {
    WorkDir work;
    auto session = make_session(ssh_site("scp"));
    session->connect();
    // Each name tests a different way out of quoting: a closing quote followed by a command,
    // command substitution in both forms, separators and redirection, mixed quotes, something like
    // an option, and a variable. Any command that ran would create a file named PWNED.
    const std::vector<std::string> names = {
        "x'; touch PWNED; echo '", "$(touch PWNED)", "`touch PWNED`", "a b;c|d&e>f", "it's \"quoted\"", "-rf", "$HOME",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = work.path + "/" + name;
        // The prefix "data:" is 5 bytes long, so the read from offset 5 must return exactly the
        // name.
        write_all(*session, path, "data:" + name);
        EXPECT_TRUE(fs::exists(path));
        EXPECT_EQ(read_all(*session, path), "data:" + name);
        EXPECT_EQ(read_all(*session, path, {.offset = 5}), name);
        EXPECT_EQ(session->size(path), static_cast<std::int64_t>(5 + name.size()));
        // Overwriting bytes 1 and 2 of "data:" gives "dZZa:", and truncate = false keeps the rest.
        write_all(*session, path, "ZZ", {.offset = 1, .truncate = false});
        EXPECT_EQ(read_all(*session, path).substr(0, 4), "dZZa");
        EXPECT_TRUE(session->set_mtime(path, 1600000000));
        EXPECT_EQ(session->mtime(path), 1600000000.0);
        session->chmod(path, 0600);
        const auto listed = session->listdir(work.path);
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const RemoteEntry& e) { return e.name == name; }));
        session->rename(path, path + ".moved");
        EXPECT_TRUE(fs::exists(path + ".moved"));
        session->mkdir(path + ".dir");
        EXPECT_TRUE(fs::is_directory(path + ".dir"));
        session->rmdir(path + ".dir");
        session->delete_file(path + ".moved");
        EXPECT_FALSE(fs::exists(path + ".moved"));
    }
    // The touch commands use a relative path, so the file would land in the directory where the
    // remote command runs; both likely places are checked.
    EXPECT_FALSE(fs::exists(work.path + "/PWNED"));
    EXPECT_FALSE(fs::exists("/home/tuser/PWNED"));
    // A line break is the exception among special characters: it is refused with SecurityError
    // instead of being quoted.
    EXPECT_THROW(session->delete_file("a\nb"), SecurityError);
}

TEST(ScpSessionIt, FailuresOfCommandsAreReported) {
    WorkDir work;
    auto session = make_session(ssh_site("scp"));
    session->connect();
    EXPECT_EQ(session->home, "/home/tuser");
    EXPECT_THROW(session->rename(work.path + "/missing", work.path + "/other"), ZuvexError);
    fs::create_directory(work.path + "/full");
    std::ofstream(work.path + "/full/f") << "x";
    // rmdir of a non-empty folder fails; deleting a *file* path never removes a folder.
    EXPECT_THROW(session->rmdir(work.path + "/full"), ZuvexError);
    EXPECT_THROW(session->delete_file(work.path + "/full"), ZuvexError);
    // Checked after both refused calls, since either could have emptied the folder before failing.
    EXPECT_TRUE(fs::exists(work.path + "/full/f"));
    EXPECT_FALSE(session->size(work.path + "/missing"));
    EXPECT_FALSE(session->mtime(work.path + "/missing"));
    // A missing file is the server's "not found", which the engine does not retry.
    try {
        read_all(*session, work.path + "/missing");
        ADD_FAILURE() << "a missing file was read";
    } catch (const std::exception& error) {
        EXPECT_TRUE(is_remote_not_found(error)) << error.what();
    }
}

// The engine may close a session before it drops a stream: the stream must not touch a freed
// connection (run under AddressSanitizer in the test build).
TEST_P(BothProtocols, StreamsOutlivingTheirSessionAreSafe) {
    WorkDir work;
    std::ofstream(work.path + "/f.bin") << std::string(1 << 20, 'q');
    chown((work.path + "/f.bin").c_str(), WorkDir::uid(), WorkDir::gid());
    // Declared outside the block so that the streams outlive the test's session variable.
    std::unique_ptr<ReadStream> reader;
    std::unique_ptr<WriteStream> writer;
    {
        auto session = make_session(ssh_site(GetParam()));
        session->connect();
        reader = session->open_read(work.path + "/f.bin");
        char buffer[100];
        // At most 100 bytes of 1 MiB are taken, so the download is still unfinished when the
        // session closes.
        EXPECT_GT(reader->readinto(buffer), 0u);
        writer = session->open_write(work.path + "/g.bin");
        writer->write(std::string(1000, 'w'));
        session->close();
    }
    // Each stream is used once more and then destroyed, since both the call and the destructor
    // could reach for the closed connection. The writer is aborted, not closed, because its upload
    // was left incomplete.
    reader->close();
    reader.reset();
    writer->abort();
    writer.reset();
}
