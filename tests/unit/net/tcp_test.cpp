// TCP streams, socket tuning and tuned connections on loopback.
#include <gtest/gtest.h>

#include <climits>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "net/net_error.h"
#include "net/proxy/proxy.h"
#include "net/tcp.h"
#include "security/errors.h"
#include "unit/net/loopback.h"
#include "util/cancellation.h"

namespace zuvex {
namespace {

using namespace std::chrono_literals;
using test::closed_port;
using test::Listener;
using test::loopback_address;
using test::ResolverOverride;

int int_option(int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, option, &value, &length);
    return value;
}

struct FreshSocket {
    FreshSocket() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~FreshSocket() { ::close(fd); }
    int fd;
};

// ---- tune_socket ----

struct TuneCase {
    const char* name;
    bool control;
    int socket_buffer;
    bool keepalive;
    bool expect_nodelay;
    bool expect_keepalive;
    bool expect_buffers;
};

class TuneSocket : public testing::TestWithParam<TuneCase> {};

TEST_P(TuneSocket, AppliesTheOptionsOfItsKind) {
    const TuneCase& c = GetParam();
    FreshSocket reference;
    FreshSocket tuned;
    NetTuning tuning;
    tuning.socket_buffer = c.socket_buffer;
    tuning.tcp_keepalive = c.keepalive;
    tune_socket(tuned.fd, tuning, c.control);

    EXPECT_EQ(int_option(tuned.fd, IPPROTO_TCP, TCP_NODELAY) != 0, c.expect_nodelay);
    EXPECT_EQ(int_option(tuned.fd, SOL_SOCKET, SO_KEEPALIVE) != 0, c.expect_keepalive);
    if (c.expect_keepalive) {
        EXPECT_EQ(int_option(tuned.fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
        EXPECT_EQ(int_option(tuned.fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    } else {
        EXPECT_EQ(int_option(tuned.fd, IPPROTO_TCP, TCP_KEEPIDLE), int_option(reference.fd, IPPROTO_TCP, TCP_KEEPIDLE));
    }
    // A size the kernel would cut is not set at all (autotuning stays on): what is expected
    // depends on this kernel's limits (a stock one grants 212,992 bytes).
    const KernelBufferLimits limits = kernel_buffer_limits();
    for (const auto& [option, limit] : {std::pair{SO_RCVBUF, limits.receive}, std::pair{SO_SNDBUF, limits.send}}) {
        if (c.expect_buffers && c.socket_buffer <= limit) {
            EXPECT_GE(int_option(tuned.fd, SOL_SOCKET, option), c.socket_buffer);  // Linux doubles it
        } else {
            EXPECT_EQ(int_option(tuned.fd, SOL_SOCKET, option), int_option(reference.fd, SOL_SOCKET, option));
        }
    }
}

TEST(TuneSocket, ABufferBeyondTheKernelLimitLeavesAutotuningOn) {
    const KernelBufferLimits limits = kernel_buffer_limits();
    if (limits.receive == INT_MAX) GTEST_SKIP() << "the kernel does not tell its limit";
    FreshSocket reference;
    FreshSocket tuned;
    NetTuning tuning;
    tuning.socket_buffer = limits.receive + 4096;
    tune_socket(tuned.fd, tuning, false);
    // Set, the kernel would have cut it to its limit (and doubled it) and locked it there.
    EXPECT_EQ(int_option(tuned.fd, SOL_SOCKET, SO_RCVBUF), int_option(reference.fd, SOL_SOCKET, SO_RCVBUF));

    FreshSocket granted;
    tuning.socket_buffer = std::min(limits.receive, limits.send);
    tune_socket(granted.fd, tuning, false);
    EXPECT_EQ(int_option(granted.fd, SOL_SOCKET, SO_RCVBUF), 2 * tuning.socket_buffer);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TuneSocket,
    testing::Values(TuneCase{"data_buffers", false, 1 << 20, true, false, false, true},
                    TuneCase{"data_no_buffers", false, 0, true, false, false, false},
                    TuneCase{"control_keepalive", true, 1 << 20, true, true, true, false},
                    TuneCase{"control_without_keepalive", true, 1 << 20, false, true, false, false},
                    TuneCase{"control_no_buffers", true, 0, true, true, true, false}),
    [](const auto& info) { return info.param.name; });

TEST(TuneSocket, StopsSilentlyAtTheFirstRefusedOption) {
    NetTuning tuning;
    EXPECT_NO_THROW(tune_socket(-1, tuning, false));
    EXPECT_NO_THROW(tune_socket(-1, tuning, true));
}

// ---- tuned connections ----

TEST(CreateTunedConnection, TunesBeforeConnectingSoTheWindowScaleFollowsTheBuffer) {
    // The window scale is chosen from the receive buffer when the SYN leaves: a small buffer set
    // before the connect gives a small scale, the default (or a late change) a large one.
    Listener listener;
    NetTuning small;
    small.socket_buffer = 8192;
    NetTuning large;
    large.socket_buffer = 4 << 20;
    const auto scale = [&](const NetTuning& tuning) {
        auto stream = create_tuned_connection("127.0.0.1", listener.port(), 5s, tuning, true);
        tcp_info info{};
        socklen_t length = sizeof info;
        ::getsockopt(stream->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length);
        EXPECT_NE(int_option(stream->native_handle(), IPPROTO_TCP, TCP_NODELAY), 0);
        EXPECT_NE(int_option(stream->native_handle(), SOL_SOCKET, SO_KEEPALIVE), 0);
        ::close(listener.accept());
        return static_cast<int>(info.tcpi_rcv_wscale);
    };
    EXPECT_LT(scale(small), scale(large));
}

TEST(CreateTunedConnection, RefusedConnectionIsASystemErrorWithAFrenchMessage) {
    const int port = closed_port();
    try {
        create_tuned_connection("127.0.0.1", port, 5s, NetTuning{});
        FAIL() << "connected";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::connection_refused);
        EXPECT_EQ(std::string(error.what()), "Connexion à 127.0.0.1:" + std::to_string(port) + " impossible : connexion refusée");
        EXPECT_FALSE(is_permanent(error));
    }
}

// A port cut to 16 bits reaches another service (65557 is 21): refused before any connection,
// whether the port names the server or the proxy, directly or through connect_via_proxy.
TEST(CreateTunedConnection, PortsOutside1To65535AreRefused) {
    Listener listener;
    const int wrapped = listener.port() + 65536;
    NetTuning proxied;
    proxied.proxy_type = "socks5";
    proxied.proxy_host = "127.0.0.1";
    proxied.proxy_port = 65536 + listener.port();
    const struct {
        std::function<void()> connect;
        std::string message;
    } cases[] = {
        {[&] { create_tuned_connection("127.0.0.1", wrapped, 2s, NetTuning{}); },
         "Port du serveur invalide : " + std::to_string(wrapped) + " (doit être compris entre 1 et 65535)"},
        {[&] { connect_via_proxy("127.0.0.1", wrapped, 2s, NetTuning{}); },
         "Port du serveur invalide : " + std::to_string(wrapped) + " (doit être compris entre 1 et 65535)"},
        {[&] { create_tuned_connection("127.0.0.1", 0, 2s, NetTuning{}); },
         "Port du serveur invalide : 0 (doit être compris entre 1 et 65535)"},
        {[&] { create_tuned_connection("127.0.0.1", -21, 2s, NetTuning{}); },
         "Port du serveur invalide : -21 (doit être compris entre 1 et 65535)"},
        {[&] { create_tuned_connection("127.0.0.1", 21, 2s, proxied); },
         "Port du proxy invalide : " + std::to_string(proxied.proxy_port) + " (doit être compris entre 1 et 65535)"},
    };
    for (const auto& c : cases) {
        try {
            c.connect();
            ADD_FAILURE() << "connected for: " << c.message;
        } catch (const SecurityError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // Nothing reached the listener whose port the wrapped numbers name.
    pollfd entry{listener.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0);
}

TEST(TimeoutText, ShortTimeOutsKeepTheirValue) {
    for (const auto& [ms, text] : {std::pair{60000, "60 s"}, {300, "0,3 s"}, {1500, "1,5 s"}, {30, "30 ms"},
                                   {1, "1 ms"}, {250, "250 ms"}}) {
        EXPECT_EQ(timeout_text(std::chrono::milliseconds(ms)), text) << ms;
    }
}

TEST(CreateTunedConnection, ConnectTimesOutOnAServerThatNeverAccepts) {
    Listener listener(0);  // backlog full after one connection: further SYNs are dropped
    auto first = create_tuned_connection("127.0.0.1", listener.port(), 5s, NetTuning{});
    try {
        create_tuned_connection("127.0.0.1", listener.port(), 300ms, NetTuning{});
        FAIL() << "connected";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::timed_out);
        EXPECT_EQ(std::string(error.what()), "Connexion à 127.0.0.1:" + std::to_string(listener.port())
                                                 + " impossible : délai d'attente dépassé (0,3 s)");
    }
}

TEST(CreateTunedConnection, UnknownNameIsReportedAsImpossibleToResolve) {
    // Resolution stays on the machine: /etc/resolv.conf may point at a remote server.
    const ResolverOverride nowhere([](const std::string&, int) { return std::vector<ResolvedAddress>{}; });
    try {
        create_tuned_connection("nowhere.invalid", 21, 1s, NetTuning{});
        FAIL() << "connected";
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what()), "Impossible de résoudre nowhere.invalid");
    }
}

TEST(CreateTunedConnection, SlowResolutionIsBoundedByTheTimeOut) {
    // A DNS server that does not answer: the resolver thread is left behind, the caller is not.
    const ResolverOverride slow([](const std::string&, int) {
        std::this_thread::sleep_for(2s);
        return std::vector<ResolvedAddress>{};
    });
    for (const bool proxied : {false, true}) {
        NetTuning tuning;
        if (proxied) {
            tuning.proxy_type = "socks5";
            tuning.proxy_host = "proxy.test";
        }
        try {
            create_tuned_connection("slow.test", 21, 200ms, tuning);
            FAIL() << "connected";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::timed_out);
            EXPECT_EQ(std::string(error.what()),
                      std::string("Résolution de ") + (proxied ? "proxy.test" : "slow.test") + " : délai d'attente dépassé (0,2 s)");
        }
    }
}

// A lookup whose caller gave up may end while the process exits, after its statics (the
// resolver's error category among them) are destroyed: it must touch none of them.
std::atomic<bool> late_lookup_returned{false};

std::vector<ResolvedAddress> late_unknown_name(const std::string&, int) {
    std::this_thread::sleep_for(200ms);
    late_lookup_returned = true;
    return {};
}

void wait_for_the_late_lookup() {
    while (!late_lookup_returned) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);  // the lookup's thread records its result and ends
}

[[noreturn]] void exit_while_an_abandoned_lookup_ends() {
    std::atexit(wait_for_the_late_lookup);  // registered first: runs after the statics are gone
    (void)resolver_category().name();
    set_resolver(late_unknown_name);
    EXPECT_THROW(_resolve_within("late.test", 21, 20ms), NetError);
    std::exit(0);
}

TEST(CreateTunedConnection, AbandonedLookupEndingDuringExitTouchesNoStatics) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_while_an_abandoned_lookup_ends(), testing::ExitedWithCode(0), "");
}

