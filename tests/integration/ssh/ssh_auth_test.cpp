// Logging in to OpenSSH's sshd (testservers/openssh) with key files, the SSH agent and keyboard-
// interactive, in the order the server allows; bad key files, silent agents and questions we
// cannot answer; and no passphrase or key bytes in any log line, message or settings file.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "config/config_store.h"
#include "config/secure_store.h"
#include "integration/ssh/ssh_it_support.h"
#include "net/net_error.h"
#include "security/errors.h"
#include "support/ssh_accounts.h"

namespace fs = std::filesystem;
using namespace zuvex;
using namespace zuvex::ssh_it;
using namespace zuvex::ssh_test;
using Clock = std::chrono::steady_clock;

namespace {

class SshLogin : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Ssh, SshLogin, ::testing::Values("sftp", "scp"));

const char* upper(const std::string& protocol) { return protocol == "sftp" ? "SFTP" : "SCP"; }

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A private folder for key files made by a test (owner-only, removed afterwards).
class KeyFolder {
public:
    KeyFolder() {
        char name[] = "/tmp/zvx-keys-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = name;
    }
    ~KeyFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0600) const {
        const std::string file = path + "/" + name;
        std::ofstream(file, std::ios::binary) << bytes;
        ::chmod(file.c_str(), mode);
        return file;
    }
    std::string path;
};

// The session's failure, or a test failure when it connected.
template <class Error>
std::optional<std::string> failure_of(RemoteSession& session) {
    try {
        session.connect();
    } catch (const Error& error) {
        return std::string(error.what());
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected kind of failure: " << error.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "logged in";
    return std::nullopt;
}

// The server's log lines written while `body` runs (port 2223 logs at DEBUG3).
template <class Body>
std::string server_log_during(int port, Body body) {
    const std::string log = server_dir() + "/sshd-" + std::to_string(port) + ".log";
    const std::size_t before = line_count(log);
    body();
    usleep(300000);  // let sshd write its last lines
    return lines_after(log, before);
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// A Unix socket that accepts agent connections and never answers.
class SilentAgent {
public:
    SilentAgent() {
        char name[] = "/tmp/zvx-silent-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        _folder = name;
        socket_path = _folder + "/agent.sock";
        _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(_fd, 8) != 0)
            throw std::runtime_error("cannot listen on " + socket_path);
        _accepting = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const int client = ::accept(_fd, nullptr, nullptr);
                if (client < 0) return;
                _clients.push_back(client);  // kept open, never read
            }
        });
        if (const char* previous = std::getenv("SSH_AUTH_SOCK")) _previous = previous;
        setenv("SSH_AUTH_SOCK", socket_path.c_str(), 1);
    }
    ~SilentAgent() {
        _previous ? setenv("SSH_AUTH_SOCK", _previous->c_str(), 1) : unsetenv("SSH_AUTH_SOCK");
        _accepting.request_stop();
        ::shutdown(_fd, SHUT_RDWR);
        _accepting.join();
        ::close(_fd);
        for (const int client : _clients) ::close(client);
        std::error_code ignored;
        fs::remove_all(_folder, ignored);
    }
    std::string socket_path;

private:
    std::string _folder;
    int _fd = -1;
    std::vector<int> _clients;
    std::optional<std::string> _previous;
    std::jthread _accepting;
};

// SSH_AUTH_SOCK set to `value` (or unset) while alive.
class AgentVariable {
public:
    explicit AgentVariable(const char* value) {
        if (const char* previous = std::getenv("SSH_AUTH_SOCK")) _previous = previous;
        value ? setenv("SSH_AUTH_SOCK", value, 1) : unsetenv("SSH_AUTH_SOCK");
    }
    ~AgentVariable() { _previous ? setenv("SSH_AUTH_SOCK", _previous->c_str(), 1) : unsetenv("SSH_AUTH_SOCK"); }

private:
    std::optional<std::string> _previous;
};

}  // namespace

