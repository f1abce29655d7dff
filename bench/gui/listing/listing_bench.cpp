// The remote pane against a loopback server, shown in a real window: the time from the navigate
// request to every row shown and sorted, scrolling to the end, re-sorting by size, and the GUI
// thread's worst stall (a 10 ms heartbeat timer's lateness) while the folder is listed.
//   listing_bench --protocol=ftp|ftps_explicit|sftp --port=N --folder=/path --entries=N [--runs=3]
// Prints one line of figures per run.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <fmt/format.h>

#include "config/config_store.h"
#include "engine/zuvex_engine.h"
#include "panes/remote_browser.h"
#include "panes/remote_pane.h"
#include "sessions/factory/session_factory.h"
#include "theme/theme.h"
#include "widgets/file_list.h"

using namespace zuvex;

namespace {

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with(prefix)) return arg.substr(prefix.size());
    }
    return fallback;
}

// The worst lateness of a 10 ms timer on the GUI thread since reset().
class Heartbeat {
public:
    Heartbeat() {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = _clock.nsecsElapsed();
            _worst = std::max(_worst, now - _last - 10'000'000);
            _last = now;
        });
        _clock.start();
        _timer.start();
    }
    void reset() {
        _last = _clock.nsecsElapsed();
        _worst = 0;
    }
    double worst_ms() const { return _worst / 1e6; }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
    qint64 _worst = 0;
};

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    apply_theme(app);
    const std::string protocol = option(argc, argv, "protocol", "ftp");
    const int port = std::stoi(option(argc, argv, "port", "2121"));
    const QString folder = QString::fromStdString(option(argc, argv, "folder", "/big"));
    const int entries = std::stoi(option(argc, argv, "entries", "100000"));
    const int runs = std::stoi(option(argc, argv, "runs", "3"));

    // A configuration of its own each time: a trust store kept from another run (another
    // worktree's servers, other keys) would rightly refuse these servers.
    const QTemporaryDir config;
    ConfigStore store(std::filesystem::path(config.path().toStdString()));
    ZuvexEngine engine(store, &create_session);
    RemoteBrowser browser(engine, {});
    RemotePane pane(browser, {});
    pane.resize(1280, 800);
    pane.show();
    Heartbeat heartbeat;

    Site site;
    site.protocol = protocol;
    site.host = "127.0.0.1";
    site.port = port;
    site.user = "tuser";
    site.password = "tpass";
    bool connected = false;
    bool failed = false;
    browser.connect_to(site, [&](std::any) { connected = true; }, [&](std::exception_ptr error) {
        fmt::print(stderr, "connexion impossible : {}\n", browser.describe(error).toStdString());
        failed = true;
    });
    if (!wait_until([&] { return connected || failed; }, 30000) || failed) return 1;
    pane.set_connected(true, "/");
    if (!wait_until([&] { return browser.pending() == 0; }, 30000)) return 1;

    FileList& list = *pane.file_list();
    for (int run = 1; run <= runs; ++run) {
        // From another folder each time, sorted by name ascending as a user starts.
        pane.navigate("/");
        if (!wait_until([&] { return browser.pending() == 0 && pane.cwd() == "/"; }, 60000)) return 1;
        list.sortByColumn(COLUMN_NAME, Qt::AscendingOrder);
        QCoreApplication::processEvents();

        heartbeat.reset();
        QElapsedTimer clock;
        clock.start();
        pane.navigate(folder);
        if (!wait_until([&] { return pane.cwd() == folder && list.file_model().rowCount() > entries; }, 120000)) {
            fmt::print(stderr, "listing not shown ({} rows)\n", list.file_model().rowCount());
            return 1;
        }
        list.viewport()->repaint();
        const double shown_s = clock.nsecsElapsed() / 1e9;
        const double stall_ms = heartbeat.worst_ms();

        // Shown and sorted: ".." on top, then folders first, every name in order.
        const auto& rows = list.file_model().rows();
        const bool sorted = rows.front().kind == RowKind::Parent &&
                            std::is_sorted(rows.begin() + 1, rows.end(), [](const FileRow& a, const FileRow& b) {
                                if (a.is_folder() != b.is_folder()) return a.is_folder();
                                return a.name_key < b.name_key;
                            });

        clock.restart();
        list.scrollToBottom();
        list.viewport()->repaint();
        const double scroll_ms = clock.nsecsElapsed() / 1e6;

        clock.restart();
        list.sortByColumn(COLUMN_SIZE, Qt::DescendingOrder);
        list.viewport()->repaint();
        const double resort_ms = clock.nsecsElapsed() / 1e6;

        fmt::print("zuvex {} run {}: rows={} sorted={} shown_s={:.3f} scroll_end_ms={:.1f} resort_size_ms={:.1f} "
                   "gui_worst_stall_ms={:.1f}\n",
                   protocol, run, list.file_model().rowCount() - 1, sorted ? "yes" : "NO", shown_s, scroll_ms, resort_ms,
                   stall_ms);
        std::fflush(stdout);
    }
    pane.set_connected(false);
    browser.disconnect_from_server();
    wait_until([&] { return browser.pending() == 0; }, 10000);
    return 0;
}
