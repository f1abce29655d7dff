#pragma once
// The rows of one of the two finished lists: failed (and cancelled) transfers, or successful
// (and skipped) ones. Rows are appended as items finish and stay until the user removes them;
// each keeps its item and the item's snapshot from when it finished.
#include <memory>
#include <vector>

#include <QAbstractTableModel>

#include "queue/queue_item.h"

namespace zuvex {

enum class FinishedKind { failed, success };

// Where a finished item is listed.
FinishedKind finished_kind(TransferState state);

class FinishedModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit FinishedModel(FinishedKind kind, QObject* parent = nullptr);

    // An item and its snapshot from when it finished.
    struct Entry {
        ItemPtr item;
        std::shared_ptr<const ItemSnapshot> at_end;
    };

    FinishedKind kind() const { return _kind; }
    // Appends the rows of `entries`, in their order, in one insertion.
    void append(std::vector<Entry> entries);
    ItemPtr item_at(int row) const;
    // The row that shows `item`, or -1.
    int row_of(const ItemPtr& item) const;
    void remove_row(int row);
    void clear();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    using Row = Entry;

    QString display(const ItemSnapshot& item, int column) const;

    FinishedKind _kind;
    std::vector<Row> _rows;
};

}  // namespace zuvex
