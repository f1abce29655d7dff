// window_small_files: the whole main window (message log, both panes, queue view, status bar)
// while many small files go through its queue from and to a loopback FTP server, and how late
// its GUI thread answers meanwhile.
//
//   window_small_files --port=2121 --folder=petits --files=2000 --local=DIR [--idle=3]
//
// Phases, one line of key=value pairs each:
//   idle  connected, nothing moves: the floor of the instrument on this machine, now;
//   down  the server's folder /--folder (--files files in all) downloaded into DIR as a drop on the local pane does it
//         (walked on a builder thread, then queued), the local pane showing DIR;
//   up    the downloaded folder sent back into /envoi as a drop on the remote pane does it, the
//         remote pane showing /.
// Figures: seconds, files and files per second; a 10 ms heartbeat's worst and 99th-percentile
// lateness and how many beats came over 50 ms late; the GUI thread's CPU time per second.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>
#include <fmt/format.h>

#include "config/config_store.h"
#include "main_window/main_window.h"
#include "panes/local_pane.h"
#include "panes/remote_pane.h"
#include "queue/queue_manager.h"
#include "theme/theme.h"
#include "gui_bench_support.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvex;
using namespace zuvex::gui_bench;

struct Options {
    int port = 2121;
    std::string folder = "petits";
    std::size_t files = 0;
    fs::path local = "/tmp";
    double idle_seconds = 3;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char* name) { return option_value(arg, name); };
        if (auto v = value("--port")) o.port = std::stoi(*v);
        else if (auto v = value("--folder")) o.folder = *v;
        else if (auto v = value("--files")) o.files = std::stoul(*v);
        else if (auto v = value("--local")) o.local = *v;
        else if (auto v = value("--idle")) o.idle_seconds = std::stod(*v);
    }
    return o;
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One phase's clocks, started on the GUI thread.
struct Phase {
    const char* name;
    Clock::time_point start = Clock::now();
    double cpu_start = thread_cpu_seconds();
    std::size_t finished_before = 0;
};

void print_phase(const Phase& phase, const std::vector<double>& lateness, std::size_t files) {
    const double seconds = std::chrono::duration<double>(Clock::now() - phase.start).count();
    const double cpu = thread_cpu_seconds() - phase.cpu_start;
    const auto late = std::count_if(lateness.begin(), lateness.end(), [](double ms) { return ms > 50; });
    std::printf("phase=%s seconds=%.1f files=%zu files_s=%.0f heartbeats=%zu heartbeat_worst_ms=%.1f "
                "heartbeat_p99_ms=%.1f beats_over_50ms=%td gui_cpu_ms_per_s=%.0f\n",
                phase.name, seconds, files, static_cast<double>(files) / seconds, lateness.size(),
                percentile(lateness, 1.0), percentile(lateness, 0.99), late, cpu * 1000 / seconds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    QApplication app(argc, argv);
    apply_theme(app);
    const fs::path config = fs::temp_directory_path() / fmt::format("zuvex-window-small-{}", ::getpid());
    fs::create_directories(config);
    int status = 0;
    {
        {
            ConfigStore store(config);
            Settings settings = *store.settings();
            settings.overwrite_action = "overwrite";
            settings.retries = 0;
            store.set_settings(settings);
            store.save_settings();
        }
        MainWindow window(config);
        window.resize(1280, 800);
        window.move(0, 0);
        window.show();
        window.local_pane()->navigate(QString::fromStdString(options.local.string()));

        Heartbeat heartbeat;
        std::optional<Phase> phase;
        const auto start_phase = [&](const char* name) {
            heartbeat.take();
            phase = Phase{.name = name, .finished_before = window.queue().finished_items().size()};
        };
        const auto fail = [&](const std::string& why) {
            std::fprintf(stderr, "window_small_files: %s\n", why.c_str());
            status = 1;
            app.quit();
        };

        // Every 20 ms: has the phase's whole folder gone through the queue?
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!phase || std::string(phase->name) == "idle") return;
            const std::vector<ItemPtr> finished = window.queue().finished_items();
            if (finished.size() - phase->finished_before < options.files || !window.queue().pending().empty()) return;
            print_phase(*phase, heartbeat.take(), finished.size() - phase->finished_before);
            for (const ItemPtr& item : finished) {
                if (item->state() != TransferState::done) return fail("failed: " + item->name() + " " + item->snapshot()->error);
            }
            if (std::string(phase->name) == "up") return app.quit();
            start_phase("up");
            window.remote_pane()->navigate(QStringLiteral("/"));
            window.upload({options.local / options.folder}, "/envoi", options.local);
        });
        poll.start(20);

        window.connect_site(ftp_site(options.port));
        QTimer connected;
        QObject::connect(&connected, &QTimer::timeout, [&] {
            if (!window.remote_pane()->connected() || window.remote_pane()->cwd().isEmpty()) return;
            connected.stop();
            start_phase("idle");
            QTimer::singleShot(std::chrono::milliseconds(static_cast<int>(options.idle_seconds * 1000)), [&] {
                print_phase(*phase, heartbeat.take(), 0);
                start_phase("down");
                window.download({RemoteEntry{.name = options.folder, .is_dir = true}}, "/", options.local);
            });
        });
        connected.start(20);
        QTimer::singleShot(std::chrono::minutes(10), [&] { fail("no end after 10 minutes"); });
        QApplication::exec();
        window.close();
    }
    fs::remove_all(config);
    return status;
}
