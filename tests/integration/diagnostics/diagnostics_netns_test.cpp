// The diagnostics against real conditions: namespaces of this test's own, a router between the
// client and the server, HTB caps, nftables rules, and vsftpd as it ships. Every address is inside
// the namespaces; the reference endpoints of the settings point there too.
#include <fcntl.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <mutex>

#include "config/config_store.h"
#include "diagnostics/diagnostic.h"
#include "diagnostics/probes.h"
#include "engine/zuvex_engine.h"
#include "integration/engine/real_servers.h"
#include "net/net_error.h"
#include "security/errors.h"
#include "sessions/factory/session_factory.h"
#include "unit/diagnostics/loopback_listeners.h"

namespace zuvex::it {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* CLIENT_ADDRESS = "10.203.1.2";
constexpr const char* SERVER_ADDRESS = "10.203.2.2";
constexpr int FTP_PORT = 21;
constexpr int CAPPED_FTP_PORT = 2121;  // vsftpd with max_per_ip=3
constexpr std::int64_t BENCH_FILE_SIZE = 24 * 1048576;

std::string netns_name(char role) { return "zxd" + std::to_string(::getpid()) + role; }

// The calling thread, and every thread it starts while this lives, in the named namespace.
class InNetns {
public:
    explicit InNetns(const std::string& name)
        : _home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok = _home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~InNetns() {
        if (_home >= 0) {
            ::setns(_home, CLONE_NEWNET);
            ::close(_home);
        }
    }
    InNetns(const InNetns&) = delete;
    InNetns& operator=(const InNetns&) = delete;
    bool ok = false;

private:
    int _home;
};

// client (c0 10.203.1.2) -- (r0 10.203.1.1) router (r1 10.203.2.1) -- (s0 10.203.2.2) server
// The router link can get a smaller MTU: the client then learns it from the router's
// "fragmentation needed", as on a real path. No default route anywhere: nothing leaves.
class Network {
public:
    Network() : client(netns_name('c')), router(netns_name('r')), server(netns_name('s')) {
        remove();
        ok = run("ip netns add " + client + " && ip netns add " + router + " && ip netns add " + server
                 + " && ip -n " + client + " link add c0 type veth peer name r0 netns " + router
                 + " && ip -n " + router + " link add r1 type veth peer name s0 netns " + server
                 + " && ip -n " + client + " addr add 10.203.1.2/24 dev c0"
                 + " && ip -n " + router + " addr add 10.203.1.1/24 dev r0"
                 + " && ip -n " + router + " addr add 10.203.2.1/24 dev r1"
                 + " && ip -n " + server + " addr add 10.203.2.2/24 dev s0"
                 + " && ip -n " + client + " link set lo up && ip -n " + client + " link set c0 up"
                 + " && ip -n " + router + " link set lo up && ip -n " + router + " link set r0 up"
                 + " && ip -n " + router + " link set r1 up"
                 + " && ip -n " + server + " link set lo up && ip -n " + server + " link set s0 up"
                 + " && ip -n " + client + " route add 10.203.2.0/24 via 10.203.1.1"
                 + " && ip -n " + server + " route add 10.203.1.0/24 via 10.203.2.1"
                 + " && ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1"
                 // Unprivileged ICMP sockets, as Debian's systemd allows them to every group.
                 + " && ip netns exec " + client + " sysctl -qw net.ipv4.ping_group_range='0 2147483647'"
                 // Client ports in the range whose flows the per-flow classes tell apart.
                 + " && ip netns exec " + client + " sysctl -qw net.ipv4.ip_local_port_range='40960 41983'");
    }
    ~Network() { remove(); }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    void set_server_link_mtu(int mtu) {
        ASSERT_TRUE(run("ip -n " + router + " link set r1 mtu " + std::to_string(mtu) + " && ip -n " + server
                        + " link set s0 mtu " + std::to_string(mtu)));
    }
    // Every TCP flow from the server capped at `flow_rate`, all of them at `link_rate`.
    void shape_downloads(const std::string& flow_rate, const std::string& link_rate) {
        const std::string script = std::string(std::getenv("ZUVEX_SOURCE_DIR")) + "/bench/engine/perflow.sh";
        ASSERT_TRUE(run("ip netns exec " + server + " env FIRST_PORT=40960 PORTS=1024 sh " + script + " s0 " + flow_rate
                        + " " + link_rate + " dport"));
    }
    void unshape() { run("ip netns exec " + server + " tc qdisc del dev s0 root 2>/dev/null; true"); }
    // nftables rule on the server's input (the text after the match on the port).
    void filter_input(const std::string& rule) {
        ASSERT_TRUE(run("ip netns exec " + server + " nft 'add table inet zxdiag; add chain inet zxdiag input "
                        "{ type filter hook input priority 0; policy accept; }; add rule inet zxdiag input " + rule + "'"));
    }
    void unfilter() { run("ip netns exec " + server + " nft delete table inet zxdiag 2>/dev/null; true"); }
    void sysctl(const std::string& netns, const std::string& setting) {
        ASSERT_TRUE(run("ip netns exec " + netns + " sysctl -qw " + setting));
    }
    // A listening socket inside the server's namespace (the kernel answers connects to it).
    int listen_in_server(int port) {
        int fd = -1;
        std::thread([&] {
            const InNetns inside(server);
            if (!inside.ok) return;
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, SERVER_ADDRESS, &address.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
                ::close(fd);
                fd = -1;
            }
        }).join();
        return fd;
    }

