/*
 * Draws a transfer's progress as a bar with a centred percentage inside an item-view cell. The
 * delegate looks at the variant under ROLE_DATA: a ProgressCell goes to paint_progress_cell once
 * the style has drawn the cell's panel, and anything else goes to the base class. The bar is built
 * in layers, outline and empty fill, then byte ranges, then end ticks, then text, because each
 * layer covers the ones before it. Without segments, a single flat bar from done / size replaces
 * the map.
 */
#include "widgets/segment_progress_delegate.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>

#include "widgets/roles.h"

namespace zuvex {

namespace {

const QColor FRAME_OUTLINE(0xb9, 0xbe, 0xc7);
const QColor NOT_YET_MOVED(0xee, 0xf0, 0xf3);
const QColor ACTIVE_TOP(0xff, 0x8a, 0x4c);
const QColor ACTIVE_BOTTOM(0xe2, 0x47, 0x0f);
const QColor IDLE_TOP(0x4c, 0xaf, 0x50);
const QColor IDLE_BOTTOM(0x2e, 0x7d, 0x32);
const QColor RANGE_END(0x9a, 0xa1, 0xab);
const QColor DONE_FLAT(0x4c, 0xaf, 0x50);
const QColor PERCENT_TEXT(0x11, 0x11, 0x11);

// Byte offsets to x positions inside the frame.
class ByteScale {
public:
    // `size` is a divisor in x(), so it must be above zero; paint_progress_cell builds a scale
    // only then. With left 4, width 152 and size 1000, byte 250 falls at 4 + 152 * 250 / 1000 =
    // 42.
    ByteScale(const QRectF& inner, std::int64_t size) : _inner(inner), _size(static_cast<double>(size)) {}
    double x(std::int64_t byte) const { return _inner.left() + _inner.width() * static_cast<double>(byte) / _size; }

private:
    QRectF _inner;
    double _size;
};

void paint_moved_part(QPainter& painter, const QRectF& inner, const ByteScale& scale, const SegmentSpan& span) {
    const double from = scale.x(span.start);
    // Capping pos at end keeps the fill inside its own range even when pos has run past it.
    const double to = scale.x(std::min(span.pos, span.end));
    // A range with nothing moved must leave here, or the one-pixel minimum below would show it as
    // started.
    if (to - from <= 0) return;
    QLinearGradient gradient(inner.topLeft(), inner.bottomLeft());
    gradient.setColorAt(0, span.active ? ACTIVE_TOP : IDLE_TOP);
    gradient.setColorAt(1, span.active ? ACTIVE_BOTTOM : IDLE_BOTTOM);
    painter.fillRect(QRectF(from, inner.top(), std::max(1.0, to - from), inner.height()), gradient);
}

// Where the range an active connection works on stops; on a whole pixel, so that it stays sharp.
void paint_range_end(QPainter& painter, const QRectF& inner, const ByteScale& scale, const SegmentSpan& span) {
    if (!span.active || span.end <= span.pos) return;
    // A range that ends with the file maps to the inner right edge, where a tick would cover the
    // outline; right - 1 keeps it inside.
    const double end = std::min(std::floor(scale.x(span.end)), inner.right() - 1);
    painter.fillRect(QRectF(end, inner.top(), 1, inner.height()), RANGE_END);
}

}  // namespace

QString progress_percent(const ProgressCell& cell) {
    const double percent = cell.size > 0 ? static_cast<double>(cell.done) / static_cast<double>(cell.size) * 100 : 0;
    return QString::number(percent, 'f', 1) + QStringLiteral(" %");
}

void paint_progress_cell(QPainter& painter, const QRect& rect, const QFont& font, const ProgressCell& cell) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect).adjusted(3, 3, -3, -3);
    painter.setPen(QPen(FRAME_OUTLINE, 1));
    painter.setBrush(NOT_YET_MOVED);
    // Half a pixel in, so the 1-pixel outline covers whole pixels of the frame's edge.
    painter.drawRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);

    const QRectF inner = frame.adjusted(1, 1, -1, -1);
    if (cell.size > 0) {
        const ByteScale scale(inner, cell.size);
        if (cell.segments && !cell.segments->empty()) {
            for (const SegmentSpan& span : *cell.segments) paint_moved_part(painter, inner, scale, span);
            // Ticks last: a range's end is where the next range starts, whose fill would hide it.
            for (const SegmentSpan& span : *cell.segments) paint_range_end(painter, inner, scale, span);
        } else {
            // The bar is capped although the text is not: 120 done of 100 fills the bar and reads
            // "120.0 %".
            const double fraction = std::min(1.0, static_cast<double>(cell.done) / static_cast<double>(cell.size));
            if (fraction > 0) painter.fillRect(QRectF(inner.left(), inner.top(), inner.width() * fraction, inner.height()), DONE_FLAT);
        }
    }

    QFont bold = font;
    bold.setBold(true);
    painter.setFont(bold);
    painter.setPen(PERCENT_TEXT);
    painter.drawText(frame, Qt::AlignCenter, progress_percent(cell));
    painter.restore();
}

void SegmentProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    const QVariant data = index.data(ROLE_DATA);
    // An index without data gives an invalid variant, whose type differs too, so it takes the
    // default path.
    if (data.metaType() != QMetaType::fromType<ProgressCell>()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The row's background and selection first, as every other cell of the row has them.
    QStyleOptionViewItem background = option;
    // This loads the index's background, but also its text and icon, which the bar replaces.
    initStyleOption(&background, index);
    background.text.clear();
    background.icon = {};
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);
    paint_progress_cell(*painter, option.rect, option.font, data.value<ProgressCell>());
}

QSize SegmentProgressDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {160, 20};
}

}  // namespace zuvex