TEST(CreateTunedConnection, SystemResolverAnswersFromTheHostsFile) {
    // getaddrinfo() itself, on a name the hosts file answers: no query leaves the machine. (A
    // failing lookup would ask the DNS server of /etc/resolv.conf, so failures are tested with
    // an injected resolver above.)
    Listener listener;
    auto stream = create_tuned_connection("localhost", listener.port(), 5s, NetTuning{});
    EXPECT_GE(stream->native_handle(), 0);
}

std::atomic<int> resolver_calls{0};

TEST(CreateTunedConnection, BadHostFailsBeforeAnyNetworkActivity) {
    const ResolverOverride counting([](const std::string&, int) {
        ++resolver_calls;
        return std::vector<ResolvedAddress>{};
    });
    for (const std::string host : {"bad host", "", "a/b", "user@host"}) {
        EXPECT_THROW(create_tuned_connection(host, 21, 1s, NetTuning{}), SecurityError) << host;
        EXPECT_THROW(connect_via_proxy(host, 21, 1s, NetTuning{}), SecurityError) << host;
    }
    NetTuning proxied;
    proxied.proxy_type = "socks5";
    proxied.proxy_host = "bad proxy";
    EXPECT_THROW(create_tuned_connection("127.0.0.1", 21, 1s, proxied), SecurityError);
    EXPECT_THROW(connect_via_proxy("127.0.0.1", 21, 1s, proxied), SecurityError);
    EXPECT_EQ(resolver_calls.load(), 0);
}

