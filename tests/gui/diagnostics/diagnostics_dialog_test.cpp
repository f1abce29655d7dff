#include <memory>

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>

#include "dialogs/diagnostics_dialog.h"
#include "gui/dialogs/gui_support.h"
#include "unit/diagnostics/loopback_listeners.h"
#include "unit/engine/engine_harness.h"

namespace zuvex {
namespace {

using namespace gui_testing;
using namespace std::chrono_literals;
using testing_support::pattern_bytes;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t MiB = 1048576;

class DiagnosticsDialogTest : public testing_support::EngineHarness {
protected:
    void SetUp() override {
        EngineHarness::SetUp();
        settings([](Settings& s) {
            s.diag_speedtest_host = "127.0.0.1";  // never the public references
            s.diag_mtu_reference = "127.0.0.1";
            s.zuvex_max_segments = 3;
        });
        server->put_file("/home/tuser/big.bin", pattern_bytes(32 * MiB));
        request.timings.latency_timeout = 1.0;
        request.timings.bench_seconds = 0.5;
        request.timings.bench_warmup = 0.1;
        request.timings.release_wait = 0.0;
        request.timings.echo_wait = 0.1;
    }
    void TearDown() override {
        dialog.reset();
        // The engine must outlive every run, also one a closed window left behind.
        EXPECT_TRUE(DiagnosticRunner::wait_idle(10s));
        EngineHarness::TearDown();
    }

    DiagnosticsDialog& open(Site target) {
        dialog = std::make_unique<DiagnosticsDialog>(*engine, std::move(target), request);
        dialog->open();
        return *dialog;
    }
    QTextBrowser* report() { return child<QTextBrowser>(dialog.get(), "report"); }
    QPushButton* start_button() { return child<QPushButton>(dialog.get(), "start"); }
    QString text() { return report()->toPlainText(); }
    // The report's lines without the indentation of the details.
    QStringList lines() {
        QStringList found;
        for (const QString& line : text().split(QLatin1Char('\n'))) found << line.trimmed();
        return found;
    }
    bool shows(const QString& words) { return text().contains(words); }
    bool finished() { return start_button()->text() == QStringLiteral("Relancer"); }

    DiagnosticRequest request;
    std::unique_ptr<DiagnosticsDialog> dialog;
};

TEST_F(DiagnosticsDialogTest, SaysWhatItDoesAndHowToGetABenchmark) {
    open(site());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Diagnostic ZuvexBoost - 127.0.0.1"));
    EXPECT_EQ(dialog->size(), QSize(720, 560));
    const QString intro = child<QLabel>(dialog.get(), "introduction")->text();
    EXPECT_TRUE(intro.startsWith(QStringLiteral("Analyse la connexion pour détecter un bridage (DPI, filtrage, limite "
                                                "par flux), les capacités du serveur et le nombre de connexions optimal.")));
    EXPECT_TRUE(intro.endsWith(QStringLiteral("<br><i>Astuce : sélectionnez un gros fichier distant (&gt; 5 Mo) pour "
                                              "activer le banc d'essai de débit.</i>")));
    EXPECT_EQ(start_button()->text(), QStringLiteral("Lancer le diagnostic"));
    EXPECT_TRUE(report()->toPlainText().isEmpty());
}

TEST_F(DiagnosticsDialogTest, NamesTheBenchmarkFileAsText) {
    request.bench_file = BenchFile{"/pub/<b>gros</b>.iso", 6 * MiB};
    open(site());
    EXPECT_TRUE(child<QLabel>(dialog.get(), "introduction")->text().endsWith(
        QStringLiteral("<br>Banc d'essai sur : <b>/pub/&lt;b&gt;gros&lt;/b&gt;.iso</b>")));
}

TEST_F(DiagnosticsDialogTest, StreamsTheReportWhileItRunsAndNeverBlocksTheWindow) {
    // Reads paced per connection (256 KiB every 200 ms): several connections go faster. The pace is
    // slow enough that a loaded machine's CPU never becomes the limit (at 20 ms, a sanitizer build on
    // two busy cores measured 6.5 Mo/s with one and with three connections; at 100 ms with windows
    // of a second, ten busy neighbours made the verdict fail every time).
    request.bench_file = BenchFile{"/home/tuser/big.bin", 32 * MiB};
    faults->read_delay_us = 200000;
    // Log-ins and first opens of a sanitizer build on a loaded machine can take more than a second:
    // measured windows long enough that every connection is reading when the count starts, and ten
    // reads per connection in each.
    request.timings.bench_warmup = 2.0;
    request.timings.bench_seconds = 2.0;
    open(site());
    // The event loop keeps turning during the whole run: a timer's ticks come on time.
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest_gap = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest_gap = std::max(longest_gap, now - last);
        last = now;
    });
    clock.start();
    ticker.start(10);
    click(start_button());
    EXPECT_EQ(start_button()->text(), QStringLiteral("Arrêter"));
    ASSERT_TRUE(wait_until([&] { return shows(QStringLiteral("4. Banc d'essai débit")); }, 20s));
    EXPECT_FALSE(shows(QStringLiteral("Diagnostic terminé.")));  // fragments arrive as they come
    EXPECT_EQ(start_button()->text(), QStringLiteral("Arrêter"));
    ASSERT_TRUE(wait_until([&] { return finished(); }, 60s));
    ticker.stop();
    EXPECT_LT(longest_gap, 1000);  // a run on the GUI thread would hold it for several seconds
    const QStringList shown = lines();
    EXPECT_EQ(shown.first(), QStringLiteral("Diagnostic ZuvexFTP - 127.0.0.1"));
    EXPECT_TRUE(shown.contains(QStringLiteral("FTP 21 : fermé / filtré"))) << text().toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("3 / 3 connexions ouvertes simultanément."))) << text().toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("✔ Bridage par flux détecté et contourné par la segmentation Zuvex.")))
        << text().toStdString();
    EXPECT_FALSE(text().contains(QStringLiteral("&nbsp;")));  // markup, never shown as text
    EXPECT_EQ(shown.last(), QStringLiteral("Diagnostic terminé."));
}

