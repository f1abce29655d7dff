#pragma once
// The program's one way to a standard icon: whatever the widget's current style provides.
#include <QIcon>
#include <QStyle>
#include <QWidget>

namespace zuvex {

inline QIcon std_icon(const QWidget* widget, QStyle::StandardPixmap name) {
    return widget->style()->standardIcon(name, nullptr, widget);
}

}  // namespace zuvex