int fallback_port = 0;
int refused_port = 0;

TEST(CreateTunedConnection, TriesEveryAddressInResolverOrder) {
    Listener listener;
    fallback_port = listener.port();
    refused_port = closed_port();
    const ResolverOverride two([](const std::string&, int) {
        return std::vector<ResolvedAddress>{loopback_address(AF_INET6, refused_port),
                                            loopback_address(AF_INET, fallback_port)};
    });
    auto stream = create_tuned_connection("dual.test", 21, 2s, NetTuning{});
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    ::getpeername(stream->native_handle(), reinterpret_cast<sockaddr*>(&peer), &length);
    EXPECT_EQ(peer.ss_family, AF_INET);
}

TEST(CreateTunedConnection, AllAddressesFailingRaisesTheLastError) {
    refused_port = closed_port();
    const ResolverOverride two([](const std::string&, int) {
        return std::vector<ResolvedAddress>{loopback_address(AF_INET6, refused_port),
                                            loopback_address(AF_INET, refused_port)};
    });
    try {
        create_tuned_connection("dual.test", 21, 2s, NetTuning{});
        FAIL() << "connected";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::connection_refused);
    }
}

TEST(CreateTunedConnection, AcceptsIpv6LiteralsWithOrWithoutBrackets) {
    Listener listener(16, AF_INET6);
    for (const std::string host : {"::1", "[::1]"}) {
        auto stream = create_tuned_connection(host, listener.port(), 2s, NetTuning{});
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        ::getpeername(stream->native_handle(), reinterpret_cast<sockaddr*>(&peer), &length);
        EXPECT_EQ(peer.ss_family, AF_INET6) << host;
        EXPECT_NO_THROW(connect_via_proxy(host, listener.port(), 2s, NetTuning{})) << host;
    }
}

