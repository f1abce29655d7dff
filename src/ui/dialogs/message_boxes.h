#pragma once
// Message boxes that never start a nested event loop: shown window-modal with open(), deleted
// when closed. Callers that need the answer connect to the box's finished() signal.
#include <QMessageBox>
#include <QString>

namespace zuvex {

// A box not shown yet, for callers that add buttons of their own before open().
QMessageBox* new_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                             QMessageBox::StandardButtons buttons = QMessageBox::NoButton);
QMessageBox* show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                          QMessageBox::StandardButtons buttons = QMessageBox::Ok);
// A warning titled with the application name.
QMessageBox* show_warning(QWidget* parent, const QString& text);

}  // namespace zuvex
