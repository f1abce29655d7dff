#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "diagnostics/diagnostic.h"
#include "diagnostics/diagnostic_runner.h"
#include "diagnostics/probes.h"
#include "unit/diagnostics/loopback_listeners.h"
#include "unit/engine/engine_harness.h"

namespace zuvex::testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t MiB = 1048576;

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

class DiagnosticTest : public EngineHarness {
protected:
    void SetUp() override {
        EngineHarness::SetUp();
        // Never the public reference endpoints: everything stays on this machine.
        settings([](Settings& s) {
            s.diag_speedtest_host = "127.0.0.1";
            s.diag_mtu_reference = "127.0.0.1";
            s.zuvex_max_segments = 3;
        });
        timings.latency_timeout = 1.0;
        timings.bench_seconds = 0.5;
        timings.bench_warmup = 0.1;
        timings.connect_wait = 5.0;
        timings.echo_wait = 0.1;
        timings.release_wait = 0.0;  // the in-memory server releases a session at once
    }

    Diagnostic diagnostic(Site target) {
        return Diagnostic(*engine, std::move(target), [this](const std::string& fragment) {
            std::lock_guard guard(report_lock);
            report.push_back(fragment);
        }, cancel, timings);
    }

    std::vector<std::string> fragments() {
        std::lock_guard guard(report_lock);
        return report;
    }
    // The fragment after the first one starting with `prefix`.
    std::string after(std::string_view prefix) {
        const auto all = fragments();
        const auto found = std::find_if(all.begin(), all.end(), [&](const std::string& f) { return starts_with(f, prefix); });
        return found == all.end() || found + 1 == all.end() ? "" : *(found + 1);
    }
    bool has(std::string_view prefix) {
        const auto all = fragments();
        return std::any_of(all.begin(), all.end(), [&](const std::string& f) { return starts_with(f, prefix); });
    }
    void wait_for_fragment(std::string_view prefix) {
        const auto end = Clock::now() + 20s;
        while (!has(prefix) && Clock::now() < end) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(has(prefix)) << prefix;
    }

    DiagnosticTimings timings;
    CancellationEvent cancel;
    std::mutex report_lock;
    std::vector<std::string> report;
};

TEST(ControlPortVerdict, ComparesTheControlPortWithTheServersHttpsPort) {
    const struct {
        std::optional<double> control;
        std::optional<double> https;
        const char* protocol;
        ControlPortVerdict verdict;
    } cases[] = {
        {std::nullopt, 30.0, "ftp", ControlPortVerdict::Unreachable},
        {120.0, 30.0, "ftp", ControlPortVerdict::Inspected},            // 120 > 2.5 * 30 + 30
        {100.0, 30.0, "ftp", ControlPortVerdict::Clean},                // 100 < 105
        {120.0, 30.0, "ftps_explicit", ControlPortVerdict::Inspected},  // AUTH TLS comes after a clear greeting
        {120.0, 30.0, "ftps_implicit", ControlPortVerdict::Clean},      // TLS from the first byte
        {120.0, 30.0, "sftp", ControlPortVerdict::Clean},
        {120.0, std::nullopt, "ftp", ControlPortVerdict::Clean},        // nothing to compare with
        {120.0, 0.0, "ftp", ControlPortVerdict::Clean},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(control_port_verdict(c.control, c.https, c.protocol), c.verdict)
            << c.control.value_or(-1) << " vs " << c.https.value_or(-1) << " " << c.protocol;
    }
}

TEST(HtmlEscape, LeavesNoMarkup) {
    EXPECT_EQ(html_escape("<img src='x' onerror=\"y\">&amp;"), "&lt;img src=&#39;x&#39; onerror=&quot;y&quot;&gt;&amp;amp;");
    EXPECT_EQ(html_escape("café 220"), "café 220");
}

