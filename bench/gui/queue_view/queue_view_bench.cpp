// queue_view_bench: what the queue view's 250 ms refresh costs the GUI thread with a long queue.
//
//   queue_view_bench [--view=model|widgets] [--items=10000] [--running=200] [--ticks=40]
//
// The queue holds --items downloads (processing off, so nothing connects); --running of them are
// marked running, and a feeder thread updates their progress and 8-range segment maps every
// 50 ms, as transfer threads do. A 250 ms timer refreshes the view as the main window does. For
// each tick it measures the GUI thread's CPU time spent in tick() and in the whole period up to
// the next tick (tick, relayout, repaint of the visible rows: everything the refresh causes).
// --view=widgets runs the same refresh with item widgets (QTreeWidget, one item per row, texts
// set on every tick), the design the view does not use, for comparison.
//
// Prints one line of key=value pairs:
//   view=model items=10000 running=200 first_tick_ms=… tick_median_ms=… tick_p95_ms=…
//   period_median_ms=… period_p95_ms=… period_max_ms=… rss_mib=… peak_rss_mib=…
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QHeaderView>
#include <QTimer>
#include <QTreeWidget>
#include <fmt/format.h>

#include "config/config_store.h"
#include "engine/zuvex_engine.h"
#include "queue/queue_manager.h"
#include "queue_view/queue_view.h"
#include "theme/theme.h"
#include "widgets/formatting.h"
#include "widgets/roles.h"
#include "widgets/segment_progress_delegate.h"
#include "widgets/std_icon.h"
#include "gui_bench_support.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvex;
using namespace zuvex::gui_bench;

struct Options {
    std::string view = "model";
    int items = 10000;
    int running = 200;
    int ticks = 40;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char* name) { return option_value(arg, name); };
        if (auto v = value("--view")) options.view = *v;
        else if (auto v = value("--items")) options.items = std::stoi(*v);
        else if (auto v = value("--running")) options.running = std::stoi(*v);
        else if (auto v = value("--ticks")) options.ticks = std::stoi(*v);
    }
    return options;
}

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double status_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
    }
    return 0;
}

std::vector<ItemPtr> make_items(int count) {
    Site site;
    site.name = "bench";
    site.host = "files.example.net";
    site.protocol = "ftp";
    site.user = "tuser";
    std::mt19937 random(7);
    std::vector<ItemPtr> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string name = fmt::format("archive_{:05}_données.bin", i);
        items.push_back(std::make_shared<QueueItem>(TransferRequest{
            .site = site, .direction = i % 5 == 0 ? Direction::upload : Direction::download,
            .local_path = fs::path("/home/user/Téléchargements/projet/lot") / name,
            .remote_path = "/srv/exports/projet/lot/" + name,
            .size = std::int64_t{1048576} * (1 + static_cast<std::int64_t>(random() % 2000))}));
    }
    return items;
}

// Eight ranges, each `fraction` done, the first four active.
std::shared_ptr<const JobSnapshot> segment_map(std::int64_t size, double fraction) {
    auto spans = std::make_shared<JobSnapshot>();
    const std::int64_t step = size / 8;
    for (int k = 0; k < 8; ++k) {
        const std::int64_t start = step * k;
        const std::int64_t end = k == 7 ? size : start + step;
        spans->push_back({start, start + static_cast<std::int64_t>(static_cast<double>(end - start) * fraction), end, k < 4});
    }
    return spans;
}

