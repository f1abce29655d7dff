#pragma once
// The rows of the pending list: one per queued or running item, in queue order. Each tick hands
// the model the queue's pending items; the model keeps each item's snapshot of that moment, and
// texts are made only for the rows the view paints, so a tick costs the same whether 10 or
// 10,000 items wait.
#include <cstdint>
#include <memory>
#include <vector>

#include <QAbstractTableModel>
#include <QIcon>

#include "queue/queue_item.h"

namespace zuvex {

enum class PendingColumn { local, direction, remote, size, progress, speed, remaining, connections, mode };

// What a tick learns from the pending items beyond their rows.
struct PendingSummary {
    int count = 0;
    double total_speed = 0;         // bytes per second, of every pending item
    std::int64_t remaining = 0;     // bytes still to move (size - done, not below 0)
};

class PendingModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // `download_icon` and `upload_icon` decorate the direction column.
    PendingModel(QIcon download_icon, QIcon upload_icon, QObject* parent = nullptr);

    // Brings the rows up to date with `pending` (the queue's pending items, in queue order): rows
    // of departed items are removed, new items get rows at the end, existing rows never move.
    PendingSummary sync(const std::vector<ItemPtr>& pending);

    std::int64_t id_at(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    struct Row {
        ItemPtr item;
        std::shared_ptr<const ItemSnapshot> now;  // as of the last tick
    };

    std::size_t remove_departed(const std::vector<ItemPtr>& pending);
    void append_new(const std::vector<ItemPtr>& pending, std::size_t known);
    void announce_changed(int first_row, int last_row);
    QVariant display(const ItemSnapshot& item, PendingColumn column) const;

    std::vector<Row> _rows;
    QIcon _download_icon;
    QIcon _upload_icon;
};

}  // namespace zuvex