// Every supported key type and file format, plain or protected, for both protocols. RSA keys
// sign with SHA-2: the DEBUG3 log of port 2223 names the algorithm the server verified.
TEST_P(SshLogin, EveryKeyTypeAndFormatLogsIn) {
    const struct {
        const char* file;
        bool protected_by_passphrase;
        const char* type;
    } cases[] = {
        {"id_ed25519", false, "ssh-ed25519"},          {"id_ed25519_protected", true, "ssh-ed25519"},
        {"id_ecdsa.pem", false, "ecdsa-sha2-nistp256"}, {"id_ecdsa384_protected.p8", true, "ecdsa-sha2-nistp384"},
        {"id_rsa", false, "ssh-rsa"},                   {"id_rsa_protected.pem", true, "ssh-rsa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Site site = key_site(GetParam(), c.file, c.protected_by_passphrase ? PASSPHRASE : "");
        site.port = 2223;
        LogLines log;
        MemoryTrustStore trust;
        const std::string seen = server_log_during(2223, [&] {
            auto session = make_session(site, log.fn(), &trust);
            ASSERT_NO_THROW(session->connect());
            EXPECT_EQ(session->home, "/home/tkey");
        });
        EXPECT_TRUE(log.has("status", std::string("Authentification par clé publique (") + c.type + ") : " + key_path(c.file)));
        EXPECT_NE(seen.find("Accepted publickey for tkey"), std::string::npos) << seen;
        if (std::string(c.type) == "ssh-rsa") {
            EXPECT_EQ(seen.find("pkalg ssh-rsa"), std::string::npos) << "SHA-1 RSA signature:\n" << seen;
            EXPECT_NE(seen.find("pkalg rsa-sha2-512"), std::string::npos) << seen;
        }
    }
}

// Files that cannot serve: a clear French message naming the file, never its contents; the
// log-in ends refused (the account accepts nothing else) without waiting for any time-out.
TEST_P(SshLogin, UnusableKeyFilesAreNamedAndRefused) {
    KeyFolder folder;
    const std::string good = read_text(key_path("id_ed25519"));
    const std::string protected_key = read_text(key_path("id_ed25519_protected"));
    const struct {
        std::string name;
        std::string file;
        std::string passphrase;
        std::string expected;
    } cases[] = {
        {"truncated", folder.write("truncated", good.substr(0, good.size() / 2)), "", " est tronqué ou endommagé"},
        {"damaged", folder.write("damaged", std::string(good).replace(good.size() / 2, 4, "*%*%")), "", " est tronqué ou endommagé"},
        {"public key", key_path("id_ed25519.pub"), "", " contient une clé publique : indiquez le fichier de la clé privée"},
        {"not a key", folder.write("notes.txt", "just some notes\n"), "", " n'est pas une clé privée SSH (format OpenSSH ou PEM attendu)"},
        {"missing", folder.path + "/absent", "", "Fichier de clé privée introuvable : "},
        {"loose permissions", folder.write("loose", good, 0644), "", " refusée : ses droits 0644 la laissent accessible à d'autres utilisateurs"},
        {"no passphrase", key_path("id_ed25519_protected"), "", " est protégée par une phrase secrète : indiquez-la"},
        {"wrong passphrase", key_path("id_ed25519_protected"), "Zvx-not-the-phrase-3Rt", "Phrase secrète incorrecte pour la clé privée "},
        {"wrong passphrase PEM", key_path("id_rsa_protected.pem"), "Zvx-not-the-phrase-3Rt", "Phrase secrète incorrecte pour la clé privée "},
        {"protected copy, loose", folder.write("loose-protected", protected_key, 0640), PASSPHRASE, " ses droits 0640 "},
    };
    const std::vector<std::string> key_lines = key_body_lines("id_ed25519");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Site site = account_site(GetParam(), "tkey");
        site.ssh_key_file = c.file;
        site.ssh_key_passphrase = c.passphrase;
        LogLines log;
        auto session = make_session(site, log.fn());
        const auto started = Clock::now();
        const auto message = failure_of<PermissionDeniedError>(*session);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
        ASSERT_TRUE(message);
        EXPECT_EQ(message->rfind(std::string("Authentification ") + upper(GetParam()) + " refusée : ", 0), 0u) << *message;
        EXPECT_NE(message->find(c.expected), std::string::npos) << *message;
        EXPECT_NE(message->find(c.file), std::string::npos) << *message;
        EXPECT_TRUE(log.any_contains(c.expected)) << "the problem is not logged";
        for (const std::string& line : key_lines) EXPECT_EQ(message->find(line), std::string::npos) << "key bytes shown";
        for (const std::string& secret : {PASSPHRASE, std::string("Zvx-not-the-phrase-3Rt")}) {
            EXPECT_EQ(message->find(secret), std::string::npos);
            EXPECT_FALSE(log.any_contains(secret));
        }
    }
}

