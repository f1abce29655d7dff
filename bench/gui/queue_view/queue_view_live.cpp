// queue_view_live: the queue view over real transfers from an FTP server, with the window's
// 250 ms tick, and a heartbeat timer that measures how late the GUI thread answers.
//
//   queue_view_live --port=2121 --file=/big.bin --local=DIR [--connections=8] [--idle=3]
//   queue_view_live --port=2121 --local=DIR --screens     (the screenshot scene, see below)
//
// Stall figures: a 10 ms timer's worst and 99th-percentile lateness, first with an idle queue
// (the floor of this instrument on this machine, now), then while the queue downloads --file
// over --connections connections at full speed; plus the throughput and the peak number of
// connections. One line of key=value pairs per phase.
//
// --screens: a 1280 x 420 window with the queue view over a scene of real transfers (two
// segmented downloads under a speed limit, an upload, waiting items, a done, a skipped and a
// failed item). It shows each tab in turn and prints "SHOT <tab>" when the tab is on screen, so
// that a script can take a screenshot; then it cancels everything and exits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "config/config_store.h"
#include "engine/zuvex_engine.h"
#include "queue/queue_manager.h"
#include "queue_view/queue_view.h"
#include "sessions/factory/session_factory.h"
#include "theme/theme.h"
#include "widgets/formatting.h"
#include "gui_bench_support.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvex;
using namespace zuvex::gui_bench;

struct Options {
    int port = 2121;
    std::string file = "/bench.bin";
    fs::path local = "/tmp";
    int connections = 8;
    double idle_seconds = 3;
    bool screens = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char* name) { return option_value(arg, name); };
        if (auto v = value("--port")) o.port = std::stoi(*v);
        else if (auto v = value("--file")) o.file = *v;
        else if (auto v = value("--local")) o.local = *v;
        else if (auto v = value("--connections")) o.connections = std::stoi(*v);
        else if (auto v = value("--idle")) o.idle_seconds = std::stod(*v);
        else if (arg == "--screens") o.screens = true;
    }
    return o;
}

ItemPtr download(const Site& site, const std::string& remote, const fs::path& local_dir, std::int64_t size = 0) {
    return std::make_shared<QueueItem>(TransferRequest{
        .site = site, .direction = Direction::download, .local_path = local_dir / fs::path(remote).filename(),
        .remote_path = remote, .size = size, .conflict = ConflictAction::overwrite});
}

void configure(ConfigStore& store, const Options& o) {
    Settings s = *store.settings();
    s.overwrite_action = "overwrite";
    s.zuvex_initial_segments = o.connections;
    s.zuvex_max_segments = o.connections;
    s.zuvex_adaptive = false;
    s.retries = 0;
    if (o.screens) {
        // Slow enough to watch: the transfers last the whole scene.
        s.speed_limit_down_kbs = 24 * 1024;
        s.speed_limit_up_kbs = 6 * 1024;
        s.max_concurrent_transfers = 3;
    }
    store.set_settings(s);
}

struct Phase {
    Clock::time_point start = Clock::now();
    std::int64_t down_at_start = 0;
    int peak_connections = 0;
    std::vector<double> tick_ms;
};

void print_phase(const char* name, const Phase& phase, const std::vector<double>& lateness, std::int64_t bytes) {
    const double seconds = std::chrono::duration<double>(Clock::now() - phase.start).count();
    std::printf("phase=%s seconds=%.1f bytes=%lld mib_s=%.1f peak_connections=%d heartbeats=%zu "
                "heartbeat_worst_ms=%.1f heartbeat_p99_ms=%.1f tick_median_ms=%.2f tick_max_ms=%.2f\n",
                name, seconds, static_cast<long long>(bytes), static_cast<double>(bytes) / seconds / 1048576.0,
                phase.peak_connections, lateness.size(), percentile(lateness, 1.0), percentile(lateness, 0.99),
                percentile(phase.tick_ms, 0.5), percentile(phase.tick_ms, 1.0));
    std::fflush(stdout);
}