TEST(TcpLatency, MeasuresAnOpenPortAndNotAClosedOne) {
    const CancellationEvent cancel;
    const int listener = bound_listener(16);
    const auto open = tcp_latency("127.0.0.1", port_of(listener), 1.0, cancel);
    ASSERT_TRUE(open);
    EXPECT_GT(*open, 0.0);
    EXPECT_LT(*open, 1000.0);
    ::close(listener);
}

TEST(TcpLatency, ClosedPortSilentPortAndBadHostAreAbsent) {
    const CancellationEvent cancel;
    const int listener = bound_listener(1);
    const int closed = port_of(listener);
    ::close(listener);
    EXPECT_FALSE(tcp_latency("127.0.0.1", closed, 1.0, cancel));
    const SilentPort silent;
    const auto start = Clock::now();
    EXPECT_FALSE(tcp_latency("127.0.0.1", silent.port(), 0.3, cancel));
    EXPECT_LT(Clock::now() - start, 2s);  // one attempt: the series stops at the first failure
    EXPECT_FALSE(tcp_latency("bad\r\nhost", 21, 0.3, cancel));
    EXPECT_FALSE(tcp_latency("", 21, 0.3, cancel));
}

TEST(TcpLatency, CancelEndsTheWaitAtOnce) {
    CancellationEvent cancel;
    const SilentPort silent;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        cancel.set();
    });
    const auto start = Clock::now();
    EXPECT_THROW(tcp_latency("127.0.0.1", silent.port(), 30.0, cancel), TransferCancelled);
    EXPECT_LT(Clock::now() - start, 2s);
    stopper.join();
}

TEST_F(DiagnosticTest, ReportsEveryStepInOrder) {
    diagnostic(site()).run();
    const auto all = fragments();
    ASSERT_GE(all.size(), 15u);
    EXPECT_EQ(all[0], "<h3>Diagnostic ZuvexFTP - 127.0.0.1</h3>");
    EXPECT_EQ(all[1], "<b>1. Latence TCP et filtrage des ports</b>");
    EXPECT_TRUE(starts_with(all[2], "&nbsp;&nbsp;FTP 21 : <span style='color:#")) << all[2];
    EXPECT_TRUE(starts_with(all[3], "&nbsp;&nbsp;FTPS implicite 990 : ")) << all[3];
    EXPECT_TRUE(starts_with(all[4], "&nbsp;&nbsp;SFTP 22 : ")) << all[4];
    EXPECT_TRUE(starts_with(all[5], "&nbsp;&nbsp;HTTPS 443 : ")) << all[5];
    EXPECT_TRUE(starts_with(all[6], "&nbsp;&nbsp;Référence Internet")) << all[6];
    // The in-memory server has no TCP port: the connection port does not answer.
    EXPECT_EQ(all[7], "<span style='color:#b00'>&#9888; Port de connexion injoignable : blocage pare-feu/opérateur "
                      "probable. Essayez FTPS implicite (990) ou SFTP (22).</span>");
    EXPECT_EQ(all[8], "<br><b>2. Capacités du serveur</b>");
    EXPECT_TRUE(starts_with(all[9], "&nbsp;&nbsp;Chiffrement : ")) << all[9];
    EXPECT_EQ(all[10], "&nbsp;&nbsp;Reprise / segmentation (REST STREAM) : &#10008;");
    EXPECT_EQ(all[15], "&nbsp;&nbsp;UTF-8 : &#10008;");
    EXPECT_EQ(after("<br><b>3. Connexions"), "&nbsp;&nbsp;3 / 3 connexions ouvertes simultanément.");
    EXPECT_FALSE(has("&nbsp;&nbsp;Refus serveur"));
    EXPECT_FALSE(has("<br><b>4."));  // no benchmark file
    EXPECT_TRUE(has("<br><b>5. MTU du chemin réseau</b>"));
    EXPECT_EQ(all.back(), "<br><b>Diagnostic terminé.</b>");
    EXPECT_EQ(faults->live_sessions.load(), 0);  // every session closed
    EXPECT_TRUE(engine->host_caps().empty());
}

