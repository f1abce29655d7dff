/*
 * Mirrors the queue's pending items as table rows. sync() is the one way rows change: it removes
 * the rows of items that left, appends the new items, then takes a fresh snapshot of each item,
 * adds up the totals and announces the rows that changed. Between two calls data() answers from
 * the stored snapshots, so what the view paints agrees with the last tick even while transfers go
 * on.
 */
#include "queue_view/pending_model.h"

#include <array>

#include "queue_view/queue_texts.h"
#include "widgets/formatting.h"
#include "widgets/roles.h"
#include "widgets/segment_progress_delegate.h"

namespace zuvex {

namespace {

// Indexed by the numeric value of PendingColumn, so both must keep the same order. The size of
// this array is also the column count.
const std::array<QString, 9> HEADERS = {
    QStringLiteral("Serveur / Fichier local"), QStringLiteral("Direction"), QStringLiteral("Fichier distant"),
    QStringLiteral("Taille"), QStringLiteral("Progression"), QStringLiteral("Vitesse"),
    QStringLiteral("Restant"), QStringLiteral("Connexions"), QStringLiteral("Mode"),
};

}  // namespace

PendingModel::PendingModel(QIcon download_icon, QIcon upload_icon, QObject* parent)
    : QAbstractTableModel(parent), _download_icon(std::move(download_icon)), _upload_icon(std::move(upload_icon)) {}

PendingSummary PendingModel::sync(const std::vector<ItemPtr>& pending) {
    // Removal comes first, so that the rows left are exactly the first `known` items of `pending`
    // and the rest can simply be appended. With rows A, B, C and pending A, C, D, row B goes,
    // `known` is 2 and D is added.
    const std::size_t known = remove_departed(pending);
    append_new(pending, known);
    PendingSummary summary{.count = static_cast<int>(_rows.size())};
    // Snapshots are immutable: a row whose item published no new one since the last tick has not
    // changed. Only runs of changed rows are announced, because a view's cost for a change
    // notice grows with the rows it spans (10,000 waiting items would cost milliseconds per tick).
    int run_start = -1;
    for (std::size_t i = 0; i < _rows.size(); ++i) {
        Row& row = _rows[i];
        // Read once per row, so that the stored row and the totals come from the same snapshot
        // even if the item publishes another meanwhile.
        auto now = row.item->snapshot();
        // Compares pointers, not contents, and must come before the move below. The row still
        // holds the old snapshot here, so a new one cannot have the same address.
        const bool changed = now != row.now;
        row.now = std::move(now);
        summary.total_speed += row.now->speed;
        summary.remaining += row.now->remaining();
        const int at = static_cast<int>(i);
        // With changes in rows 2, 3 and 7 of 10, the run 2 to 3 is announced on reaching row 4,
        // and row 7 on reaching row 8.
        if (changed && run_start < 0) run_start = at;
        if (!changed && run_start >= 0) {
            announce_changed(run_start, at - 1);
            run_start = -1;
        }
    }
    // A run that goes on to the last row meets no unchanged row to close it.
    if (run_start >= 0) announce_changed(run_start, static_cast<int>(_rows.size()) - 1);
    return summary;
}

void PendingModel::announce_changed(int first_row, int last_row) {
    Q_EMIT dataChanged(index(first_row, 0), index(last_row, columnCount() - 1));
}

// Items join the queue only at its end, so the rows that stay meet their items in `pending` in
// the same order: one walk over both finds the rows whose items have left. Returns how many
// items at the front of `pending` already have rows.
std::size_t PendingModel::remove_departed(const std::vector<ItemPtr>& pending) {
    std::vector<bool> departed(_rows.size(), false);
    std::size_t matched = 0;
    for (std::size_t row = 0; row < _rows.size(); ++row) {
        // Once `pending` is used up, each row still to come counts as departed. For rows A, B, C,
        // D and pending A, D, E, the walk marks B and C and returns 2.
        if (matched < pending.size() && pending[matched] == _rows[row].item) ++matched;
        else departed[row] = true;
    }
    // Runs of departed rows, from the last, so that the rows before a run keep their numbers.
    for (int end = static_cast<int>(_rows.size()); end > 0;) {
        if (!departed[static_cast<std::size_t>(end - 1)]) {
            --end;
            continue;
        }
        int first = end - 1;
        while (first > 0 && departed[static_cast<std::size_t>(first - 1)]) --first;
        // Qt's range includes its last row, while erase() stops before its end: with first 1 and
        // end 3, both mean rows 1 and 2.
        beginRemoveRows({}, first, end - 1);
        _rows.erase(_rows.begin() + first, _rows.begin() + end);
        endRemoveRows();
        // Rows from here up are settled; the search goes on below the run just removed.
        end = first;
    }
    return matched;
}

void PendingModel::append_new(const std::vector<ItemPtr>& pending, std::size_t known) {
    // Without new items the range announced below would end before it starts.
    if (known >= pending.size()) return;
    const int first = static_cast<int>(_rows.size());
    beginInsertRows({}, first, first + static_cast<int>(pending.size() - known) - 1);
    // The snapshot is filled in with the row, because a view may ask for data as soon as the
    // insertion ends, and data() dereferences it unchecked.
    for (std::size_t i = known; i < pending.size(); ++i) _rows.push_back({pending[i], pending[i]->snapshot()});
    endInsertRows();
}

std::int64_t PendingModel::id_at(int row) const {
    return _rows.at(static_cast<std::size_t>(row)).item->id;
}

int PendingModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int PendingModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(HEADERS.size());
}