    const std::string client;
    const std::string router;
    const std::string server;
    bool ok = false;

private:
    static bool run(const std::string& command) { return sh(command); }
    void remove() {
        for (const auto& name : {client, router, server}) run("ip netns del " + name + " 2>/dev/null; true");
    }
};

class DiagnosticsNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        net = new Network();
        ASSERT_TRUE(net->ok) << "cannot build the test network namespaces";
        https_listener = net->listen_in_server(443);
        ASSERT_GE(https_listener, 0);
        {
            const InNetns client(net->client);
            ASSERT_TRUE(client.ok);
            // Not capped per address: the limit probe opens up to zuvex_max_segments sessions.
            plain = new PrivateVsftpd("diag-plain", FTP_PORT, 30850, 30869, {}, SERVER_ADDRESS, net->server);
            capped = new PrivateVsftpd("diag-capped", CAPPED_FTP_PORT, 30870, 30889, {"max_per_ip=3"}, SERVER_ADDRESS,
                                       net->server);
            plain->start();
            capped->start();
        }
        // A file the benchmark reads (holes read as zeros: the bytes do not matter, their count does).
        const fs::path bench = plain->root() / "bench.bin";
        std::ofstream(bench).close();
        fs::resize_file(bench, BENCH_FILE_SIZE);
        chown_to_tuser(bench);
    }
    static void TearDownTestSuite() {
        {
            // The servers are stopped from where they are reachable: from the test's own namespace
            // the check that their port closed would be sent out of the machine.
            const InNetns client(net->client);
            delete plain;
            delete capped;
        }
        if (https_listener >= 0) ::close(https_listener);
        delete net;
    }

    void SetUp() override {
        ASSERT_NE(net, nullptr);
        ASSERT_TRUE(net->ok);
        inside = std::make_unique<InNetns>(net->client);
        ASSERT_TRUE(inside->ok);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = run_dir() / (std::string("diag-config-") + info->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        store = std::make_unique<ConfigStore>(folder);
        change_settings([](Settings& s) {
            // The references of this network, never the public ones.
            s.diag_speedtest_host = SERVER_ADDRESS;
            s.diag_mtu_reference = SERVER_ADDRESS;
            s.zuvex_max_segments = 4;
            s.timeout = 5;
        });
        engine = std::make_unique<ZuvexEngine>(*store, &create_session);
        timings.latency_timeout = 3.0;
        timings.bench_seconds = 1.5;
        timings.bench_warmup = 0.5;
        timings.echo_wait = 0.2;
    }
    void TearDown() override {
        net->unshape();
        net->unfilter();
        net->set_server_link_mtu(1500);
        net->sysctl(net->server, "net.ipv4.icmp_echo_ignore_all=0");
        net->sysctl(net->client, "net.ipv4.ping_group_range='0 2147483647'");
        engine.reset();
        store.reset();
        inside.reset();
    }

    void change_settings(const std::function<void(Settings&)>& change) {
        Settings s = *store->settings();
        change(s);
        store->set_settings(s);
    }

    static Site ftp_site(int port) {
        Site site;
        site.name = "Diagnostic";
        site.host = SERVER_ADDRESS;
        site.port = port;
        site.protocol = "ftp";
        site.user = "tuser";
        site.password = "tpass";
        return site;
    }

    // Runs the diagnostic; `stop_at` cancels it as soon as a fragment starts with it. Prints the
    // report, so a run shows what it measured.
    std::vector<std::string> run(const Site& site, const std::optional<BenchFile>& bench = std::nullopt,
                                 std::string stop_at = {}) {
        std::vector<std::string> report;
        CancellationEvent cancel;
        Diagnostic diagnostic(*engine, site, [&](const std::string& fragment) {
            report.push_back(fragment);
            if (!stop_at.empty() && fragment.starts_with(stop_at)) cancel.set();
        }, cancel, timings);
        try {
            diagnostic.run(bench);
        } catch (const TransferCancelled&) {
            report.push_back("(interrompu)");
        }
        std::cout << "---- " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << "\n";
        for (const auto& fragment : report) std::cout << fragment << "\n";
        return report;
    }

    static std::string after(const std::vector<std::string>& report, std::string_view prefix) {
        for (std::size_t i = 0; i + 1 < report.size(); ++i) {
            if (report[i].starts_with(prefix)) return report[i + 1];
        }
        return "";
    }
    static std::string starting(const std::vector<std::string>& report, std::string_view prefix) {
        for (const auto& fragment : report) {
            if (fragment.starts_with(prefix)) return fragment;
        }
        return "";
    }

    static inline Network* net = nullptr;
    static inline int https_listener = -1;
    static inline PrivateVsftpd* plain = nullptr;
    static inline PrivateVsftpd* capped = nullptr;

    std::unique_ptr<InNetns> inside;
    fs::path folder;
    std::unique_ptr<ConfigStore> store;
    std::unique_ptr<ZuvexEngine> engine;
    DiagnosticTimings timings;
};