TEST_F(DiagnosticTest, ServerCapIsCountedShownAndTaughtToTheEngine) {
    settings([](Settings& s) { s.zuvex_max_segments = 10; });
    faults->max_sessions = 4;
    diagnostic(site()).run();
    EXPECT_EQ(after("<br><b>3. Connexions"), "&nbsp;&nbsp;4 / 10 connexions ouvertes simultanément.");
    EXPECT_EQ(after("&nbsp;&nbsp;4 / 10"),
              "&nbsp;&nbsp;Refus serveur : <i>421 There are too many connections from your internet address.</i>");
    EXPECT_EQ(engine->host_caps().at(site().key()), 3);  // one place left for the browsing connection
    EXPECT_EQ(faults->live_sessions.load(), 0);
}

TEST_F(DiagnosticTest, FailedConnectionEndsTheReportAfterSayingSo) {
    server->set_refuse_connections(true);
    diagnostic(site()).run();
    const auto all = fragments();
    EXPECT_EQ(all[all.size() - 2], "<br><b>2. Capacités du serveur</b>");
    EXPECT_TRUE(starts_with(all.back(), "<span style='color:#b00'>Connexion impossible : ")) << all.back();
    EXPECT_FALSE(has("<br><b>Diagnostic terminé."));
}

// The site may not be saved yet: its own password and key passphrase are masked too.
TEST_F(DiagnosticTest, ReportTextMasksTheSitesOwnSecrets) {
    Site unsaved = site();
    unsaved.password = "Zvx-unsaved-pw-1";
    unsaved.ssh_key_passphrase = "Zvx-unsaved-phrase-2";
    EXPECT_EQ(report_text("a Zvx-unsaved-pw-1 b Zvx-unsaved-phrase-2 <c>", *engine, unsaved),
              "a ******** b ******** &lt;c&gt;");
}

TEST_F(DiagnosticTest, ServerWordsAreShownAsTextWithoutPasswords) {
    // The capabilities step and the first attempt of the limit probe get in, no other.
    auto connects = std::make_shared<std::atomic<int>>(0);
    faults->set_hook([connects](const std::string& op, const std::string&) {
        if (op == "connect" && ++*connects > 2) {
            throw TooManyConnections("421 <img src='http://example.invalid/x'> tuser:tpass trop de connexions");
        }
    });
    diagnostic(site()).run();
    EXPECT_EQ(after("&nbsp;&nbsp;1 / 3"),
              "&nbsp;&nbsp;Refus serveur : <i>421 &lt;img src=&#39;http://example.invalid/x&#39;&gt; tuser:******** trop "
              "de connexions</i>");
}

TEST_F(DiagnosticTest, BenchmarkWorkersStartAtTheirShareOfTheFile) {
    server->put_file("/home/tuser/big.bin", pattern_bytes(MiB));
    diagnostic(site()).bench("/home/tuser/big.bin", 4, 100 * MiB, 0.2);
    std::vector<std::int64_t> offsets;
    {
        std::lock_guard guard(faults->mutex);
        offsets = faults->read_offsets;
    }
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 25 * MiB, 50 * MiB, 75 * MiB}));
}