// A key the server does not know: refused after one offer of it, never offered again.
TEST_P(SshLogin, UnknownKeyIsRefusedAfterOneRoundOfOffers) {
    Site site = key_site(GetParam(), "unknown_ed25519");
    site.port = 2223;
    std::optional<std::string> message;
    const std::string seen = server_log_during(2223, [&] {
        MemoryTrustStore trust;
        auto session = make_session(site, {}, &trust);
        message = failure_of<PermissionDeniedError>(*session);
    });
    ASSERT_TRUE(message);
    EXPECT_NE(message->find("clé " + key_path("unknown_ed25519") + " non acceptée par le serveur"), std::string::npos)
        << *message;
    EXPECT_NE(message->find("le serveur refuse la méthode publickey"), std::string::npos) << *message;
    EXPECT_EQ(count_of(seen, "userauth-request for user tkey service ssh-connection method publickey"), 1u) << seen;
}

// The changed host key is refused before any key leaves the program, whether from a file or
// from the agent: the server's log shows no authentication request at all.
TEST_P(SshLogin, ChangedHostKeyFailsBeforeAnyKeyIsOffered) {
    TestAgent agent({"id_ed25519"});
    Site from_file = key_site(GetParam(), "id_ed25519_protected", PASSPHRASE);
    Site from_agent = account_site(GetParam(), "tkey");
    for (Site site : {from_file, from_agent}) {
        site.port = 2223;
        MemoryTrustStore trust;
        trust.pin("ssh:127.0.0.1:2223", fingerprint_of_pub(server_dir() + "/host_a_ed25519.pub"));
        LogLines log;
        const std::string seen = server_log_during(2223, [&] {
            auto session = make_session(site, log.fn(), &trust);
            EXPECT_THROW(session->connect(), CertificateMismatch);
        });
        EXPECT_EQ(seen.find("userauth-request"), std::string::npos) << "a credential reached the server:\n" << seen;
        EXPECT_FALSE(log.any_contains("Authentification par"));
    }
}

// The agent: asked for by the site (beside a password), or used because the site names neither
// key file nor password; RSA keys in the agent sign with SHA-2 as well.
TEST_P(SshLogin, AgentLogsInWhenAskedOrWhenTheSiteHasNoOtherCredential) {
    TestAgent agent({"id_rsa", "id_ecdsa.pem"});
    Site asked = account_site(GetParam(), "tkey");
    asked.ssh_agent = true;
    asked.password = "tkey-has-no-password";
    Site implicit = account_site(GetParam(), "tkey");
    for (const Site& site : {asked, implicit}) {
        LogLines log;
        auto session = make_session(site, log.fn());
        ASSERT_NO_THROW(session->connect());
        EXPECT_EQ(session->home, "/home/tkey");
        EXPECT_TRUE(log.has("status", "Authentification par l'agent SSH (" + agent.socket + ")"));
    }
    // A site with a password that does not ask for the agent never uses it (as before).
    Site password_only = account_site(GetParam(), "tkey");
    password_only.password = "tkey-has-no-password";
    LogLines log;
    auto session = make_session(password_only, log.fn());
    const auto message = failure_of<PermissionDeniedError>(*session);
    ASSERT_TRUE(message);
    EXPECT_NE(message->find("le serveur n'accepte que les clés (publickey)"), std::string::npos) << *message;
    EXPECT_FALSE(log.any_contains("agent"));
}

