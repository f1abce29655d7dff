/*
 * Keeps two fixed-length histories of rates and paints them as overlaid charts on one vertical
 * scale. Each push drops the oldest pair, appends the newest and schedules a repaint; paintEvent
 * then computes the scale once and hands it to the grid labels and both series, so that lines and
 * labels agree. The histories start full of zeros and keep their length, which lets the drawing
 * code divide by the count and read the last value without checking for empty.
 */
#include "widgets/speed_graph.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

#include "widgets/formatting.h"

namespace zuvex {

namespace {

const QColor BACKGROUND(0x14, 0x17, 0x1c);
const QColor GRID(0x2a, 0x2f, 0x38);
const QColor MUTED_TEXT(0x8b, 0x93, 0xa1);
const QColor RECEIVED(0x22, 0xc5, 0x5e);
const QColor SENT(0xff, 0x5a, 0x1f);
constexpr int AREA_ALPHA = 45;
constexpr int GRID_LINES = 5;
constexpr double LEGEND_WIDTH = 200;
constexpr double CAPTION_WIDTH = 120;
constexpr double LEGEND_HEIGHT = 16;

QString speed_or_zero(double bps) {
    const QString text = human_speed(bps);
    return text.isEmpty() ? QStringLiteral("0 o/s") : text;
}

void paint_grid(QPainter& painter, const QRectF& plot, double scale) {
    for (int i = 0; i < GRID_LINES; ++i) {
        // Five lines leave four gaps, hence the - 1: on a plot 80 high they fall 0, 20, 40, 60 and
        // 80 below its top.
        const double y = plot.top() + plot.height() * i / (GRID_LINES - 1);
        painter.setPen(QPen(GRID, 1));
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        painter.setPen(MUTED_TEXT);
        // Labels count down from the scale: 102400 gives 102400, 76800, 51200, 25600 and 0. Their
        // box ends at x 44, just short of the plot's left edge at 46.
        painter.drawText(QRectF(0, y - 7, 44, 14), Qt::AlignRight | Qt::AlignVCenter,
                         human_size(scale * (GRID_LINES - 1 - i) / (GRID_LINES - 1)));
    }
}

void paint_series(QPainter& painter, const QRectF& plot, double scale, const std::deque<double>& values,
                  const QColor& colour) {
    // At least two values are needed, as one alone would divide by n - 1 = 0.
    const auto n = static_cast<double>(values.size());
    QPainterPath line;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const QPointF point(plot.left() + plot.width() * static_cast<double>(i) / (n - 1),
                            plot.bottom() - plot.height() * values[i] / scale);
        if (i == 0) line.moveTo(point);
        else line.lineTo(point);
    }
    // Only the copy is closed along the bottom for the fill; the original stays open, so the
    // stroke follows the curve without framing the area.
    QPainterPath area = line;
    area.lineTo(plot.bottomRight());
    area.lineTo(plot.bottomLeft());
    area.closeSubpath();
    QColor fill = colour;
    fill.setAlpha(AREA_ALPHA);
    painter.fillPath(area, fill);
    painter.strokePath(line, QPen(colour, 2));
}

}  // namespace

SpeedGraph::SpeedGraph(QWidget* parent)
    : QWidget(parent), _down(SAMPLES, 0.0), _up(SAMPLES, 0.0) {
    setMinimumHeight(120);
}

void SpeedGraph::push(double down_bps, double up_bps) {
    _down.pop_front();
    _down.push_back(down_bps);
    _up.pop_front();
    _up.push_back(up_bps);
    update();
}

double SpeedGraph::scale_max() const {
    // max_element must not be dereferenced on an empty deque, so the histories may never be
    // emptied.
    const double down = *std::max_element(_down.begin(), _down.end());
    const double up = *std::max_element(_up.begin(), _up.end());
    return std::max({down, up, MIN_SCALE});
}

QString SpeedGraph::caption() {
    return QStringLiteral("%1 dernières secondes").arg(static_cast<int>(SAMPLES * SAMPLE_SECONDS));
}

void SpeedGraph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), BACKGROUND);
    // The left margin holds the grid labels, and the bottom one the legend: 3 pixels of gap plus
    // 16 of text fit in 20.
    const QRectF plot = QRectF(rect()).adjusted(46, 8, -8, -20);
    const double scale = scale_max();
    painter.setFont(QFont(QStringLiteral("Segoe UI"), 7));
    paint_grid(painter, plot, scale);

    // Switched on after the grid, whose straight lines need no smoothing.
    painter.setRenderHint(QPainter::Antialiasing);
    paint_series(painter, plot, scale, _down, RECEIVED);
    paint_series(painter, plot, scale, _up, SENT);

    const double legend_top = plot.bottom() + 3;
    painter.setPen(RECEIVED);
    painter.drawText(QRectF(plot.left(), legend_top, LEGEND_WIDTH, LEGEND_HEIGHT), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("▼ Réception ") + speed_or_zero(_down.back()));
    painter.setPen(SENT);
    painter.drawText(QRectF(plot.left() + LEGEND_WIDTH, legend_top, LEGEND_WIDTH, LEGEND_HEIGHT),
                     Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("▲ Envoi ") + speed_or_zero(_up.back()));
    painter.setPen(MUTED_TEXT);
    painter.drawText(QRectF(plot.right() - CAPTION_WIDTH, legend_top, CAPTION_WIDTH, LEGEND_HEIGHT),
                     Qt::AlignRight | Qt::AlignVCenter, caption());
}

}  // namespace zuvex
