#include "dialogs/dialog_parts.h"

#include <QPushButton>

namespace zuvex {

QDialogButtonBox* french_ok_cancel() {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Annuler"));
    return buttons;
}

}  // namespace zuvex
