/*
 * Makes a line edit that starts masked and carries a checkable eye action at its end. The action's
 * toggled signal drives everything: echo mode, icon and tooltip change together.
 */
#include "dialogs/password_field.h"

#include <QAction>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace zuvex {
namespace {

// An eye, struck through while the text is visible ("hide it again").
QIcon eye_icon(bool struck) {
    QPixmap pixmap(32, 32);
    // A new pixmap has undefined content; it must be cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x4b, 0x55, 0x63), 2.4));
    QPainterPath outline;
    outline.moveTo(3, 16);
    // The control point pulls the curve only halfway: with y going 16, 3, 16 the lid peaks at 9.5,
    // which leaves room for the pupil spanning 11.5 to 20.5.
    outline.quadTo(16, 3, 29, 16);
    outline.quadTo(16, 29, 3, 16);
    painter.drawPath(outline);
    // Set after the outline is drawn, so that only the pupil is filled.
    painter.setBrush(QColor(0x4b, 0x55, 0x63));
    painter.drawEllipse(QPointF(16, 16), 4.5, 4.5);
    if (struck) painter.drawLine(QPointF(6, 27), QPointF(26, 5));
    painter.end();
    return QIcon(pixmap);
}

}  // namespace

QLineEdit* make_password_field(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setEchoMode(QLineEdit::Password);
    auto* reveal = field->addAction(eye_icon(false), QLineEdit::TrailingPosition);
    reveal->setObjectName(QStringLiteral("revealPassword"));
    reveal->setCheckable(true);
    reveal->setToolTip(QStringLiteral("Afficher le mot de passe"));
    // `field` is the context object, so the handler is disconnected when the field is destroyed.
    QObject::connect(reveal, &QAction::toggled, field, [field, reveal](bool shown) {
        field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        reveal->setIcon(eye_icon(shown));
        reveal->setToolTip(shown ? QStringLiteral("Masquer le mot de passe") : QStringLiteral("Afficher le mot de passe"));
    });
    return field;
}

}  // namespace zuvex