// An agent that cannot help: a socket nobody answers on (bounded by the time-out, never a hang),
// a missing socket, no SSH_AUTH_SOCK at all, an agent without the right key.
TEST_P(SshLogin, UnhelpfulAgentsEndInAClearRefusal) {
    Site site = account_site(GetParam(), "tkey");
    site.ssh_agent = true;
    {
        SilentAgent silent;
        auto session = make_session(site, {}, nullptr, 3);
        const auto started = Clock::now();
        const auto message = failure_of<PermissionDeniedError>(*session);
        const auto elapsed = Clock::now() - started;
        EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
        EXPECT_LT(elapsed, std::chrono::seconds(10));
        ASSERT_TRUE(message);
        EXPECT_NE(message->find("L'agent SSH (" + silent.socket_path + ") n'a pas répondu en 3 s"), std::string::npos)
            << *message;
    }
    const struct {
        const char* name;
        std::optional<std::string> socket;
        std::vector<std::string> keys;
        std::string expected;
    } cases[] = {
        {"missing socket", "/tmp/zvx-no-such-agent.sock", {}, "Agent SSH injoignable (/tmp/zvx-no-such-agent.sock) : socket introuvable"},
        {"no variable", std::nullopt, {}, "Agent SSH demandé, mais aucun agent n'est joignable (SSH_AUTH_SOCK n'est pas défini)"},
        {"wrong key", "", {"unknown_ed25519"}, "aucune clé de l'agent SSH n'est acceptée par le serveur"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TestAgent> agent;
        if (!c.keys.empty()) agent.emplace(c.keys);
        AgentVariable variable(agent ? agent->socket.c_str() : c.socket ? c.socket->c_str() : nullptr);
        auto session = make_session(site);
        const auto message = failure_of<PermissionDeniedError>(*session);
        ASSERT_TRUE(message);
        EXPECT_NE(message->find(c.expected), std::string::npos) << *message;
    }
}

// Cancelling a log-in that waits for a silent agent ends it at once, long before the time-out.
TEST_P(SshLogin, CancelEndsAWaitForASilentAgent) {
    SilentAgent silent;
    Site site = account_site(GetParam(), "tkey");
    site.ssh_agent = true;
    CancellationEvent stop;
    NetTuning tuning;
    tuning.timeout = 60;
    tuning.cancel = stop.token();
    std::unique_ptr<RemoteSession> session;
    if (GetParam() == "scp") {
        session = std::make_unique<ScpSession>(site, tuning);
    } else {
        session = std::make_unique<SftpSession>(site, tuning);
    }
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop.set();
    });
    const auto started = Clock::now();
    EXPECT_THROW(session->connect(), TransferCancelled);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

// Keyboard-interactive: PAM's "Password:" gets the site's password; a wrong one is refused.
TEST_P(SshLogin, KeyboardInteractiveAnswersThePasswordPrompt) {
    Site site = account_site(GetParam(), "tkbd");
    site.password = KBD_PASSWORD;
    LogLines log;
    auto session = make_session(site, log.fn());
    ASSERT_NO_THROW(session->connect());
    EXPECT_EQ(session->home, "/home/tkbd");
    EXPECT_TRUE(log.has("status", "Méthodes d'authentification acceptées par le serveur : keyboard-interactive"));
    EXPECT_TRUE(log.has("status", "Authentification clavier-interactif"));

    site.password = "Zvx-wrong-kbd-8Pz";
    LogLines wrong_log;
    auto wrong = make_session(site, wrong_log.fn());
    const auto message = failure_of<PermissionDeniedError>(*wrong);
    ASSERT_TRUE(message);
    EXPECT_FALSE(wrong_log.any_contains("Zvx-wrong-kbd-8Pz"));
    EXPECT_EQ(message->find("Zvx-wrong-kbd-8Pz"), std::string::npos);
}

// An expired password: after the password PAM asks for a new one. We answer no other question,
// say which one was asked, and end refused at once.
TEST_P(SshLogin, OtherKeyboardInteractiveQuestionsAreReportedNotAnswered) {
    Site site = account_site(GetParam(), "texpired");
    site.password = EXPIRED_PASSWORD;
    LogLines log;
    auto session = make_session(site, log.fn());
    const auto started = Clock::now();
    const auto message = failure_of<PermissionDeniedError>(*session);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(message);
    EXPECT_NE(message->find("Question d'authentification sans réponse : « "), std::string::npos) << *message;
    EXPECT_NE(message->find("password"), std::string::npos) << *message;
    EXPECT_FALSE(log.any_contains(EXPIRED_PASSWORD));
}

