#pragma once
// Driving widgets as a user would: find them by object name or text, click, type, and let the
// event loop run until something has happened.
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QWidget>

namespace zuvex::gui_testing {

// Runs the event loop until `done` holds or `timeout` passes; returns `done()`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout.count()) return false;
        QTest::qWait(5);
    }
    return true;
}

template <class W>
W* child(QObject* root, const char* object_name) {
    W* found = root->findChild<W*>(QString::fromUtf8(object_name));
    EXPECT_NE(found, nullptr) << "no widget named " << object_name;
    return found;
}

// The button (push button, radio, check box) whose text is `text`.
template <class B = QAbstractButton>
B* button_with_text(QObject* root, const QString& text) {
    for (B* button : root->findChildren<B*>())
        if (button->text() == text) return button;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

inline void click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
    // A check box or radio button answers on its indicator and its text, not on the empty
    // width its layout gives it: click where a user would, near the left end.
    const bool indicator = qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button);
    const QPoint where = indicator ? QPoint(8, button->height() / 2) : button->rect().center();
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, where);
}

// The visible top-level-ish dialog of type D opened over `parent`, if any.
template <class D>
D* open_dialog(QWidget* parent) {
    for (D* dialog : parent->findChildren<D*>())
        if (dialog->isVisible()) return dialog;
    return nullptr;
}

inline QMessageBox* wait_for_message_box(QWidget* parent) {
    QMessageBox* box = nullptr;
    wait_until([&] { return (box = open_dialog<QMessageBox>(parent)) != nullptr; });
    return box;
}

inline void press_key(QWidget* widget, Qt::Key key) {
    QTest::keyClick(widget, key);
}

}  // namespace zuvex::gui_testing

namespace zuvex::gui_testing {

// Types `text` into the widget with the keyboard; characters outside ASCII arrive as a layout
// would send them (a key event carrying the text).
inline void type_text(QWidget* widget, const QString& text) {
    for (const QChar ch : text) {
        if (ch.unicode() < 0x80 && ch.isPrint()) {
            QTest::keyClicks(widget, QString(ch));
        } else {
            QTest::sendKeyEvent(QTest::Press, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
        }
    }
}

// Replaces a number field's text by typing, as a user does.
inline void type_number(QSpinBox* box, const QString& text) {
    ASSERT_NE(box, nullptr);
    box->setFocus();
    box->selectAll();
    type_text(box, text);
    box->interpretText();
}

// Picks an entry of a list with the arrow keys.
inline void choose(QComboBox* box, const QString& label) {
    ASSERT_NE(box, nullptr);
    ASSERT_GE(box->findText(label), 0) << label.toStdString();
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Home);
    for (int i = 0; i < box->count() && box->currentText() != label; ++i) QTest::keyClick(box, Qt::Key_Down);
    ASSERT_EQ(box->currentText(), label);
}

inline void retype(QLineEdit* field, const QString& text) {
    ASSERT_NE(field, nullptr);
    field->setFocus();
    field->selectAll();
    if (text.isEmpty()) QTest::keyClick(field, Qt::Key_Delete);
    else type_text(field, text);
}

}  // namespace zuvex::gui_testing