TEST_F(DiagnosticsNetns, PathCappedPerFlowIsReportedAsThrottled) {
    net->shape_downloads("16mbit", "1gbit");
    const auto report = run(ftp_site(FTP_PORT), BenchFile{"/bench.bin", BENCH_FILE_SIZE});
    EXPECT_EQ(after(report, "&nbsp;&nbsp;4 connexions ZuvexBoost"),
              "&nbsp;&nbsp;&#10004; Bridage par flux détecté et contourné par la segmentation Zuvex.");
    EXPECT_EQ(report.back(), "<br><b>Diagnostic terminé.</b>");
}

TEST_F(DiagnosticsNetns, PathCappedOnlyAsAWholeIsNotThrottled) {
    net->shape_downloads("40mbit", "40mbit");
    const auto report = run(ftp_site(FTP_PORT), BenchFile{"/bench.bin", BENCH_FILE_SIZE});
    EXPECT_EQ(after(report, "&nbsp;&nbsp;4 connexions ZuvexBoost"),
              "&nbsp;&nbsp;Pas de bridage par flux : la ligne est saturée dès 1 connexion.");
}

TEST_F(DiagnosticsNetns, ServerCappedAtThreeConnectionsIsFoundAndTaughtToTheEngine) {
    change_settings([](Settings& s) { s.zuvex_max_segments = 10; });
    const Site site = ftp_site(CAPPED_FTP_PORT);
    const auto report = run(site);
    EXPECT_EQ(after(report, "<br><b>3. Connexions"), "&nbsp;&nbsp;3 / 10 connexions ouvertes simultanément.");
    EXPECT_EQ(after(report, "&nbsp;&nbsp;3 / 10"),
              "&nbsp;&nbsp;Refus serveur : <i>421 There are too many connections from your internet address.</i>");
    ASSERT_TRUE(engine->host_caps().contains(site.key()));
    EXPECT_EQ(engine->host_caps().at(site.key()), 2);  // three, less the browsing connection's place
    EXPECT_EQ(engine->max_connections_for(site), 2);
}

