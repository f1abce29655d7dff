#pragma once
// Helpers for the Qt Test suites: drops as the window system delivers them, and the popups and
// dialogs a user would see. Header only.
#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QStyleOptionHeader>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QWidget>

namespace zuvex::guitest {

// The GUI thread's pulse while something runs: a 10 ms timer counting its beats and noting its
// worst lateness. A blocked GUI thread has no beats.
class Heartbeat {
public:
    Heartbeat() {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = _clock.elapsed();
            _worst = std::max(_worst, now - _last - 10);
            _last = now;
            ++_beats;
        });
        _clock.start();
        _timer.start();
    }
    int beats() const { return _beats; }
    qint64 worst_ms() const { return _worst; }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
    qint64 _worst = 0;
    int _beats = 0;
};

// Whether the title of `column` shows whole: the style's size for a title without sort arrow
// (style sheet paddings included), and where the arrow is, Qt's own size for the title with it.
inline bool title_shown_whole(QHeaderView* header, int column) {
    if (header->sortIndicatorSection() == column) return header->sectionSize(column) >= header->sectionSizeHint(column);
    QStyleOptionHeader option;
    option.initFrom(header);
    option.section = column;
    option.orientation = Qt::Horizontal;
    option.text = header->model()->headerData(column, Qt::Horizontal).toString();
    option.sortIndicator = QStyleOptionHeader::None;
    const QSize needed = header->style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), header);
    return header->sectionSize(column) >= needed.width();
}

struct DropOutcome {
    bool entered = false;  // the drag was accepted on enter
    bool moved = false;    // ... and on the move to `position`
    bool dropped = false;  // the drop itself was accepted
};

// Drags `mime` into `viewport`, over `position`, and drops it there.
inline DropOutcome drop_on(QWidget* viewport, QPoint position, const QMimeData& mime,
                           Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction) {
    DropOutcome outcome;
    QDragEnterEvent enter(position, actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    outcome.entered = enter.isAccepted();
    QDragMoveEvent move(position, actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    outcome.moved = move.isAccepted();
    QDropEvent drop(QPointF(position), actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
    outcome.dropped = drop.isAccepted();
    return outcome;
}

// A double click as the window system delivers it: press, release, double click, release
// (QTest::mouseDClick alone sends only the double-click event).
inline void double_click(QWidget* widget, QPoint position) {
    QTest::mouseClick(widget, Qt::LeftButton, {}, position);
    QTest::mouseDClick(widget, Qt::LeftButton, {}, position);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, position);
}

// Types `text` into `widget` key by key, accents included (QTest::keyClicks takes only ASCII).
inline void type_text(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

// The popup menu on screen, if any.
inline QMenu* open_menu() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }

// The action of `menu` whose text is `text` (mnemonics ignored), or null.
inline QAction* action_named(QMenu* menu, const QString& text) {
    if (menu == nullptr) return nullptr;
    for (QAction* action : menu->actions()) {
        QString plain = action->text();
        plain.remove(QLatin1Char('&'));
        if (plain == text) return action;
    }
    return nullptr;
}

// Texts of a menu's entries, separators as "-".
inline QStringList menu_texts(QMenu* menu) {
    QStringList texts;
    if (menu == nullptr) return texts;
    for (QAction* action : menu->actions()) texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

// Waits until a visible top-level widget of type T appears (dialogs, message boxes).
template <typename T>
T* wait_for_window(int timeout_ms = 5000) {
    T* found = nullptr;
    (void)QTest::qWaitFor([&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* candidate = qobject_cast<T*>(widget); candidate != nullptr && candidate->isVisible()) {
                found = candidate;
                return true;
            }
        }
        return false;
    }, timeout_ms);
    return found;
}

// Closes every visible top-level window of type T (message boxes left by a test).
template <typename T>
void close_windows() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* candidate = qobject_cast<T*>(widget); candidate != nullptr && candidate->isVisible()) candidate->close();
    }
}

}  // namespace zuvex::guitest