TEST_F(DiagnosticTest, PerFlowPacingIsReportedAsThrottling) {
    // Each read of 256 KiB waits 200 ms, whatever the other connections do: a cap per connection
    // (1.25 MiB/s) far below what a sanitizer build on two busy cores reaches by CPU (at 80 ms, ten
    // busy neighbours held one connection to 2 MiB/s), so one and three connections differ by the
    // pace alone. The warm-up outlasts a slow log-in and first open of every worker (a second and
    // more under load, where one connection once measured nothing); ten reads per connection in
    // the window keep one read more or less from moving the ratio much. The file outlasts warm-up
    // and measurement of each of the three.
    server->put_file("/home/tuser/big.bin", pattern_bytes(32 * MiB));
    faults->read_delay_us = 200000;
    timings.bench_warmup = 2.0;
    timings.bench_seconds = 2.0;
    diagnostic(site()).run(BenchFile{"/home/tuser/big.bin", 32 * MiB});
    EXPECT_EQ(after("&nbsp;&nbsp;3 connexions ZuvexBoost"),
              "&nbsp;&nbsp;&#10004; Bridage par flux détecté et contourné par la segmentation Zuvex.")
        << after("<br><b>4. Banc") << "\n" << after("&nbsp;&nbsp;1 connexion");
    EXPECT_TRUE(has("&nbsp;&nbsp;1 connexion (client FTP classique) : <b>"));
    EXPECT_EQ(fragments().back(), "<br><b>Diagnostic terminé.</b>");
}

TEST_F(DiagnosticTest, NoReadableFileGivesZeroRatesAndNoVerdict) {
    diagnostic(site()).run(BenchFile{"/home/tuser/missing.bin", 0});
    EXPECT_EQ(after("<br><b>4. Banc d'essai débit : /home/tuser/missing.bin</b>"),
              "&nbsp;&nbsp;1 connexion (client FTP classique) : <b>0.00 Mo/s</b>");
    EXPECT_EQ(after("&nbsp;&nbsp;1 connexion"),
              "&nbsp;&nbsp;3 connexions ZuvexBoost : <b>0.00 Mo/s</b> <span style='color:#1a7f37'>(x0.0)</span>");
    EXPECT_EQ(after("&nbsp;&nbsp;3 connexions ZuvexBoost"), "<br><b>5. MTU du chemin réseau</b>");
}

// Cancels once the report reached a fragment, in the wait that follows it; the run must stop long
// before the 30 s it would otherwise wait (a bound a loaded machine does not reach: a second was
// overrun under load) and say nothing more.
struct CancelCase {
    const char* stop_after;
    int answered_connects;  // connects the server answers before it goes silent (-1: all)
    bool silent_port;       // the connection port never answers: its latency probe waits
};

class CancelDuringStep : public DiagnosticTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelDuringStep, EndsTheRunAtOnceAndSaysNothingMore) {
    const CancelCase& c = GetParam();
    const SilentPort silent;
    Site target = site();
    if (c.silent_port) target.port = silent.port();
    faults->answered_connects = c.answered_connects;
    server->put_file("/home/tuser/big.bin", pattern_bytes(8 * MiB));
    faults->read_delay_us = 100000;
    timings.latency_timeout = 30.0;
    timings.bench_seconds = 30.0;
    std::optional<Clock::time_point> ended;
    std::exception_ptr error;
    std::thread runner([&] {
        try {
            diagnostic(target).run(BenchFile{"/home/tuser/big.bin", 8 * MiB});
        } catch (...) {
            error = std::current_exception();
        }
        ended = Clock::now();
    });
    wait_for_fragment(c.stop_after);
    std::this_thread::sleep_for(100ms);
    const auto cancelled_at = Clock::now();
    const std::size_t count_at_cancel = fragments().size();
    cancel.set();
    runner.join();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), TransferCancelled);
    EXPECT_LT(*ended - cancelled_at, 5s);
    EXPECT_EQ(fragments().size(), count_at_cancel);
    EXPECT_EQ(faults->live_sessions.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CancelDuringStep,
    ::testing::Values(CancelCase{"&nbsp;&nbsp;Référence Internet", -1, true},  // latency of the connection port
                      CancelCase{"<br><b>2. Capacités", 0, false},             // the capabilities session connecting
                      CancelCase{"<br><b>3. Connexions", 1, false},            // the limit probe's sessions connecting
                      CancelCase{"<br><b>4. Banc d'essai débit", -1, false},   // single-connection benchmark
                      CancelCase{"&nbsp;&nbsp;1 connexion (client FTP", -1, false}));  // multi-connection benchmark