void add_scene(QueueManager& queue, const Site& site, const fs::path& local) {
    std::vector<ItemPtr> items = {
        download(site, "/scene/petit-fichier.txt", local),
        download(site, "/scene/Vidéos de vacances 2026.mkv", local, 800 * 1048576LL),
        download(site, "/scene/sauvegarde-serveur.tar.gz", local, 600 * 1048576LL),
        download(site, "/scene/absent.iso", local),
    };
    auto upload = std::make_shared<QueueItem>(TransferRequest{
        .site = site, .direction = Direction::upload, .local_path = local / "rapport annuel.pdf",
        .remote_path = "/scene/envoi/rapport annuel.pdf", .size = static_cast<std::int64_t>(fs::file_size(local / "rapport annuel.pdf")),
        .make_dirs = true, .conflict = ConflictAction::overwrite});
    items.push_back(upload);
    for (int i = 1; i <= 6; ++i) items.push_back(download(site, fmt::format("/scene/lot/photo_{:03}.jpg", i), local / "lot", 3 * 1048576LL));
    // Already there: skipped.
    auto skipped = std::make_shared<QueueItem>(TransferRequest{
        .site = site, .direction = Direction::download, .local_path = local / "déjà là.txt",
        .remote_path = "/scene/déjà là.txt", .conflict = ConflictAction::skip});
    items.insert(items.begin() + 1, skipped);
    queue.add(items);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    QApplication app(argc, argv);
    apply_theme(app);
    const fs::path config = fs::temp_directory_path() / fmt::format("zuvex-queue-live-{}", ::getpid());
    fs::create_directories(config);
    {
        ConfigStore store(config);
        configure(store, options);
        ZuvexEngine engine(store, [](Site site, NetTuning tuning, LogFn log, TrustStore* trust) {
            return create_session(std::move(site), std::move(tuning), std::move(log), trust);
        });
        QueueManager queue(engine, [](std::string_view kind, std::string_view message) {
            if (kind == "error") std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
        });

        QWidget window;
        window.setWindowTitle(QStringLiteral("ZuvexFTP - file d'attente"));
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(4, 2, 4, 2);
        auto* view = new QueueView(queue, engine, &window);
        auto* status = new QLabel(&window);
        layout->addWidget(view, 1);
        layout->addWidget(status);
        QString summary;
        QObject::connect(view, &QueueView::status_changed, [&](const QString& text) { summary = text; });
        window.resize(1280, 420);
        window.move(0, 0);
        window.show();

        Heartbeat heartbeat;
        Phase phase;
        bool transferring = false;
        const Site site = ftp_site(options.port);
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const auto start = Clock::now();
            const Rates rates = view->tick();
            phase.tick_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            phase.peak_connections = std::max<int>(phase.peak_connections, static_cast<int>(engine.stats.active_connections()));
            status->setText(QStringLiteral("▼ %1   ▲ %2      %3")
                                .arg(human_speed(rates.down).isEmpty() ? QStringLiteral("0 o/s") : human_speed(rates.down),
                                     human_speed(rates.up).isEmpty() ? QStringLiteral("0 o/s") : human_speed(rates.up), summary));
            for (const QueueEvent& event : queue.take_events()) {
                if (event.kind != QueueEventKind::queue_empty || !transferring || options.screens) continue;
                print_phase("transfer", phase, heartbeat.take(), engine.stats.down_bytes() - phase.down_at_start);
                app.quit();
            }
        });
        tick.start(250);

        if (options.screens) {
            add_scene(queue, site, options.local);
            // Each tab on screen in turn, once the transfers have been running for a while.
            const std::vector<std::pair<int, const char*>> shots = {{0, "pending"}, {1, "failed"}, {2, "success"}, {3, "monitor"}};
            for (std::size_t i = 0; i < shots.size(); ++i) {
                const int tab = shots[i].first;
                const char* name = shots[i].second;
                // By value: `shots` is gone when the timers fire.
                QTimer::singleShot(std::chrono::milliseconds(9000 + 2500 * static_cast<int>(i)), [view, tab, name] {
                    view->setCurrentIndex(tab);
                    QTimer::singleShot(800, [name] {
                        std::printf("SHOT %s\n", name);
                        std::fflush(stdout);
                    });
                });
            }
            QTimer::singleShot(std::chrono::milliseconds(9000 + 2500 * static_cast<int>(shots.size()) + 500), [&] {
                queue.cancel_all();
                app.quit();
            });
        } else {
            QTimer::singleShot(std::chrono::milliseconds(static_cast<int>(options.idle_seconds * 1000)), [&] {
                print_phase("idle", phase, heartbeat.take(), 0);
                phase = Phase{.down_at_start = engine.stats.down_bytes()};
                transferring = true;
                queue.add({download(site, options.file, options.local)});
            });
        }
        QApplication::exec();
    }
    fs::remove_all(config);
    return 0;
}