// ---- streams ----

TEST(TcpStream, ReadTimesOutOnAPeerThatNeverAnswers) {
    Listener listener;
    auto stream = create_tuned_connection("127.0.0.1", listener.port(), 5s, NetTuning{});
    stream->set_timeout(200ms);
    char buffer[16];
    try {
        (void)stream->read_some(buffer);
        FAIL() << "read returned";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::timed_out);
        EXPECT_EQ(std::string(error.what()), "Lecture réseau : délai d'attente dépassé (0,2 s)");
    }
}

TEST(TcpStream, WriteTimesOutOnAPeerThatNeverReads) {
    Listener listener;
    NetTuning tuning;
    tuning.socket_buffer = 65536;
    auto stream = create_tuned_connection("127.0.0.1", listener.port(), 200ms, tuning);
    const std::string block(1 << 20, 'x');
    try {
        for (int i = 0; i < 1024; ++i) stream->write_all(block);
        FAIL() << "1 GiB written to a peer that never reads";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::timed_out);
        EXPECT_EQ(std::string(error.what()), "Écriture réseau : délai d'attente dépassé (0,2 s)");
    }
}

TEST(TcpStream, ShutdownEndsTheSendingSideOnlyAndReleaseGivesTheSocketAway) {
    Listener listener;
    auto stream = create_tuned_connection("127.0.0.1", listener.port(), 2s, NetTuning{});
    const int server = listener.accept();
    stream->write_all(std::string_view("bye"));
    stream->shutdown();
    char buffer[8];
    EXPECT_EQ(::recv(server, buffer, sizeof buffer, MSG_WAITALL), 3);
    EXPECT_EQ(::recv(server, buffer, sizeof buffer, 0), 0);  // end of stream
    ::send(server, "ok", 2, 0);
    EXPECT_EQ(stream->read_some(buffer), 2u);
    ::close(server);
    EXPECT_EQ(stream->read_some(buffer), 0u);

    const int fd = stream->release();
    EXPECT_EQ(stream->native_handle(), -1);
    stream.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open
    ::close(fd);
}

TEST(TcpStream, ResetByPeerIsAConnectionError) {
    Listener listener;
    auto stream = create_tuned_connection("127.0.0.1", listener.port(), 2s, NetTuning{});
    const int server = listener.accept();
    const linger abortive{1, 0};
    ::setsockopt(server, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(server);
    char buffer[8];
    try {
        (void)stream->read_some(buffer);
        FAIL() << "read returned";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::connection_reset);
        EXPECT_EQ(std::string(error.what()), "Erreur de lecture réseau : connexion réinitialisée par le correspondant");
    }
}