TEST_F(DiagnosticsNetns, PathMtuIsTheSmallestLinkOnTheWay) {
    const CancellationEvent cancel;
    for (const int mtu : {1400, 1280, 1500}) {
        net->set_server_link_mtu(mtu);
        const auto measured = probe_mtu(SERVER_ADDRESS, cancel, std::chrono::milliseconds(200));
        std::cout << "router link MTU " << mtu << ": measured " << (measured ? std::to_string(*measured) : "absent") << "\n";
        EXPECT_EQ(measured, mtu) << mtu;
    }
    net->set_server_link_mtu(1400);
    const auto report = run(ftp_site(FTP_PORT));
    EXPECT_EQ(after(report, "<br><b>5. MTU"),
              "&nbsp;&nbsp;MTU sans fragmentation : 1400 octets &#9888; liaison PPPoE/VPN/4G : fragmentation au-delà");
    net->set_server_link_mtu(1500);
    EXPECT_EQ(after(run(ftp_site(FTP_PORT)), "<br><b>5. MTU"), "&nbsp;&nbsp;MTU sans fragmentation : 1500 octets (optimal)");
}

TEST_F(DiagnosticsNetns, BlockedOrForbiddenIcmpIsSaidSo) {
    const CancellationEvent cancel;
    net->sysctl(net->server, "net.ipv4.icmp_echo_ignore_all=1");
    const auto start = Clock::now();
    EXPECT_FALSE(probe_mtu(SERVER_ADDRESS, cancel, std::chrono::milliseconds(200)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));  // nine echoes at most
    const auto report = run(ftp_site(FTP_PORT));
    EXPECT_EQ(after(report, "<br><b>5. MTU"), "&nbsp;&nbsp;ICMP bloqué : mesure impossible.");

    net->sysctl(net->client, "net.ipv4.ping_group_range='1 0'");  // the kernel's default
    EXPECT_THROW(probe_mtu(SERVER_ADDRESS, cancel), NetError);
    EXPECT_EQ(after(run(ftp_site(FTP_PORT)), "<br><b>5. MTU"),
              "&nbsp;&nbsp;Mesure impossible : ce système n&#39;autorise pas les requêtes ICMP (ping) sans privilèges "
              "(réglage net.ipv4.ping_group_range).");
}

TEST_F(DiagnosticsNetns, DroppedControlPortIsFlaggedAsBlocked) {
    net->filter_input("tcp dport 21 drop");
    timings.latency_timeout = 0.5;
    change_settings([](Settings& s) { s.timeout = 2; });
    const auto report = run(ftp_site(FTP_PORT));
    EXPECT_EQ(starting(report, "&nbsp;&nbsp;FTP 21 : "), "&nbsp;&nbsp;FTP 21 : <span style='color:#b00'>fermé / filtré</span>");
    EXPECT_TRUE(starting(report, "&nbsp;&nbsp;HTTPS 443 : ").find("ms</span>") != std::string::npos);
    EXPECT_EQ(after(report, "&nbsp;&nbsp;Référence Internet"),
              "<span style='color:#b00'>&#9888; Port de connexion injoignable : blocage pare-feu/opérateur probable. "
              "Essayez FTPS implicite (990) ou SFTP (22).</span>");
    // The server does not answer: the capabilities step says so in French and the run ends.
    EXPECT_EQ(report.back(), "<span style='color:#b00'>Connexion impossible : Connexion à 10.203.2.2:21 impossible : "
                             "délai d&#39;attente dépassé (2 s)</span>");
}

TEST_F(DiagnosticsNetns, DelayedControlPortIsFlaggedAsInspected) {
    // Every other SYN to port 21 is lost: each connect waits for the first retransmission (1 s),
    // while port 443 of the same server answers at once.
    net->filter_input("tcp dport 21 tcp flags syn numgen inc mod 2 == 0 drop");
    const auto report = run(ftp_site(FTP_PORT), std::nullopt, "<br><b>2.");
    const std::string ftp = starting(report, "&nbsp;&nbsp;FTP 21 : ");
    EXPECT_TRUE(ftp.find(" ms</span>") != std::string::npos) << ftp;
    EXPECT_EQ(after(report, "&nbsp;&nbsp;Référence Internet"),
              "<span style='color:#b36b00'>&#9888; Le port FTP répond beaucoup plus lentement que le 443 : inspection "
              "DPI probable. Activez FTPS (chiffrement Anti-DPI).</span>");
    EXPECT_EQ(report.back(), "(interrompu)");
}