// The server offers all three methods: the order is publickey, keyboard-interactive, password,
// and the first success ends the log-in.
TEST_P(SshLogin, MethodsAreTriedInOpensshOrder) {
    const struct {
        const char* name;
        const char* key;
        std::string password;
        const char* accepted;
        std::vector<std::string> steps;
    } cases[] = {
        {"key and password", "id_ed25519", "tmultipass", "Accepted publickey for tmulti", {"clé publique"}},
        {"unknown key, then password", "unknown_ed25519", "tmultipass", "Accepted keyboard-interactive/pam for tmulti",
         {"clé publique", "clavier-interactif"}},
        {"password only", "", "tmultipass", "Accepted keyboard-interactive/pam for tmulti", {"clavier-interactif"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Site site = account_site(GetParam(), "tmulti", 2223);
        if (*c.key) site.ssh_key_file = key_path(c.key);
        site.password = c.password;
        LogLines log;
        const std::string seen = server_log_during(2223, [&] {
            MemoryTrustStore trust;
            auto session = make_session(site, log.fn(), &trust);
            ASSERT_NO_THROW(session->connect());
        });
        EXPECT_NE(seen.find(c.accepted), std::string::npos) << seen;
        EXPECT_EQ(seen.find("method password"), std::string::npos) << "password tried after a success:\n" << seen;
        std::vector<std::string> steps;
        for (const auto& [kind, line] : log.lines)
            if (line.starts_with("Authentification par clé publique")) steps.push_back("clé publique");
            else if (line == "Authentification clavier-interactif") steps.push_back("clavier-interactif");
            else if (line == "Authentification par mot de passe") steps.push_back("mot de passe");
        EXPECT_EQ(steps, c.steps);
    }
}

// The passphrase and the key's bytes appear in no log line, no error message and no settings
// file, whether the log-in works or fails.
TEST_P(SshLogin, NoPassphraseOrKeyBytesInLogsMessagesOrSettings) {
    KeyFolder folder;
    // A protected key the server does not know: decrypted with the passphrase, then refused.
    const std::string refused_key = folder.write("refused", read_text(key_path("unknown_ed25519")));
    ASSERT_EQ(run_program({"ssh-keygen", "-q", "-p", "-P", "", "-N", PASSPHRASE, "-f", refused_key}), 0);
    std::vector<std::string> secrets = {PASSPHRASE};
    for (const std::string& key : {key_path("id_rsa_protected.pem"), refused_key, key_path("id_ed25519"),
                                   key_path("id_ecdsa384_protected.p8")})
        for (const std::string& line : key_body_lines(key)) secrets.push_back(line);
    std::vector<std::string> texts;

    Site site = key_site(GetParam(), "id_rsa_protected.pem", PASSPHRASE);
    LogLines log;
    {
        auto session = make_session(site, log.fn());
        ASSERT_NO_THROW(session->connect());
        // The safe logger masks the passphrase, and whole key files of every format.
        session->log("status", "phrase du site : " + PASSPHRASE);
        for (const char* key : {"id_rsa_protected.pem", "id_ed25519", "id_ecdsa384_protected.p8"})
            session->log("error", std::string("clé collée : ") + read_text(key_path(key)));
    }
    Site wrong = site;
    wrong.ssh_key_file = refused_key;
    auto failing = make_session(wrong, log.fn());
    if (const auto message = failure_of<PermissionDeniedError>(*failing)) texts.push_back(*message);
    for (const auto& [kind, line] : log.lines) texts.push_back(line);

    KeyFolder config;
    {
        // Sealed with a key file of the test's own, never the user's keyring or data folder.
        std::vector<std::unique_ptr<MasterKeyHolder>> holders;
        holders.push_back(make_key_file_holder(folder.path + "/master.key"));
        use_key_holders(std::move(holders));
        ConfigStore store(config.path);
        store.set_sites({site});
        store.save_sites();
        store.save_settings();
        ConfigStore again(config.path);
        ASSERT_EQ(again.sites()->size(), 1u);
        EXPECT_EQ((*again.sites())[0].ssh_key_passphrase, PASSPHRASE);
    }
    for (const auto& file : fs::directory_iterator(config.path)) texts.push_back(read_text(file.path()));

    for (const std::string& text : texts)
        for (std::size_t i = 0; i < secrets.size(); ++i)
            EXPECT_EQ(text.find(secrets[i]), std::string::npos) << "secret " << i << " in: " << text.substr(0, 200);
}