TEST_F(DiagnosticsDialogTest, StopEndsTheRunAtOnceAndKeepsTheReport) {
    request.bench_file = BenchFile{"/home/tuser/big.bin", 32 * MiB};
    request.timings.bench_seconds = 60.0;
    faults->read_delay_us = 50000;
    open(site());
    click(start_button());
    ASSERT_TRUE(wait_until([&] { return shows(QStringLiteral("4. Banc d'essai débit")); }, 20s));
    QTest::qWait(300);
    const auto stopped = Clock::now();
    click(start_button());  // "Arrêter"
    EXPECT_FALSE(start_button()->isEnabled());
    ASSERT_TRUE(wait_until([&] { return finished(); }, 10s));
    // Without the stop the run would go on for a minute; a bound far from it holds on a loaded
    // machine too.
    EXPECT_LT(Clock::now() - stopped, 5s);
    EXPECT_TRUE(start_button()->isEnabled());
    EXPECT_TRUE(shows(QStringLiteral("4. Banc d'essai débit")));
    EXPECT_TRUE(text().endsWith(QStringLiteral("Diagnostic interrompu."))) << text().toStdString();
    EXPECT_FALSE(shows(QStringLiteral("1 connexion (client FTP classique)")));
}

TEST_F(DiagnosticsDialogTest, RelancerClearsTheReportAndRunsAgain) {
    open(site());
    click(start_button());
    ASSERT_TRUE(wait_until([&] { return finished(); }, 30s));
    const QString first = text();
    EXPECT_TRUE(first.endsWith(QStringLiteral("Diagnostic terminé.")));
    faults->max_sessions = 2;  // the second run meets a cap
    click(start_button());
    EXPECT_EQ(start_button()->text(), QStringLiteral("Arrêter"));
    EXPECT_FALSE(shows(QStringLiteral("Diagnostic terminé.")));  // cleared
    ASSERT_TRUE(wait_until([&] { return finished(); }, 30s));
    EXPECT_EQ(text().count(QStringLiteral("Diagnostic ZuvexFTP")), 1);
    EXPECT_TRUE(shows(QStringLiteral("2 / 3 connexions ouvertes simultanément.")));
    EXPECT_TRUE(shows(QStringLiteral("Refus serveur : 421 There are too many connections")));
}

// A server that says nothing about writes at offsets: the parallel-upload probe writes, and the
// server refuses for good.
class UndeclaredSparseUpload : public DiagnosticsDialogTest {
protected:
    fakes::MemoryServerOptions server_options() override {
        fakes::MemoryServerOptions options;
        options.declare_sparse_upload = false;
        return options;
    }
};

TEST_F(UndeclaredSparseUpload, FailureLeavingTheRunIsShownInRed) {
    request.writable_dir = "/home/tuser";
    faults->set_hook([](const std::string& op, const std::string&) {
        if (op == "open_write") throw PermissionDeniedError("550 Accès refusé");
    });
    open(site());
    click(start_button());
    ASSERT_TRUE(wait_until([&] { return finished(); }, 30s));
    EXPECT_TRUE(text().endsWith(QStringLiteral("Erreur : 550 Accès refusé"))) << text().toStdString();
    EXPECT_TRUE(report()->toHtml().contains(QStringLiteral("#bb0000"))) << report()->toHtml().toStdString();
}

// Closing by "Fermer", by Escape, or deleting the window: the run is cancelled, nothing waits.
class ClosingMidRun : public DiagnosticsDialogTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClosingMidRun, CancelsWithoutWaiting) {
    const testing_support::SilentPort silent;  // the connection port never answers
    Site target = site();
    target.port = silent.port();
    request.timings.latency_timeout = 60.0;
    open(target);
    click(start_button());
    ASSERT_TRUE(wait_until([&] { return shows(QStringLiteral("Référence Internet")); }, 20s));
    const auto start = Clock::now();
    const std::string how = GetParam();
    if (how == "fermer") {
        click(child<QPushButton>(dialog.get(), "close"));
        EXPECT_FALSE(dialog->isVisible());
    } else if (how == "escape") {
        press_key(dialog.get(), Qt::Key_Escape);
        EXPECT_FALSE(dialog->isVisible());
    } else {
        dialog.reset();
    }
    EXPECT_LT(Clock::now() - start, 200ms);
    EXPECT_TRUE(DiagnosticRunner::wait_idle(2s));  // the run noticed at once
    QTest::qWait(50);  // whatever it still posted is dropped or lands on a hidden window
    if (dialog) {
        EXPECT_TRUE(finished());
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosingMidRun, ::testing::Values("fermer", "escape", "delete"));

}  // namespace
}  // namespace zuvex