TEST_F(DiagnosticTest, RunnerStreamsFragmentsAndReportsTheOutcome) {
    std::mutex lock;
    std::vector<std::string> streamed;
    std::optional<DiagnosticOutcome> outcome;
    {
        DiagnosticRunner runner(*engine, site(), {.timings = timings},
                                {.fragment = [&](const std::string& f) {
                                     std::lock_guard guard(lock);
                                     streamed.push_back(f);
                                 },
                                 .done = [&](DiagnosticOutcome o) {
                                     std::lock_guard guard(lock);
                                     outcome = o;
                                 }});
        ASSERT_TRUE(runner.wait_finished(30s));
    }
    std::lock_guard guard(lock);
    EXPECT_EQ(outcome, DiagnosticOutcome::Finished);
    EXPECT_EQ(streamed.back(), "<br><b>Diagnostic terminé.</b>");
}

TEST_F(DiagnosticTest, DroppedRunnerCancelsWithoutWaiting) {
    const SilentPort silent;
    Site target = site();
    target.port = silent.port();
    timings.latency_timeout = 30.0;
    std::atomic<bool> started{false};
    std::atomic<int> outcome{-1};
    auto runner = std::make_unique<DiagnosticRunner>(
        *engine, target, DiagnosticRequest{.timings = timings},
        DiagnosticRunner::Callbacks{.fragment = [&](const std::string& f) {
                                        if (starts_with(f, "&nbsp;&nbsp;Référence")) started = true;
                                    },
                                    .done = [&](DiagnosticOutcome o) { outcome = static_cast<int>(o); }});
    while (!started) std::this_thread::sleep_for(10ms);
    const auto start = Clock::now();
    runner.reset();
    EXPECT_LT(Clock::now() - start, 100ms);  // never waits for the network
    ASSERT_TRUE(DiagnosticRunner::wait_idle(2s));
    EXPECT_EQ(outcome.load(), static_cast<int>(DiagnosticOutcome::Cancelled));
}

// A server that does not declare whether it takes writes at offsets: the capabilities step
// probes it in the writable folder.
class UndeclaredSparseUpload : public DiagnosticTest {
protected:
    fakes::MemoryServerOptions server_options() override {
        fakes::MemoryServerOptions options;
        options.declare_sparse_upload = false;
        return options;
    }
};

TEST_F(UndeclaredSparseUpload, IsProbedInTheWritableFolder) {
    diagnostic(site()).run(std::nullopt, "/home/tuser");
    EXPECT_EQ(after("&nbsp;&nbsp;UTF-8"), "&nbsp;&nbsp;Upload segmenté parallèle : &#10004; supporté");
    EXPECT_FALSE(server->file("/home/tuser/.zuvexftp_probe_" + std::to_string(::getpid()) + ".tmp"));
}

TEST_F(UndeclaredSparseUpload, ErrorLeavingTheRunIsReportedInRed) {
    // A permanent refusal of the parallel-upload probe leaves the run.
    faults->set_hook([](const std::string& op, const std::string&) {
        if (op == "open_write") throw PermissionDeniedError("550 Permission denied");
    });
    std::vector<std::string> streamed;
    std::optional<DiagnosticOutcome> outcome;
    {
        DiagnosticRunner runner(*engine, site(), {.writable_dir = "/home/tuser", .timings = timings},
                                {.fragment = [&](const std::string& f) { streamed.push_back(f); },
                                 .done = [&](DiagnosticOutcome o) { outcome = o; }});
        ASSERT_TRUE(runner.wait_finished(30s));
    }
    EXPECT_EQ(outcome, DiagnosticOutcome::Failed);
    EXPECT_EQ(streamed.back(), "<span style='color:#b00'>Erreur : 550 Permission denied</span>");
}

}  // namespace
}  // namespace zuvex::testing_support
