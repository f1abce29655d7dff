#include <QApplication>

#include "app_constants.h"
#include "main_window/main_window.h"
#include "theme/theme.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(zuvex::APP_NAME));
    QApplication::setApplicationVersion(QString::fromUtf8(zuvex::APP_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("zuvexftp"));
    zuvex::apply_theme(app);
    zuvex::MainWindow window;
    window.show();
    return QApplication::exec();
}
