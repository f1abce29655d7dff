#pragma once
// The about box's text: the platform the program runs on and what really keeps the key of the
// saved passwords, as the password store reports it.
#include <optional>
#include <string>

#include <QString>

class QMessageBox;
class QWidget;

namespace zuvex {

// `holder`: sealing_key_holder()'s answer; `known` false while it has not been asked yet.
QString password_protection_text(bool known, const std::optional<std::string>& holder);
QString about_text(const QString& platform, const QString& protection);
// Shown window-modal, never in a nested event loop; deleted when closed.
QMessageBox* show_about(QWidget* parent, const QString& protection);
// The text of an open box, once the password store has answered.
void update_about(QMessageBox* box, const QString& protection);

}  // namespace zuvex
