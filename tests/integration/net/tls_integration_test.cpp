// TLS against `openssl s_server`: protocol versions, server name indication, fingerprints,
// verification, session resumption and tickets, time-outs, and trust on first use.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "integration/net/peers.h"
#include "config/config_store.h"
#include "net/net_error.h"
#include "net/tcp.h"
#include "net/tls/tls_context.h"
#include "net/tls/tls_stream.h"
#include "security/errors.h"
#include "sessions/remote_session.h"
#include "support/memory_trust_store.h"

namespace zuvex {
namespace {

using namespace std::chrono_literals;
using test::OpenSslServer;
using test::pki;

// Certificate authorities come from the system store only, never from the test environment.
class TlsTest : public testing::Test {
protected:
    // Runs before each test because some tests set SSL_CERT_FILE, and the environment belongs to
    // the whole process: without this, an authority trusted in one test would still be trusted in
    // the next.
    void SetUp() override {
        for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) ::unsetenv(name);
    }
};

std::unique_ptr<TlsStream> open_tls(int port, const std::string& host, std::shared_ptr<SSL_CTX> context = nullptr,
                                    std::shared_ptr<SSL_SESSION> resume = nullptr,
                                    std::chrono::milliseconds timeout = 10s) {
    // The pinned configuration accepts any certificate during the handshake, which suits the
    // self-signed test servers.
    if (!context) context = tls_client_context(TlsTrust::pinned);
    return std::make_unique<TlsStream>(create_tuned_connection("127.0.0.1", port, timeout, NetTuning{}),
                                       std::move(context), host, std::move(resume));
}

// The line must come without its newline, which is added here. The reply includes its newline;
// what it contains depends on the server: s_server reverses the line, ConcurrentTlsServer returns
// it unchanged.
std::string exchange_line(TlsStream& tls, const std::string& line) {
    tls.write_all(line + "\n");
    std::string reply;
    char byte = 0;
    while (reply.empty() || reply.back() != '\n') {
        // Reading one byte at a time leaves everything after the newline in the stream. At end of
        // stream the partial reply is returned, so the caller's comparison fails instead of the
        // loop spinning.
        if (tls.read_some(std::span(&byte, 1)) == 0) break;
        reply += byte;
    }
    return reply;
}

struct VersionCase {
    const char* name;
    std::string option;
    std::string version;
};

// WithParamInterface adds the parameter without a second testing::Test base, which TestWithParam
// would bring in beside TlsTest.
class TlsVersion : public TlsTest, public testing::WithParamInterface<VersionCase> {};

TEST_P(TlsVersion, HandshakeGivesTheCertificateFingerprintAsOpenSslPrintsIt) {
    OpenSslServer server({GetParam().option});
    auto tls = open_tls(server.port(), "127.0.0.1");
    tls->handshake();
    EXPECT_EQ(tls->protocol_version(), GetParam().version);
    // No session was offered, so this must be a full handshake.
    EXPECT_FALSE(tls->session_reused());
    const std::string fingerprint = tls->peer_fingerprint();
    // 32 bytes written as two hexadecimal digits each, with 31 colons between them: 64 + 31 = 95.
    EXPECT_EQ(fingerprint.size(), 95u);
    EXPECT_EQ(fingerprint, test::openssl_fingerprint(pki("cert.pem")));
    EXPECT_EQ(exchange_line(*tls, "bonjour"), "ruojnob\n");
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersion,
                         testing::Values(VersionCase{"tls12", "-tls1_2", "TLSv1.2"},
                                         VersionCase{"tls13", "-tls1_3", "TLSv1.3"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TlsTest, ServerOfferingOnlyTls11IsRefused) {
    // Security level 0 lets the server really offer TLS 1.1, which recent OpenSSL versions rule
    // out at their default level. Without it the handshake could fail on the server's side and
    // prove nothing about the client's minimum.
    OpenSslServer server({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    auto tls = open_tls(server.port(), "127.0.0.1");
    try {
        tls->handshake();
        FAIL() << "TLS 1.1 accepted";
    } catch (const TlsVerificationError& error) {
        EXPECT_EQ(error.message(), "Échec de la négociation TLS avec 127.0.0.1 : version du protocole refusée (TLS 1.2 minimum)");
        // Trying again cannot change what the server supports, so the error must count as
        // permanent.
        EXPECT_TRUE(is_permanent(error));
    }
}

TEST_F(TlsTest, ServerNameIsSentForNamesAndNotForAddresses) {
    // The server answers with cert2 only when the client names "localhost".
    // s_server serves one connection at a time: each one is closed before the next.
    OpenSslServer server({"-servername", "localhost", "-cert2", pki("cert2.pem").string(), "-key2",
                          pki("key2.pem").string()});
    {
        auto named = open_tls(server.port(), "localhost");
        named->handshake();
        EXPECT_EQ(named->peer_fingerprint(), test::openssl_fingerprint(pki("cert2.pem")));
    }
    // The bracketed form must be recognised as an address as well. With no name sent, the server
    // falls back to its first certificate.
    for (const std::string address : {"127.0.0.1", "[127.0.0.1]"}) {
        auto literal = open_tls(server.port(), address);
        literal->handshake();
        EXPECT_EQ(literal->peer_fingerprint(), test::openssl_fingerprint(pki("cert.pem"))) << address;
    }
}

TEST_F(TlsTest, VerifyingConfigurationRefusesAServerTheSystemDoesNotTrust) {
    OpenSslServer server({});
    // The TCP connection succeeds and the name is a plausible one; the certificate is refused
    // because it is signed by itself and is absent from the system store.
    auto tls = open_tls(server.port(), "localhost", tls_client_context(TlsTrust::verifying));
    try {
        tls->handshake();
        FAIL() << "self-signed certificate accepted";
    } catch (const TlsVerificationError& error) {
        EXPECT_EQ(error.message(), "Certificat du serveur localhost refusé : certificat auto-signé");
    }
}

TEST_F(TlsTest, ExpiredCertificateIsAcceptedWhenPinnedAndRefusedWhenVerified) {
    const auto expired = test::expired_certificate();
    OpenSslServer server({"-cert", expired.string()});
    {
        // The inner block destroys this stream before the next connection, as the server handles
        // one at a time.
        auto pinned = open_tls(server.port(), "localhost");
        pinned->handshake();
        EXPECT_EQ(pinned->peer_fingerprint(), test::openssl_fingerprint(expired));
    }
    ::setenv("SSL_CERT_FILE", expired.c_str(), 1);  // trusted, yet out of date
    // Needs a context of its own: the shared verifying one may have been built by an earlier test,
    // before SSL_CERT_FILE was set, and would not know this authority.
    auto verified = open_tls(server.port(), "localhost", new_tls_client_context(TlsTrust::verifying));
    try {
        verified->handshake();
        FAIL() << "expired certificate accepted";
    } catch (const TlsVerificationError& error) {
        // Since the certificate itself is the trusted authority here, the date is what remains to
        // object to, and the message must say so rather than call it self-signed.
        EXPECT_EQ(error.message(), "Certificat du serveur localhost refusé : certificat expiré");
    }
}

TEST_F(TlsTest, ServerThatDoesNotSpeakTlsIsRefusedClearly) {
    test::GreetingEchoServer plain;  // greets in clear text, like an FTP server on its plain port
    auto tls = open_tls(plain.port(), "127.0.0.1");
    try {
        tls->handshake();
        FAIL() << "handshake returned";
    } catch (const TlsVerificationError& error) {
        // The greeting arrives where a TLS record is expected. The message has to point at the
        // port not speaking TLS, which a user can act on, instead of a general protocol failure.
        EXPECT_EQ(error.message(), "Échec de la négociation TLS avec 127.0.0.1 : le serveur ne répond pas en TLS sur ce port");
    }
}

TEST_F(TlsTest, VerifyingConfigurationChecksTheHostName) {
    ::setenv("SSL_CERT_FILE", pki("cert.pem").c_str(), 1);  // the test certificate as an authority
    // Built after SSL_CERT_FILE is set, so it trusts the test certificate. All four hosts share
    // it, which works because the name to check belongs to each stream and not to the context.
    const auto context = new_tls_client_context(TlsTrust::verifying);
    OpenSslServer server({});
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        auto tls = open_tls(server.port(), host, context);
        EXPECT_NO_THROW(tls->handshake()) << host;
    }
    for (const std::string host : {"other.invalid", "127.0.0.2"}) {
        auto tls = open_tls(server.port(), host, context);
        try {
            tls->handshake();
            FAIL() << host << " accepted";
        } catch (const TlsVerificationError& error) {
            // OpenSSL checks addresses and names separately, so each kind of mismatch has its own
            // wording.
            EXPECT_EQ(error.message(), "Certificat du serveur " + host
                                           + (host == "127.0.0.2" ? " refusé : l'adresse IP ne correspond pas au certificat"
                                                                  : " refusé : le nom d'hôte ne correspond pas au certificat"));
        }
    }
}

TEST_F(TlsTest, ConfigurationsAreSharedAndNeverBelowTls12) {
    // Sized before the threads start, so no slot moves and each thread writes to its own without a
    // lock.
    std::vector<std::shared_ptr<SSL_CTX>> seen(8);
    {
        std::vector<std::jthread> threads;
        // The threads race for the shared configuration, possibly for its very first creation.
        // Leaving the block joins them, so the slots are complete before they are compared.
        for (auto& slot : seen) threads.emplace_back([&slot] { slot = tls_client_context(TlsTrust::pinned); });
    }
    for (const auto& context : seen) EXPECT_EQ(context, seen.front());
    // A default site and default tuning lead to the pinned configuration, the same object and not
    // merely an equal one.
    EXPECT_EQ(build_tls_context(Site{}, NetTuning{}), seen.front());
    EXPECT_NE(tls_client_context(TlsTrust::verifying), seen.front());
    for (const TlsTrust trust : {TlsTrust::pinned, TlsTrust::verifying}) {
        SSL_CTX* context = tls_client_context(trust).get();
        EXPECT_EQ(SSL_CTX_get_min_proto_version(context), TLS1_2_VERSION);
        // With SSL_VERIFY_NONE the handshake does not stop on an untrusted certificate; trust then
        // rests on comparing the fingerprint afterwards, as TlsProbeSession does.
        EXPECT_EQ(SSL_CTX_get_verify_mode(context), trust == TlsTrust::pinned ? SSL_VERIFY_NONE : SSL_VERIFY_PEER);
    }
}

class TlsResumption : public TlsTest, public testing::WithParamInterface<VersionCase> {};

TEST_P(TlsResumption, FreshestSessionOfAConnectionResumesTheNext) {
    OpenSslServer server({GetParam().option});
    auto control = open_tls(server.port(), "127.0.0.1");
    control->handshake();
    EXPECT_EQ(exchange_line(*control, "liste"), "etsil\n");  // TLS 1.3 tickets are read here
    // Taken after the exchange, because under TLS 1.3 tickets come in after the handshake and are
    // picked up while reading.
    auto session = control->latest_session();
    const std::string fingerprint = control->peer_fingerprint();
    control->shutdown();  // s_server serves one connection at a time
    control.reset();
    // Each round resumes from the session the previous round left, so a resumed connection must
    // itself yield a resumable session. Offering the first session three times would not show
    // that.
    for (int i = 0; i < 3; ++i) {
        // A null session would make open_tls run a full handshake without complaint, so the chain
        // stops here with the round at which it broke.
        ASSERT_TRUE(session) << "no resumable session after " << i << " resumptions";
        auto data = open_tls(server.port(), "127.0.0.1", nullptr, session);
        data->handshake();
        EXPECT_TRUE(data->session_reused()) << i;
        // A resumed handshake does not send the certificate again, so the fingerprint has to come
        // from the resumed session. Callers can therefore check it on every connection.
        EXPECT_EQ(data->peer_fingerprint(), fingerprint);
        EXPECT_EQ(exchange_line(*data, "abc"), "cba\n");
        data->shutdown();
        session = data->latest_session();  // the freshest one: a new ticket under TLS 1.3
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsResumption,
                         testing::Values(VersionCase{"tls12", "-tls1_2", "TLSv1.2"},
                                         VersionCase{"tls13", "-tls1_3", "TLSv1.3"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TlsTest, ClosingReadsTheTicketsTheServerSentAfterTheHandshake) {
    // An upload's data connection: the client only writes, so the TLS 1.3 tickets the server
    // sent after the handshake are still unread when the upload ends.
    OpenSslServer server({"-tls1_3"});
    auto upload = open_tls(server.port(), "127.0.0.1");
    upload->handshake();
    // Without a newline the line-reversing server has nothing to answer, so the client gets no
    // reason to read.
    upload->write_all(std::string_view("data without newline"));
    // Shows that the tickets really are unread at this point; otherwise the check after the close
    // would prove nothing about draining.
    EXPECT_FALSE(upload->latest_session());
    upload->close_notify_and_drain();
    const auto ticket = upload->latest_session();
    ASSERT_TRUE(ticket);
    // The first stream object still exists here, so it is the draining close, not a destructor,
    // that must have freed the server for this connection.
    auto next = open_tls(server.port(), "127.0.0.1", nullptr, ticket);
    next->handshake();
    EXPECT_TRUE(next->session_reused());
}

TEST_F(TlsTest, HandshakeTimesOutOnAServerThatNeverAnswers) {
    // The kernel completes TCP connections to a listening socket before anyone accepts them, so
    // connecting succeeds and the wait happens in the handshake.
    test::Listener silent;
    auto tls = open_tls(silent.port(), "127.0.0.1", nullptr, nullptr, 300ms);
    try {
        tls->handshake();
        FAIL() << "handshake returned";
    } catch (const TlsVerificationError&) {
        FAIL() << "a time-out is not a verification failure";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::timed_out);
        // The limit appears in seconds with a French decimal comma: 300 ms becomes 0,3 s.
        EXPECT_EQ(std::string(error.what()), "Lecture réseau : délai d'attente dépassé (0,3 s)");
    }
}

TEST_F(TlsTest, ServerHangingUpDuringTheHandshakeIsARetryableConnectionError) {
    test::Listener listener;
    // Connecting comes first, so that accept has a connection to return; closing it then leaves
    // the client to start its handshake with a peer that has gone.
    auto tls = open_tls(listener.port(), "127.0.0.1");
    ::close(listener.accept());
    try {
        tls->handshake();
        FAIL() << "handshake returned";
    } catch (const TlsVerificationError& error) {
        FAIL() << "permanent: " << error.what();
    } catch (const std::system_error& error) {
        // A dropped connection may well succeed next time, unlike a verification failure, so it
        // must not be classed as permanent.
        EXPECT_FALSE(is_permanent(error));
    }
}

TEST_F(TlsTest, PeerVanishingWithoutCloseNotifyReadsAsEndOfStreamAndIsTold) {
    OpenSslServer server({"-tls1_3"});
    auto tls = open_tls(server.port(), "127.0.0.1");
    tls->handshake();
    EXPECT_EQ(exchange_line(*tls, "x"), "x\n");
    // The process dies without sending close_notify, while the kernel still closes its socket. The
    // client therefore sees TCP end but no end of the TLS stream.
    server.kill_now();
    char buffer[64];
    // The read returns 0 like an ordinary end and does not throw; the flag checked next is what
    // lets a caller tell possibly cut-off data from a complete stream.
    EXPECT_EQ(tls->read_some(buffer), 0u);
    EXPECT_TRUE(tls->eof_without_close_notify());
}

TEST_F(TlsTest, CleanCloseIsEndOfStreamWithCloseNotify) {
    OpenSslServer server({"-tls1_2"});
    auto tls = open_tls(server.port(), "127.0.0.1");
    tls->handshake();
    tls->write_all(std::string_view("CLOSE\n"));  // s_server -rev sends close_notify on "CLOSE"
    char buffer[64];
    // Discards whatever the server still sends, since the flag means something only once the end
    // has been reached.
    while (tls->read_some(buffer) > 0) {
    }
    EXPECT_FALSE(tls->eof_without_close_notify());
}

// An OpenSSL server answering many connections at once (s_server takes one at a time): echoes
// what it reads. TLS 1.3 by default, so every connection also receives tickets.
class ConcurrentTlsServer {
public:
    ConcurrentTlsServer() : _context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
        SSL_CTX_use_certificate_file(_context.get(), pki("cert.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(_context.get(), pki("key.pem").c_str(), SSL_FILETYPE_PEM);
        // Started last, once the certificate and key are loaded, because a client may connect as
        // soon as the thread accepts.
        _thread = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    int port() const { return _listener.port(); }

private:
    void serve(const std::stop_token& stop) {
        test::accept_each(_listener, stop, [this](int fd) { echo(fd); });
    }
    // Owns the descriptor: SSL_set_fd does not hand it over to OpenSSL, so SSL_free leaves it open
    // and it is closed separately on every path, including a failed handshake.
    void echo(int fd) {
        SSL* ssl = SSL_new(_context.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            char buffer[4096];
            int n = 0;
            while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) SSL_write(ssl, buffer, n);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
    }

    std::shared_ptr<SSL_CTX> _context;
    test::Listener _listener{64};
    // Declared last so that it is destroyed first: its destructor requests a stop and joins while
    // the listener and context it uses still exist.
    std::jthread _thread;
};

TEST_F(TlsTest, ManyThreadsShareOneConfigurationAndEachKeepsItsOwnTickets) {
    ConcurrentTlsServer server;
    constexpr int THREADS = 8;
    constexpr int CONNECTIONS = 6;
    std::atomic<int> resumed{0};
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < THREADS; ++t) {
            workers.emplace_back([&, t] {
                // Belongs to one worker and starts null, so the first connection is a full
                // handshake and each later one offers the ticket from the connection before it.
                std::shared_ptr<SSL_SESSION> session;
                for (int i = 0; i < CONNECTIONS; ++i) {
                    auto tls = open_tls(server.port(), "127.0.0.1", nullptr, session);
                    tls->handshake();
                    if (tls->session_reused()) ++resumed;
                    const std::string line = "worker " + std::to_string(t) + " connection " + std::to_string(i) + "\n";
                    // exchange_line adds the newline itself, so it is cut off here; this server
                    // echoes without reversing, and the reply must equal the full line. A reply
                    // with another worker's numbers would show streams mixed up.
                    if (exchange_line(*tls, line.substr(0, line.size() - 1)) != line) ADD_FAILURE() << line;
                    session = tls->latest_session();
                    if (!session) ADD_FAILURE() << "no ticket on " << line;
                    tls->close_notify_and_drain();
                }
            });
        }
    }
    // Only the first connection of each worker cannot resume: 8 × (6 − 1) = 40. The block above
    // has joined the workers, so the count is final.
    EXPECT_EQ(resumed.load(), THREADS * (CONNECTIONS - 1));
}

// ---- trust on first use ----

using testing_support::MemoryTrustStore;

// The FTPS order of steps: TLS handshake, then the pinned fingerprint, then (not here) log-in.
class TlsProbeSession final : public RemoteSession {
public:
    using RemoteSession::RemoteSession;
    // The fingerprint exists only after the handshake, and checking it there stops an unknown
    // server before any credentials would be sent. A mismatch throws out of connect with _tls
    // still set; close or destruction releases it.
    RemoteSession& connect() override {
        auto tcp = create_tuned_connection(site.clean_host(), site.effective_port(), 10s, tuning, true);
        _tls = std::make_unique<TlsStream>(std::move(tcp), build_tls_context(site, tuning), site.clean_host());
        _tls->handshake();
        check_fingerprint("tls", _tls->peer_fingerprint());
        return *this;
    }
    void close() noexcept override { _tls.reset(); }
    // This and the overrides below are placeholders that let the class be instantiated; the tests
    // call just connect and close.
    std::vector<RemoteEntry> listdir(const std::string&) override { return {}; }
    void mkdir(const std::string&) override {}
    void rmdir(const std::string&) override {}
    void delete_file(const std::string&) override {}
    void rename(const std::string&, const std::string&) override {}
    void chmod(const std::string&, int) override {}
    std::optional<std::int64_t> size(const std::string&) override { return std::nullopt; }
    std::optional<double> mtime(const std::string&) override { return std::nullopt; }
    std::unique_ptr<ReadStream> open_read(const std::string&, ReadOptions) override { return nullptr; }
    std::unique_ptr<WriteStream> open_write(const std::string&, WriteOptions) override { return nullptr; }

private:
    std::unique_ptr<TlsStream> _tls;
};

struct LogLines {
    std::vector<std::string> lines;
    // The returned function keeps a pointer to this object, so the LogLines must outlive the
    // session that logs through it. Entries read "kind|message".
    LogFn fn() {
        return [this](std::string_view kind, std::string_view message) {
            lines.push_back(std::string(kind) + "|" + std::string(message));
        };
    }
};

Site site_at(const std::string& host, int port) {
    Site site;
    site.protocol = "ftp";
    site.host = host;
    site.port = port;
    return site;
}

TEST_F(TlsTest, FirstContactPinsLaterContactsMustMatch) {
    // Shared by all three sessions, which stand for separate contacts with the same address over
    // time.
    MemoryTrustStore trust;
    LogLines log;
    const std::string fp1 = test::openssl_fingerprint(pki("cert.pem"));
    const std::string fp2 = test::openssl_fingerprint(pki("cert2.pem"));
    int port = 0;
    {
        // The block ends this server so that the port is free for the second one; pins are keyed
        // by host and port, so a different port would count as a first contact.
        OpenSslServer server({});
        port = server.port();
        TlsProbeSession first(site_at("127.0.0.1", port), NetTuning{}, log.fn(), &trust);
        first.connect();
        first.close();  // s_server serves one connection at a time
        EXPECT_EQ(log.lines, std::vector<std::string>{"status|Nouvelle empreinte tls enregistrée (TOFU) : " + fp1});
        TlsProbeSession second(site_at("127.0.0.1", port), NetTuning{}, log.fn(), &trust);
        second.connect();
        // A matching fingerprint is accepted silently: the single line is still the one from the
        // first contact.
        EXPECT_EQ(log.lines.size(), 1u);
    }
    // The same address and port now presents another certificate.
    OpenSslServer changed({"-cert", pki("cert2.pem").string(), "-key", pki("key2.pem").string()}, port);
    TlsProbeSession third(site_at("127.0.0.1", port), NetTuning{}, log.fn(), &trust);
    try {
        third.connect();
        FAIL() << "changed certificate accepted";
    } catch (const CertificateMismatch& error) {
        EXPECT_EQ(std::string(error.what()), "ALERTE SÉCURITÉ : l'empreinte tls du serveur a changé !\nConnue : " + fp1
                                                 + "\nReçue : " + fp2 + "\nConnexion refusée (possible attaque MITM).");
        EXPECT_TRUE(is_permanent(error));
    }
    EXPECT_EQ(trust.pinned().at("tls:127.0.0.1:" + std::to_string(port)), fp1);  // never replaced
}

TEST_F(TlsTest, HostNameAddressAndPortArePinnedIndependently) {
    MemoryTrustStore trust;
    OpenSslServer server({});
    OpenSslServer other_port({"-cert", pki("cert2.pem").string(), "-key", pki("key2.pem").string()});
    // The same server under two names gives two pins, since the key uses the host as the site
    // states it and not the address it resolves to.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        TlsProbeSession session(site_at(host, server.port()), NetTuning{}, {}, &trust);
        session.connect();
    }
    TlsProbeSession session(site_at("127.0.0.1", other_port.port()), NetTuning{}, {}, &trust);
    session.connect();  // another certificate, but another port: a server of its own
    const std::string p = std::to_string(server.port());
    const std::string fp = test::openssl_fingerprint(pki("cert.pem"));
    // Compares the whole map, so a surplus pin fails the test as surely as a missing one.
    EXPECT_EQ(trust.pinned(), (std::map<std::string, std::string>{
                                   {"tls:127.0.0.1:" + p, fp},
                                   {"tls:localhost:" + p, fp},
                                   {"tls:127.0.0.1:" + std::to_string(other_port.port()),
                                    test::openssl_fingerprint(pki("cert2.pem"))}}));
}

TEST_F(TlsTest, PinsPersistInTheConfigurationStore) {
    // The process id keeps test processes that run at the same time apart; the folder is cleared
    // first in case an earlier process with the same id left one behind.
    const auto folder = test::run_dir() / ("tofu-store-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    int port = 0;
    {
        OpenSslServer server({});
        port = server.port();
        // Serves as the session's trust store and is destroyed with the block, so the store opened
        // afterwards can know the pin only from the folder.
        ConfigStore store(folder);
        TlsProbeSession session(site_at("127.0.0.1", port), NetTuning{}, {}, &store);
        session.connect();
    }
    ConfigStore reopened(folder);
    EXPECT_EQ(reopened.trusted_fingerprint("tls:127.0.0.1:" + std::to_string(port)),
              test::openssl_fingerprint(pki("cert.pem")));
    OpenSslServer changed({"-cert", pki("cert2.pem").string(), "-key", pki("key2.pem").string()}, port);
    TlsProbeSession session(site_at("127.0.0.1", port), NetTuning{}, {}, &reopened);
    // The reloaded pin must still be enforced, not merely readable.
    EXPECT_THROW(session.connect(), CertificateMismatch);
    std::filesystem::remove_all(folder);
}

// With a null trust store no fingerprint is compared or remembered, so both certificates are
// accepted.
TEST_F(TlsTest, SessionWithoutTrustStoreConnectsToAnyServer) {
    for (const std::string cert : {"cert", "cert2"}) {
        OpenSslServer server({"-cert", pki(cert + ".pem").string(), "-key", pki((cert == "cert" ? "key" : "key2") + std::string(".pem")).string()});
        TlsProbeSession session(site_at("127.0.0.1", server.port()), NetTuning{}, {}, nullptr);
        EXPECT_NO_THROW(session.connect());
    }
}

}  // namespace
}  // namespace zuvex