QVariant PendingModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(_rows.size())) return {};
    const Row& row = _rows[static_cast<std::size_t>(index.row())];
    const ItemSnapshot& now = *row.now;
    const auto column = static_cast<PendingColumn>(index.column());
    switch (role) {
        case Qt::DisplayRole: return display(now, column);
        case Qt::ToolTipRole:
            if (column == PendingColumn::local || column == PendingColumn::remote) return display(now, column);
            return {};
        case Qt::DecorationRole:
            if (column == PendingColumn::direction) {
                return now.direction == Direction::download ? _download_icon : _upload_icon;
            }
            return {};
        case ROLE_DATA:
            if (column == PendingColumn::local) return QVariant::fromValue<qlonglong>(row.item->id);
            if (column == PendingColumn::progress) {
                // The progress column has no display text; its numbers and segments travel under
                // this role instead.
                return QVariant::fromValue(ProgressCell{.size = now.size, .done = now.done, .segments = now.segments});
            }
            return {};
        default: return {};
    }
}

QVariant PendingModel::display(const ItemSnapshot& item, PendingColumn column) const {
    const bool running = item.state == TransferState::running;
    switch (column) {
        case PendingColumn::local: return QString::fromStdString(item.local_path.string());
        case PendingColumn::direction: return direction_arrow(item.direction);
        case PendingColumn::remote: return QString::fromStdString(item.remote_path);
        case PendingColumn::size: return human_size(static_cast<double>(item.size));
        case PendingColumn::progress: return {};
        case PendingColumn::speed: return running ? human_speed(item.speed) : QString();
        case PendingColumn::remaining:
            // The speed test avoids a division by zero, and an item of size 0 gets no estimate.
            // With size 1000, done 400 and speed 200, 3 seconds remain.
            if (item.speed > 0 && item.size != 0) return fmt_eta(static_cast<double>(item.size - item.done) / item.speed);
            return QString();
        case PendingColumn::connections: return running ? QString::number(item.connections) : QString();
        case PendingColumn::mode: return running ? QString::fromStdString(item.mode) : QStringLiteral("En attente");
    }
    // Each PendingColumn has its case above, so this is reached only by a column number outside
    // the enum, which the cast in data() lets through.
    return {};
}

QVariant PendingModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0
        || section >= static_cast<int>(HEADERS.size())) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    return HEADERS[static_cast<std::size_t>(section)];
}

}  // namespace zuvex
