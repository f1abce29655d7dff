/*
 * Paints the same shapes once for each size and gathers the pixmaps in one QIcon, which picks a
 * fitting one when shown. Small icons are thus drawn at their own size instead of being shrunk
 * from a large one.
 */
#include "widgets/app_icon.h"

#include <array>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>

namespace zuvex {

namespace {

// Drawn on a 64-unit grid scaled to the pixmap.
QPixmap app_icon_pixmap(int size) {
    QPixmap pixmap(size, size);
    // A new pixmap's content is undefined; without this the area around the rounded tile would
    // show garbage.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = size / 64.0;
    painter.setPen(Qt::NoPen);

    QLinearGradient tile_gradient(0, 0, 0, size);
    tile_gradient.setColorAt(0, QColor(0xff, 0x7a, 0x3d));
    tile_gradient.setColorAt(1, QColor(0xd9, 0x36, 0x0b));
    painter.setBrush(tile_gradient);
    // At 16 pixels s is 0.25, so the tile runs from 0.5 to 15.5 with a corner radius of 3.25.
    painter.drawRoundedRect(QRectF(2 * s, 2 * s, 60 * s, 60 * s), 13 * s, 13 * s);

    static constexpr std::array<QPointF, 7> BOLT{{{36, 7}, {15, 36}, {29, 36}, {25, 57}, {49, 25}, {34, 25}, {40, 7}}};
    QPolygonF bolt;
    for (const QPointF& point : BOLT) bolt << point * s;
    painter.setBrush(Qt::white);
    painter.drawPolygon(bolt);
    return pixmap;
}

}  // namespace

QIcon make_app_icon() {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(app_icon_pixmap(size));
    return icon;
}

}  // namespace zuvex
