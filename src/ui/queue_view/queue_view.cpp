/*
 * Puts three transfer lists and the engine monitor into tabs and refreshes them from one entry,
 * tick(). It first shares newly finished items out between the failed and success lists, then
 * syncs the pending list, updates the titles, measures the rates for the graph and figures, and
 * emits the summary. _known_finished marks how far the queue's finished list has been read:
 * take_finished() moves it on and retry() lowers it. Menu actions work on ids or items captured
 * when the menu opens, because ticks go on changing the rows meanwhile.
 */
#include "queue_view/queue_view.h"

#include <chrono>
#include <map>
#include <string>

#include <QHeaderView>
#include <QMenu>
#include <QStringList>
#include <QTreeView>

#include "engine/zuvex_engine.h"
#include "queue_view/engine_monitor.h"
#include "queue_view/finished_model.h"
#include "queue_view/pending_model.h"
#include "widgets/formatting.h"
#include "widgets/segment_progress_delegate.h"
#include "widgets/speed_graph.h"
#include "widgets/std_icon.h"

namespace zuvex {

namespace {

// Widths in pixels by column position, in the order of each model's headers. A list may be shorter
// than its model, and the columns left over keep the default width.
const std::vector<int> PENDING_WIDTHS = {260, 70, 230, 80, 180, 90, 70, 80, 90};
const std::vector<int> FAILED_WIDTHS = {260, 70, 230, 80, 130, 80};
const std::vector<int> SUCCESS_WIDTHS = {260, 70, 230, 80, 130, 80, 100};  // the mode keeps the default

double monotonic_seconds() {
    // A steady clock, since only differences between ticks matter: a change of the system time
    // must not distort the rates.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ByteTotals engine_totals(const ZuvexEngine& engine) {
    return {engine.stats.down_bytes(), engine.stats.up_bytes()};
}

QString speed_or_zero(double bps) {
    // human_speed() may return an empty text, which suits a table cell; the monitor shows an
    // explicit zero instead.
    const QString text = human_speed(bps);
    return text.isEmpty() ? QStringLiteral("0 o/s") : text;
}

// "127.0.0.1:2121 = 3, h:22 = 2": the host and port of each site key (protocol://user@host:port).
QString learned_limits(const std::map<std::string, int>& caps) {
    QStringList parts;
    for (const auto& [key, cap] : caps) {
        const std::size_t at = key.rfind('@');
        const std::string host = at == std::string::npos ? key : key.substr(at + 1);
        parts << QStringLiteral("%1 = %2").arg(QString::fromStdString(host)).arg(cap);
    }
    return parts.isEmpty() ? QStringLiteral("aucune") : parts.join(QStringLiteral(", "));
}

QString summary_text(const PendingSummary& summary) {
    QString text = QStringLiteral("File d'attente : %1 - %2")
                       .arg(summary.count)
                       .arg(human_size(static_cast<double>(summary.remaining)));
    const QString eta =
        summary.total_speed > 0 ? fmt_eta(static_cast<double>(summary.remaining) / summary.total_speed) : QString();
    if (!eta.isEmpty()) text += QStringLiteral(" - ") + eta;
    return text;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. The
// models must stay declared before the lists, because make_list() is given the model pointers.
QueueView::QueueView(QueueManager& queue, ZuvexEngine& engine, QWidget* parent)
    : QTabWidget(parent), _queue(queue), _engine(engine),
      _pending_model(new PendingModel(std_icon(this, QStyle::SP_ArrowDown), std_icon(this, QStyle::SP_ArrowUp), this)),
      _failed_model(new FinishedModel(FinishedKind::failed, this)),
      _success_model(new FinishedModel(FinishedKind::success, this)),
      _pending_list(make_list("pendingList", _pending_model, PENDING_WIDTHS)),
      _failed_list(make_list("failedList", _failed_model, FAILED_WIDTHS)),
      _success_list(make_list("successList", _success_model, SUCCESS_WIDTHS)),
      _monitor(new EngineMonitor(this)),
      _rates(monotonic_seconds(), engine_totals(engine), SpeedGraph::SAMPLE_SECONDS, SpeedGraph::SAMPLES) {
    setObjectName(QStringLiteral("queueView"));
    _pending_list->setItemDelegateForColumn(static_cast<int>(PendingColumn::progress),
                                            new SegmentProgressDelegate(_pending_list));
    _monitor->setObjectName(QStringLiteral("zuvexMonitor"));
    // The order of these calls must match the Tab enum, whose values serve as tab indexes. The
    // first three start without a title, and update_titles() below supplies it once the tabs
    // exist.
    addTab(_pending_list, QString());
    addTab(_failed_list, QString());
    addTab(_success_list, QString());
    addTab(_monitor, QStringLiteral("⚡ Moniteur Zuvex"));
    update_titles(0);

    connect(_pending_list, &QTreeView::customContextMenuRequested, this, &QueueView::open_pending_menu);
    connect(_failed_list, &QTreeView::customContextMenuRequested, this,
            [this](const QPoint& position) { open_finished_menu(_failed_list, _failed_model, position); });
    connect(_success_list, &QTreeView::customContextMenuRequested, this,
            [this](const QPoint& position) { open_finished_menu(_success_list, _success_model, position); });
}

QTreeView* QueueView::make_list(const char* object_name, QAbstractItemModel* model, const std::vector<int>& widths) {
    auto* list = new QTreeView(this);
    list->setObjectName(QString::fromLatin1(object_name));
    list->setModel(model);
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setAlternatingRowColors(true);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Makes the list emit customContextMenuRequested, the signal the constructor connects to the
    // menus.
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    // Lets the view measure one row and assume that height for the others, which keeps long lists
    // cheap. It holds only while no row needs a different height.
    list->setUniformRowHeights(true);
    // The rows keep the order of the model. The selection code also passes view row numbers
    // straight to the models, so a sorting proxy put in between would need its indexes mapped
    // back.
    list->setSortingEnabled(false);
    for (std::size_t column = 0; column < widths.size(); ++column) {
        list->header()->resizeSection(static_cast<int>(column), widths[column]);
    }
    return list;
}

Rates QueueView::tick() {
    // Finished items first: one that ends between the two reads is then missing from both lists
    // for one tick, rather than shown as waiting and as done at once.
    take_finished();
    // The model announces the rows whose item moved on: the list repaints those alone.
    const PendingSummary summary = _pending_model->sync(_queue.pending());
    // Kept for the menu actions, which refresh the titles between ticks without reading the queue
    // again.
    _pending_count = summary.count;
    // Comes after both reads, since the titles count the finished rows as well as the pending
    // ones.
    update_titles(summary.count);
    const Rates rates = measure_rates();
    update_monitor(rates);
    Q_EMIT status_changed(summary_text(summary));
    return rates;
}

void QueueView::take_finished() {
    // Asks only for what follows the entries already turned into rows. The total that comes back
    // is the starting point of the next call, so an item is not listed again on each tick.
    FinishedSlice slice = _queue.finished_from(_known_finished);
    _known_finished = slice.total;
    // One insertion per list and tick, however many items ended since the last one.
    std::vector<FinishedModel::Entry> failed;
    std::vector<FinishedModel::Entry> success;
    for (const ItemPtr& item : slice.items) {
        // One snapshot both chooses the list and is stored in the row, so the two cannot disagree.
        // The choice below reads the state before the pointer is moved away, because C++17
        // evaluates the object of a call before its arguments.
        auto at_end = item->snapshot();
        (finished_kind(at_end->state) == FinishedKind::failed ? failed : success).push_back({item, std::move(at_end)});
    }
    _failed_model->append(std::move(failed));
    _success_model->append(std::move(success));
}

void QueueView::update_titles(int pending_count) {
    const auto title = [this](Tab tab, const QString& text) {
        // A new text lays the tab bar out again: only when it changes.
        if (tabText(tab) != text) setTabText(tab, text);
    };
    title(PENDING_TAB, QStringLiteral("Fichiers en file d'attente (%1)").arg(pending_count));
    title(FAILED_TAB, QStringLiteral("Transferts échoués (%1)").arg(_failed_model->rowCount()));
    title(SUCCESS_TAB, QStringLiteral("Transferts réussis (%1)").arg(_success_model->rowCount()));
}

Rates QueueView::measure_rates() {
    const RateStep step = _rates.step(monotonic_seconds(), engine_totals(_engine));
    // The step decides how many samples are due: with 0 the graph stays as it is, with 2 the same
    // pair is pushed twice. The rates returned are a separate measure, taken since the last tick.
    for (int i = 0; i < step.graph_samples; ++i) _monitor->graph().push(step.graph_rates.down, step.graph_rates.up);
    return step.since_last_tick;
}

void QueueView::update_monitor(Rates rates) {
    _monitor->set(MonitorValue::conns, QString::number(_engine.stats.active_connections()));
    _monitor->set(MonitorValue::down, speed_or_zero(rates.down));
    _monitor->set(MonitorValue::up, speed_or_zero(rates.up));
    _monitor->set(MonitorValue::tdown, human_size(static_cast<double>(_engine.stats.down_bytes())));
    _monitor->set(MonitorValue::tup, human_size(static_cast<double>(_engine.stats.up_bytes())));
    _monitor->set(MonitorValue::caps, learned_limits(_engine.host_caps()));
}

std::set<std::int64_t> QueueView::selected_pending_ids() const {
    std::set<std::int64_t> ids;
    // selectedRows() reports rows selected across all their columns, which the SelectRows
    // behaviour set in make_list() provides, and gives one index for each.
    for (const QModelIndex& index : _pending_list->selectionModel()->selectedRows()) {
        ids.insert(_pending_model->id_at(index.row()));
    }
    return ids;
}

// A menu shown with popup(), never exec(): the window's timers and repaints go on while it is open.
void QueueView::open_pending_menu(const QPoint& position) {
    auto* menu = new QMenu(_pending_list);
    // popup() returns at once, so the menu has to outlive this function; it deletes itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(std_icon(this, QStyle::SP_MediaPlay), QStringLiteral("Traiter la file d'attente"), this,
                    [this] { _queue.start_processing(); });
    menu->addAction(std_icon(this, QStyle::SP_MediaPause), QStringLiteral("Arrêter le traitement"), this,
                    [this] { _queue.stop_processing(); });
    menu->addSeparator();
    // Ids are taken before the menu opens and copied into the action. Row numbers could point at
    // other items by the time the user clicks, as a tick may have removed rows.
    const std::set<std::int64_t> selection = selected_pending_ids();
    QAction* cancel = menu->addAction(std_icon(this, QStyle::SP_DialogCancelButton),
                                      QStringLiteral("Annuler / retirer la sélection"), this,
                                      [this, selection] { _queue.cancel(selection); });
    cancel->setEnabled(!selection.empty());
    menu->addAction(QStringLiteral("Tout annuler"), this, [this] { _queue.cancel_all(); });
    // A scroll area reports the menu position in the coordinates of its viewport, so the viewport
    // does the mapping, not the list.
    menu->popup(_pending_list->viewport()->mapToGlobal(position));
}

void QueueView::open_finished_menu(QTreeView* list, FinishedModel* model, const QPoint& position) {
    // The items, not row numbers: rows may come and go while the menu is open.
    std::vector<ItemPtr> selection;
    // Done now, while the row numbers of the selection still match the model; each action below
    // then holds its own copy of the items.
    for (const QModelIndex& index : list->selectionModel()->selectedRows()) selection.push_back(model->item_at(index.row()));
    auto* menu = new QMenu(list);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* retry_action = menu->addAction(std_icon(this, QStyle::SP_BrowserReload), QStringLiteral("Réessayer / reprendre"),
                                            this, [this, model, selection] { retry(model, selection); });
    retry_action->setEnabled(!selection.empty());
    menu->addAction(QStringLiteral("Retirer la sélection"), this, [this, model, selection] {
        remove(model, selection);
        // Corrects the title at once rather than at the next tick, reusing the pending count of
        // the last one.
        update_titles(_pending_count);
    });
    menu->addAction(QStringLiteral("Tout effacer"), this, [this, model] {
        // Empties the rows alone. _known_finished stays as it is, because the queue's own list has
        // not changed and the next tick must not bring the same entries back.
        model->clear();
        update_titles(_pending_count);
    });
    menu->popup(list->viewport()->mapToGlobal(position));
}

void QueueView::retry(FinishedModel* model, const std::vector<ItemPtr>& items) {
    for (const ItemPtr& item : items) {
        // The row is looked up afresh for each item, since each removal shifts the rows after it.
        // An item whose row has gone gives -1, which remove_row() ignores.
        model->remove_row(model->row_of(item));
        // The item leaves the queue's finished list, so one fewer of its entries has been shown.
        if (_queue.retry(item) && _known_finished > 0) --_known_finished;
    }
    update_titles(_pending_count);
}

void QueueView::remove(FinishedModel* model, const std::vector<ItemPtr>& items) {
    // Touches neither the queue nor _known_finished: the items merely stop being shown. The titles
    // are left to the caller.
    for (const ItemPtr& item : items) model->remove_row(model->row_of(item));
}

}  // namespace zuvex