// ---- proxy selection ----

struct DirectCase {
    const char* name;
    std::string type;
    std::string host;
};

class ProxySelection : public testing::TestWithParam<DirectCase> {};

TEST_P(ProxySelection, ConnectsDirectlyWithoutAUsableProxy) {
    const DirectCase& c = GetParam();
    Listener listener;
    NetTuning tuning;
    tuning.proxy_type = c.type;
    tuning.proxy_host = c.host;
    tuning.proxy_port = closed_port();  // would fail if it were used
    EXPECT_NO_THROW(create_tuned_connection("127.0.0.1", listener.port(), 2s, tuning));
    EXPECT_NO_THROW(connect_via_proxy("127.0.0.1", listener.port(), 2s, tuning));
}

INSTANTIATE_TEST_SUITE_P(Settings, ProxySelection,
                         testing::Values(DirectCase{"socks5_empty_host", "socks5", ""},
                                         DirectCase{"http_blank_host", "http", "  \t "},
                                         DirectCase{"none_with_host", "none", "127.0.0.1"},
                                         DirectCase{"none_capitals_with_host", "NONE", "127.0.0.1"},
                                         DirectCase{"empty_type_with_host", "", "127.0.0.1"}),
                         [](const auto& info) { return info.param.name; });

TEST(ProxySelection, NormalisesTypeHostAndPort) {
    NetTuning tuning;
    tuning.proxy_type = "SOCKS5h";
    tuning.proxy_host = "  proxy.local ";
    tuning.proxy_port = 0;
    const ProxyTarget proxy = normalised_proxy(tuning);
    EXPECT_EQ(proxy.type, "socks5h");
    EXPECT_EQ(proxy.host, "proxy.local");
    EXPECT_EQ(proxy.port, 1080);
    EXPECT_TRUE(proxy.in_use);
}

TEST(ProxySelection, UnknownTypeFailsAfterConnectingAndClosesTheProxySocket) {
    Listener proxy;
    NetTuning tuning;
    tuning.proxy_type = "FTP";
    tuning.proxy_host = "127.0.0.1";
    tuning.proxy_port = proxy.port();
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    for (const Case& c : {Case{[&] { create_tuned_connection("127.0.0.1", 21, 2s, tuning); }, "Type de proxy non supporté : ftp"},
                          Case{[&] { connect_via_proxy("127.0.0.1", 21, 2s, tuning); }, "Type de proxy inconnu : ftp"}}) {
        try {
            c.call();
            FAIL() << "connected";
        } catch (const ZuvexError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
        const int accepted = proxy.accept();
        char byte;
        EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0) << "the proxy connection is closed";
        ::close(accepted);
    }
}

TEST(ProxySelection, UnreachableProxyNamesTheProxy) {
    NetTuning tuning;
    tuning.proxy_type = "http";
    tuning.proxy_host = "127.0.0.1";
    tuning.proxy_port = closed_port();
    try {
        connect_via_proxy("files.example", 443, 2s, tuning);
        FAIL() << "connected";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::connection_refused);
        EXPECT_EQ(std::string(error.what()),
                  "Connexion au proxy 127.0.0.1:" + std::to_string(tuning.proxy_port) + " impossible : connexion refusée");
    }
}

TEST(ProxySelection, ProxyHandshakeTimesOutOnAProxyThatNeverAnswers) {
    Listener proxy;
    NetTuning tuning;
    tuning.proxy_type = "socks5";
    tuning.proxy_host = "127.0.0.1";
    tuning.proxy_port = proxy.port();
    try {
        connect_via_proxy("127.0.0.1", 21, 200ms, tuning, true);
        FAIL() << "connected";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::timed_out);
    }
}

// ---- cancellation and whole-step deadlines ----

// Every kind of wait, started with a minute of time-out, ends within moments of its token being
// cancelled from another thread.
struct CancelCase {
    const char* name;
    std::function<void(const CancelToken&)> wait;  // blocks for the whole time-out unless cancelled
};

constexpr auto MINUTE = std::chrono::seconds(60);

