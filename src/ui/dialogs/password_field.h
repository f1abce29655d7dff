#pragma once
// A masked line edit for a password or passphrase. The text shows in clear only while the user
// holds the eye button of the field switched on; copying out of the masked field is impossible.
#include <QLineEdit>

namespace zuvex {

QLineEdit* make_password_field(QWidget* parent = nullptr);

}  // namespace zuvex
