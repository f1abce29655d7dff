#pragma once
// Small pieces the dialogs share.
#include <QDialogButtonBox>

namespace zuvex {

// OK and "Annuler", whatever Qt translations are installed.
QDialogButtonBox* french_ok_cancel();

}  // namespace zuvex
