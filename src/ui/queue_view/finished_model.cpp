/*
 * Serves finished transfers to a Qt view, with texts read from the snapshot stored beside each
 * item, so a row keeps its result whatever the item does later. One class covers both lists: the
 * kind picks the headers and the meaning of the columns after the first five. append(),
 * remove_row() and clear() wrap their changes in Qt's begin and end calls, which keep an attached
 * view's rows and selection in step with the vector.
 */
#include "queue_view/finished_model.h"

#include <algorithm>
#include <cmath>

#include <QColor>
#include <QDateTime>
#include <QStringList>

#include "queue_view/queue_texts.h"
#include "widgets/formatting.h"
#include "widgets/roles.h"

namespace zuvex {

namespace {

// Columns both lists share, then each list's own.
enum Column { LOCAL, DIRECTION, REMOTE, SIZE, TIME, FAILED_REASON = 5, SUCCESS_DURATION = 5, SUCCESS_SPEED, SUCCESS_MODE };

// The order must follow the Column numbers: the headers are looked up by section, and the size of
// the list is the column count.
const QStringList FAILED_HEADERS = {
    QStringLiteral("Fichier local"), QStringLiteral("Direction"), QStringLiteral("Fichier distant"),
    QStringLiteral("Taille"),        QStringLiteral("Heure"),     QStringLiteral("Raison"),
};
const QStringList SUCCESS_HEADERS = {
    QStringLiteral("Fichier local"), QStringLiteral("Direction"), QStringLiteral("Fichier distant"),
    QStringLiteral("Taille"),        QStringLiteral("Heure"),     QStringLiteral("Durée"),
    QStringLiteral("Vitesse moyenne"), QStringLiteral("Mode"),
};

const QColor ERROR_TEXT(0xd0, 0x00, 0x00);

// Local wall-clock time of day, "HH:mm:ss".
QString time_of_day(double seconds_since_epoch) {
    // The negated comparison also turns away NaN, which compares false with everything. Infinity
    // passes it and needs the second test, since converting it to an integer is undefined. A time
    // of 0 gives an empty cell.
    if (!(seconds_since_epoch > 0) || !std::isfinite(seconds_since_epoch)) return {};
    const auto msecs = static_cast<qint64>(seconds_since_epoch * 1000);
    return QDateTime::fromMSecsSinceEpoch(msecs).toString(QStringLiteral("HH:mm:ss"));
}

QString average_speed(const ItemSnapshot& item) {
    // Size over elapsed seconds: 3,000,000 bytes in 2 s give 1,500,000. An elapsed time of 0
    // passes 0.0 on instead of dividing by it.
    return human_speed(item.elapsed > 0 ? static_cast<double>(item.size) / item.elapsed : 0.0);
}

}  // namespace

FinishedKind finished_kind(TransferState state) {
    // Every state other than failed and cancelled counts as success, even one that is not final,
    // so the caller must pass the state of an item that has ended.
    return state == TransferState::failed || state == TransferState::cancelled ? FinishedKind::failed
                                                                               : FinishedKind::success;
}

FinishedModel::FinishedModel(FinishedKind kind, QObject* parent) : QAbstractTableModel(parent), _kind(kind) {}

void FinishedModel::append(std::vector<Entry> entries) {
    if (entries.empty()) return;
    const int first = static_cast<int>(_rows.size());
    // Qt wants the last new row, inclusive: 3 entries added to 10 rows announce 10 to 12. With no
    // entries the range would end before it starts, hence the early return.
    beginInsertRows({}, first, first + static_cast<int>(entries.size()) - 1);
    for (Entry& entry : entries) _rows.push_back(std::move(entry));
    endInsertRows();
}

ItemPtr FinishedModel::item_at(int row) const {
    // at() throws on a row out of range, a negative one included, because the cast turns it into a
    // huge index.
    return _rows.at(static_cast<std::size_t>(row)).item;
}

int FinishedModel::row_of(const ItemPtr& item) const {
    const auto found = std::find_if(_rows.begin(), _rows.end(), [&](const Row& row) { return row.item == item; });
    return found == _rows.end() ? -1 : static_cast<int>(found - _rows.begin());
}

void FinishedModel::remove_row(int row) {
    // Accepts the -1 that row_of() returns for an unlisted item, so the two calls can be chained
    // without a check.
    if (row < 0 || row >= static_cast<int>(_rows.size())) return;
    beginRemoveRows({}, row, row);
    _rows.erase(_rows.begin() + row);
    endRemoveRows();
}

void FinishedModel::clear() {
    beginResetModel();
    _rows.clear();
    endResetModel();
}

int FinishedModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is itself a row, and rows of a table have no children.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int FinishedModel::columnCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    return static_cast<int>((_kind == FinishedKind::failed ? FAILED_HEADERS : SUCCESS_HEADERS).size());
}

QVariant FinishedModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(_rows.size())) return {};
    const Row& row = _rows[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    // The kind has to be tested too: in the success list the same column number, 5, holds the
    // duration.
    const bool reason = _kind == FinishedKind::failed && column == FAILED_REASON;
    switch (role) {
        case Qt::DisplayRole: return display(*row.at_end, column);
        // Paths and reasons are often wider than their columns.
        case Qt::ToolTipRole:
            if (column == LOCAL || column == REMOTE || reason) return display(*row.at_end, column);
            return {};
        case Qt::ForegroundRole: return reason ? QVariant(ERROR_TEXT) : QVariant();
        // The item's id is offered on the first column alone.
        case ROLE_DATA: return column == LOCAL ? QVariant::fromValue<qlonglong>(row.item->id) : QVariant();
        default: return {};
    }
}

QString FinishedModel::display(const ItemSnapshot& item, int column) const {
    switch (column) {
        case LOCAL: return QString::fromStdString(item.local_path.string());
        case DIRECTION: return direction_arrow(item.direction);
        case REMOTE: return QString::fromStdString(item.remote_path);
        case SIZE: return human_size(static_cast<double>(item.size));
        case TIME: return time_of_day(item.finished);
        default: break;
    }
    // From column 5 on the lists differ. The failed list is settled here, so the switch below
    // deals with success columns only.
    if (_kind == FinishedKind::failed) return column == FAILED_REASON ? QString::fromStdString(item.error) : QString();
    switch (column) {
        case SUCCESS_DURATION:
            // The success list also takes items that ended in a state other than done; they show a
            // word in place of a duration.
            if (item.state != TransferState::done) return QStringLiteral("Ignoré");
            return QString::number(item.elapsed, 'f', 1) + QStringLiteral(" s");
        case SUCCESS_SPEED: return average_speed(item);
        case SUCCESS_MODE: return QString::fromStdString(item.mode);
        default: return {};
    }
}

QVariant FinishedModel::headerData(int section, Qt::Orientation orientation, int role) const {
    const QStringList& headers = _kind == FinishedKind::failed ? FAILED_HEADERS : SUCCESS_HEADERS;
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= headers.size()) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    return headers[section];
}

}  // namespace zuvex
