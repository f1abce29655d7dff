#include "dialogs/dialog_parts.h"

#include <QPushButton>

namespace zuvex {

QDialogButtonBox* french_ok_cancel() {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Plain buttons, like every other button of the program.
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("OK"));
    buttons->button(QDialogButtonBox::Ok)->setIcon(QIcon());
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Annuler"));
    buttons->button(QDialogButtonBox::Cancel)->setIcon(QIcon());
    return buttons;
}

}  // namespace zuvex
