#pragma once
// The tabbed transfer area at the bottom of the main window: the pending items with a segment
// map per item, the failed and the successful transfers, and a live monitor of the engine.
//
// It owns no transfer state. The main window calls tick() every 250 ms: the view reads the
// queue's items (one immutable snapshot each) and the engine's statistics and brings its rows
// up to date in place. Its context menus drive the queue. GUI thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include <QTabWidget>

#include "queue/queue_manager.h"
#include "queue_view/transfer_rates.h"

class QAbstractItemModel;
class QTreeView;

namespace zuvex {

class ZuvexEngine;
class PendingModel;
class FinishedModel;
class EngineMonitor;

class QueueView : public QTabWidget {
    Q_OBJECT
public:
    QueueView(QueueManager& queue, ZuvexEngine& engine, QWidget* parent = nullptr);

    // Refreshes every tab; returns the receive and send rates since the previous tick.
    Rates tick();

Q_SIGNALS:
    // "File d'attente : 3 - 1.5 Go - 00:02:10", for the status bar; on every tick.
    void status_changed(const QString& text);

private:
    enum Tab { PENDING_TAB, FAILED_TAB, SUCCESS_TAB, MONITOR_TAB };

    QTreeView* make_list(const char* object_name, QAbstractItemModel* model, const std::vector<int>& widths);
    void take_finished();
    void update_titles(int pending_count);
    void update_monitor(Rates rates);
    Rates measure_rates();

    void open_pending_menu(const QPoint& position);
    void open_finished_menu(QTreeView* list, FinishedModel* model, const QPoint& position);
    std::set<std::int64_t> selected_pending_ids() const;
    void retry(FinishedModel* model, const std::vector<ItemPtr>& items);
    static void remove(FinishedModel* model, const std::vector<ItemPtr>& items);

    QueueManager& _queue;
    ZuvexEngine& _engine;
    PendingModel* _pending_model;
    FinishedModel* _failed_model;
    FinishedModel* _success_model;
    QTreeView* _pending_list;
    QTreeView* _failed_list;
    QTreeView* _success_list;
    EngineMonitor* _monitor;
    // How many entries of the queue's finished list have been turned into rows.
    std::size_t _known_finished = 0;
    int _pending_count = 0;
    TransferRates _rates;
};

}  // namespace zuvex
