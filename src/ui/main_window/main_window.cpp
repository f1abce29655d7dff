#include "main_window/main_window.h"

#include "app_constants.h"

namespace zuvex {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("%1 %2").arg(QString::fromUtf8(APP_NAME), QString::fromUtf8(APP_VERSION)));
    resize(1280, 800);
}

}  // namespace zuvex
