#pragma once
// The application icon, drawn at run time: no image file to ship or lose.
#include <QIcon>

namespace zuvex {

// The orange tile with a white lightning bolt, at 16, 24, 32, 48, 64, 128 and 256 pixels.
QIcon make_app_icon();

}  // namespace zuvex