// Plays the transfer threads of the running items: a progress report every 50 ms each.
class Feeder {
public:
    explicit Feeder(std::vector<ItemPtr> running) : _running(std::move(running)) {
        for (const ItemPtr& item : _running) {
            item->update([](ItemSnapshot& s) {
                s.state = TransferState::running;
                s.mode = "Zuvex x8";
                s.connections = 8;
            });
        }
        _thread = std::jthread([this](std::stop_token stop) { run(stop); });
    }

private:
    void run(const std::stop_token& stop) {
        double fraction = 0;
        while (!stop.stop_requested()) {
            fraction = std::min(1.0, fraction + 0.002);
            for (const ItemPtr& item : _running) {
                item->update([&](ItemSnapshot& s) {
                    s.done = static_cast<std::int64_t>(static_cast<double>(s.size) * fraction);
                    s.speed = 8.0 * 1048576;
                    s.segments = segment_map(s.size, fraction);
                });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::vector<ItemPtr> _running;
    std::jthread _thread;
};

// The same refresh with item widgets: one QTreeWidgetItem per pending item, every text and the
// progress cell set again on each tick.
class ItemWidgetList : public QTreeWidget {
public:
    explicit ItemWidgetList(QueueManager& queue) : _queue(queue) {
        setColumnCount(9);
        setHeaderLabels({"Serveur / Fichier local", "Direction", "Fichier distant", "Taille", "Progression", "Vitesse",
                         "Restant", "Connexions", "Mode"});
        setRootIsDecorated(false);
        setAlternatingRowColors(true);
        setUniformRowHeights(true);
        setSelectionMode(QAbstractItemView::ExtendedSelection);
        setItemDelegateForColumn(4, new SegmentProgressDelegate(this));
        const int widths[] = {260, 70, 230, 80, 180, 90, 70, 80, 90};
        for (int i = 0; i < 9; ++i) header()->resizeSection(i, widths[i]);
    }

    void tick() {
        const std::vector<ItemPtr> pending = _queue.pending();
        for (const ItemPtr& item : pending) {
            auto found = _rows.find(item->id);
            if (found == _rows.end()) {
                auto* row = new QTreeWidgetItem(this);
                row->setData(0, ROLE_DATA, QVariant::fromValue<qlonglong>(item->id));
                row->setIcon(1, std_icon(this, item->direction == Direction::download ? QStyle::SP_ArrowDown
                                                                                       : QStyle::SP_ArrowUp));
                found = _rows.emplace(item->id, row).first;
            }
            const auto now = item->snapshot();
            const bool running = now->state == TransferState::running;
            QTreeWidgetItem* row = found->second;
            row->setText(0, QString::fromStdString(now->local_path.string()));
            row->setText(1, now->direction == Direction::download ? "<<--" : "-->>");
            row->setText(2, QString::fromStdString(now->remote_path));
            row->setText(3, human_size(static_cast<double>(now->size)));
            row->setText(5, running ? human_speed(now->speed) : QString());
            row->setText(6, now->speed > 0 && now->size != 0
                                ? fmt_eta(static_cast<double>(now->size - now->done) / now->speed)
                                : QString());
            row->setText(7, running ? QString::number(now->connections) : QString());
            row->setText(8, running ? QString::fromStdString(now->mode) : QStringLiteral("En attente"));
            row->setData(4, ROLE_DATA, QVariant::fromValue(ProgressCell{now->size, now->done, now->segments}));
        }
        viewport()->update();
    }

private:
    QueueManager& _queue;
    std::map<std::int64_t, QTreeWidgetItem*> _rows;
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    QApplication app(argc, argv);
    apply_theme(app);

    const fs::path config = fs::temp_directory_path() / fmt::format("zuvex-queue-bench-{}", ::getpid());
    fs::create_directories(config);
    int status = 0;
    {
        ConfigStore store(config);
        // Processing stays off: no session is ever opened.
        ZuvexEngine engine(store, [](Site, NetTuning, LogFn, TrustStore*) -> std::unique_ptr<RemoteSession> {
            throw std::runtime_error("no sessions in this benchmark");
        });
        QueueManager queue(engine, {});
        const std::vector<ItemPtr> items = make_items(options.items);
        queue.add(items, false);
        Feeder feeder(std::vector<ItemPtr>(items.begin(), items.begin() + std::min(options.running, options.items)));

        std::unique_ptr<QueueView> view;
        std::unique_ptr<ItemWidgetList> widgets;
        std::function<void()> refresh;
        QWidget* shown = nullptr;
        if (options.view == "widgets") {
            widgets = std::make_unique<ItemWidgetList>(queue);
            refresh = [&] { widgets->tick(); };
            shown = widgets.get();
        } else {
            view = std::make_unique<QueueView>(queue, engine);
            refresh = [&] { view->tick(); };
            shown = view.get();
        }
        shown->resize(1280, 300);
        shown->show();

        std::vector<double> tick_ms;
        std::vector<double> period_ms;
        double first_tick_ms = 0;
        double period_start = -1;
        int ticks = 0;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            const double start = thread_cpu_ms();
            if (period_start >= 0 && ticks > 1) period_ms.push_back(start - period_start);
            period_start = start;
            refresh();
            const double spent = thread_cpu_ms() - start;
            if (ticks == 0) first_tick_ms = spent;  // creates every row: once per queue, not per tick
            else tick_ms.push_back(spent);
            if (++ticks > options.ticks) app.quit();
        });
        timer.start(250);
        QApplication::exec();

        std::printf("view=%s items=%d running=%d first_tick_ms=%.1f tick_median_ms=%.2f tick_p95_ms=%.2f "
                    "period_median_ms=%.2f period_p95_ms=%.2f period_max_ms=%.2f rss_mib=%.0f peak_rss_mib=%.0f\n",
                    options.view.c_str(), options.items, options.running, first_tick_ms, percentile(tick_ms, 0.5),
                    percentile(tick_ms, 0.95), percentile(period_ms, 0.5), percentile(period_ms, 0.95),
                    percentile(period_ms, 1.0), status_mib("VmRSS:"), status_mib("VmHWM:"));
    }
    fs::remove_all(config);
    return status;
}
