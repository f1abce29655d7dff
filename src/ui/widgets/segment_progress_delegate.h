#pragma once
// The "Progression" cell of a pending transfer: a map of the file's byte ranges (green where
// done, orange where a connection is moving bytes right now, a grey tick where that connection's
// range ends) with the overall percentage on top.
#include <cstdint>
#include <memory>

#include <QMetaType>
#include <QStyledItemDelegate>

#include "engine/segments.h"

class QPainter;

namespace zuvex {

// What a progress cell shows; a cell's ROLE_DATA holds one. The segment map is the transfer's
// own published snapshot, immutable, so the cell shares it instead of copying it.
struct ProgressCell {
    std::int64_t size = 0;  // 0 while the size is not established
    std::int64_t done = 0;
    std::shared_ptr<const JobSnapshot> segments;  // null or empty before the transfer has ranges
};

// Paints `cell` into `rect` (the whole cell), with `font` as the cell's font.
void paint_progress_cell(QPainter& painter, const QRect& rect, const QFont& font, const ProgressCell& cell);

// "42.5 %": done / size, one decimal, not capped; 0 when the size is 0.
QString progress_percent(const ProgressCell& cell);

class SegmentProgressDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Cells without a ProgressCell are painted as usual.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace zuvex

Q_DECLARE_METATYPE(zuvex::ProgressCell)