NetTuning cancellable(const CancelToken& cancel) {
    NetTuning tuning;
    tuning.cancel = cancel;
    return tuning;
}

class CancelledWait : public testing::TestWithParam<CancelCase> {};

TEST_P(CancelledWait, EndsAtOnceWithTheCancelledError) {
    CancellationEvent cancel;
    std::jthread canceller([&cancel] {
        std::this_thread::sleep_for(300ms);
        cancel.set();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(GetParam().wait(cancel.token()), TransferCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // against a 60 s time-out
}

std::vector<ResolvedAddress> hanging_resolver(const std::string&, int) {
    std::this_thread::sleep_for(3s);  // a DNS server that does not answer
    return {};
}

const CancelCase CANCEL_CASES[] = {
    {"NameResolution",
     [](const CancelToken& cancel) {
         const ResolverOverride slow(hanging_resolver);
         create_tuned_connection("slow.test", 21, MINUTE, cancellable(cancel));
     }},
    {"Connect",
     [](const CancelToken& cancel) {
         Listener listener(0);  // backlog full after one connection: further SYNs are dropped
         auto first = create_tuned_connection("127.0.0.1", listener.port(), 5s, NetTuning{});
         create_tuned_connection("127.0.0.1", listener.port(), MINUTE, cancellable(cancel));
     }},
    {"Read",
     [](const CancelToken& cancel) {
         Listener listener;
         auto stream = create_tuned_connection("127.0.0.1", listener.port(), MINUTE, cancellable(cancel));
         char buffer[16];
         (void)stream->read_some(buffer);
     }},
    {"Write",
     [](const CancelToken& cancel) {
         Listener listener;
         NetTuning tuning = cancellable(cancel);
         tuning.socket_buffer = 65536;
         auto stream = create_tuned_connection("127.0.0.1", listener.port(), MINUTE, tuning);
         const std::string block(1 << 20, 'x');
         for (int i = 0; i < 1024; ++i) stream->write_all(block);
     }},
    {"ProxyHandshake",
     [](const CancelToken& cancel) {
         Listener proxy;
         NetTuning tuning = cancellable(cancel);
         tuning.proxy_type = "socks5";
         tuning.proxy_host = "127.0.0.1";
         tuning.proxy_port = proxy.port();
         connect_via_proxy("127.0.0.1", 21, MINUTE, tuning, true);
     }},
};

INSTANTIATE_TEST_SUITE_P(Waits, CancelledWait, testing::ValuesIn(CANCEL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CancelledWait, AnAlreadyCancelledTokenSendsNothing) {
    Listener listener;
    CancellationEvent cancel;
    cancel.set();
    EXPECT_THROW(create_tuned_connection("127.0.0.1", listener.port(), MINUTE, cancellable(cancel.token())),
                 TransferCancelled);
    pollfd entry{listener.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 100), 0);  // no connection attempt reached the listener
}

// A peer that sends one byte every 150 ms: each read sees data well within its time-out, so only
// a deadline over the whole step ends the wait.
TEST(WholeStepDeadline, BoundsAStepHoweverSlowlyItsBytesDrip) {
    Listener listener;
    auto stream = create_tuned_connection("127.0.0.1", listener.port(), 5s, NetTuning{});
    const int server = listener.accept();
    std::atomic<bool> stop{false};
    std::jthread dripper([server, &stop] {
        while (!stop) {
            ::send(server, "x", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(150ms);
        }
    });
    stream->set_timeout(1s);
    const auto start = std::chrono::steady_clock::now();
    std::size_t received = 0;
    try {
        const WholeStepDeadline whole(*stream);
        char byte;
        for (;;) received += stream->read_some(std::span(&byte, 1));
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::timed_out);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    dripper.join();
    EXPECT_GE(received, 3u);  // the bytes did come, each within the time-out
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
    // The deadline ends with the step: the next read has its full time-out again.
    std::jthread late([server] {
        std::this_thread::sleep_for(1500ms);
        ::send(server, "y", 1, MSG_NOSIGNAL);
    });
    stream->set_timeout(3s);
    char byte = 0;
    while (byte != 'y') ASSERT_EQ(stream->read_some(std::span(&byte, 1)), 1u);
    late.join();
    ::close(server);
}

}  // namespace
}  // namespace zuvex
