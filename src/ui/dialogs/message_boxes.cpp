/*
 * Builds every box through new_message_box(), which sets deletion and text format; show_message()
 * adds the opening and show_warning() the title.
 */
#include "dialogs/message_boxes.h"

#include "app_constants.h"

namespace zuvex {

QMessageBox* new_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                             QMessageBox::StandardButtons buttons) {
    auto* box = new QMessageBox(icon, title, text, buttons, parent);
    // The box frees itself once closed, so a returned pointer must not be used after that.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);  // host and file names are shown as typed, never as markup
    return box;
}

QMessageBox* show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                          QMessageBox::StandardButtons buttons) {
    QMessageBox* box = new_message_box(parent, icon, title, text, buttons);
    // Returns immediately: a caller can still rename buttons or connect signals before the user
    // answers.
    box->open();
    return box;
}

QMessageBox* show_warning(QWidget* parent, const QString& text) {
    return show_message(parent, QMessageBox::Warning, QString::fromUtf8(APP_NAME), text);
}

}  // namespace zuvex