TEST_F(DiagnosticsNetns, CleanPathHasNoFilteringVerdict) {
    const auto report = run(ftp_site(FTP_PORT), std::nullopt, "<br><b>2.");
    EXPECT_EQ(after(report, "&nbsp;&nbsp;Référence Internet"),
              "&nbsp;&nbsp;&#10004; Aucun filtrage anormal détecté sur le port de connexion.");
    EXPECT_TRUE(starting(report, "&nbsp;&nbsp;Référence Internet (Cloudflare 443) : ").ends_with(" ms"));
}

TEST_F(DiagnosticsNetns, ServerThatClosesEveryConnectionIsReportedInFrench) {
    const testing_support::ClosingPort closing;  // on the client's own loopback
    Site site = ftp_site(closing.port());
    site.host = "127.0.0.1";
    const auto report = run(site);
    EXPECT_TRUE(report.back().starts_with("<span style='color:#b00'>Connexion impossible : ")) << report.back();
}

// Cancelled in each probe that waits on the network: the run ends within a second.
struct CancelCase {
    const char* name;
    const char* stop_after;  // cancel once this fragment came, and `delay_ms` more
    int delay_ms;
    bool drop_ftp;           // port 21 silently dropped: the latency probe waits on it
    bool block_icmp;         // echoes unanswered: the MTU probe waits on them
    bool bench;              // with a benchmark file
    double bench_seconds;
};

class CancelInProbe : public DiagnosticsNetns, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelInProbe, EndsAtOnce) {
    const CancelCase& c = GetParam();
    if (c.drop_ftp) net->filter_input("tcp dport 21 drop");
    if (c.block_icmp) net->sysctl(net->server, "net.ipv4.icmp_echo_ignore_all=1");
    net->shape_downloads("8mbit", "1gbit");
    timings.latency_timeout = 30.0;
    timings.bench_seconds = c.bench_seconds;
    timings.echo_wait = 30.0;
    CancellationEvent cancel;
    std::mutex lock;
    std::vector<std::string> report;
    std::optional<Clock::time_point> ended;
    bool cancelled = false;
    std::string failure;  // any other end of the run, reported below rather than ending the process
    std::thread runner([&] {
        Diagnostic diagnostic(*engine, ftp_site(FTP_PORT), [&](const std::string& fragment) {
            std::lock_guard guard(lock);
            report.push_back(fragment);
        }, cancel, timings);
        try {
            diagnostic.run(c.bench ? std::optional(BenchFile{"/bench.bin", BENCH_FILE_SIZE}) : std::nullopt);
        } catch (const TransferCancelled&) {
            cancelled = true;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        ended = Clock::now();
    });
    const auto seen = [&] {
        std::lock_guard guard(lock);
        return std::any_of(report.begin(), report.end(), [&](const std::string& f) { return f.starts_with(c.stop_after); });
    };
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (!seen() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
    const auto cancelled_at = Clock::now();
    cancel.set();
    runner.join();
    EXPECT_TRUE(seen()) << c.stop_after;
    EXPECT_TRUE(cancelled) << failure;
    std::cout << c.name << ": ended " << std::chrono::duration<double, std::milli>(*ended - cancelled_at).count()
              << " ms after the cancel\n";
    EXPECT_LT(*ended - cancelled_at, std::chrono::seconds(1)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Probes, CancelInProbe,
    // The benchmarks are cancelled while they measure: after the pause that lets the server
    // release the step's connections and the warm-up (0.5 s each).
    ::testing::Values(CancelCase{"latency", "<b>1. Latence", 300, true, false, false, 0},
                      CancelCase{"single-connection benchmark", "<br><b>4.", 1500, false, false, true, 30},
                      CancelCase{"multi-connection benchmark", "&nbsp;&nbsp;1 connexion", 1500, false, false, true, 2},
                      CancelCase{"path MTU", "<br><b>5.", 300, false, true, false, 0}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

}  // namespace
}  // namespace zuvex::it
