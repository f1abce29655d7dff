// Both file panes side by side in a 1280x800 window, on a real local folder and a real server,
// for screenshots (scripts/pane_screenshots); not run by the suite.
//   pane_gallery LOCAL_DIR PROTOCOL PORT REMOTE_DIR
// Prints "READY" once both folders are shown.
#include <cstdio>

#include <QApplication>
#include <QHBoxLayout>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTimer>

#include "config/config_store.h"
#include "engine/zuvex_engine.h"
#include "panes/local_pane.h"
#include "panes/remote_browser.h"
#include "panes/remote_pane.h"
#include "sessions/factory/session_factory.h"
#include "theme/theme.h"
#include "widgets/app_icon.h"
#include "widgets/file_list.h"

using namespace zuvex;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    apply_theme(app);
    if (argc < 5) return 2;
    // A configuration of its own each time: the servers' keys are new on each run, and a trust
    // store kept from an earlier run would rightly refuse them.
    const QTemporaryDir config;
    ConfigStore store(std::filesystem::path(config.path().toStdString()));
    ZuvexEngine engine(store, &create_session);
    RemoteBrowser browser(engine, {});

    QWidget window;
    window.setWindowTitle(QStringLiteral("ZuvexFTP"));
    window.setWindowIcon(make_app_icon());
    auto* layout = new QHBoxLayout(&window);
    auto* split = new QSplitter(Qt::Horizontal);
    auto* local = new LocalPane(store);
    auto* remote = new RemotePane(browser, {});
    split->addWidget(local);
    split->addWidget(remote);
    layout->addWidget(split);
    window.resize(1280, 800);
    window.show();
    split->setSizes({640, 640});

    local->navigate(QString::fromLocal8Bit(argv[1]));
    Site site;
    site.protocol = argv[2];
    site.host = "127.0.0.1";
    site.port = std::atoi(argv[3]);
    site.user = "tuser";
    site.password = "tpass";
    local->set_remote_connected(true);
    const QString folder = QString::fromLocal8Bit(argv[4]);
    browser.connect_to(site, [&](std::any) { remote->set_connected(true, folder); }, [&](std::exception_ptr error) {
        std::fprintf(stderr, "%s\n", browser.describe(error).toLocal8Bit().constData());
        remote->set_connected(false);
    });
    auto* ready = new QTimer(&window);
    QObject::connect(ready, &QTimer::timeout, [&] {
        if (browser.pending() != 0) return;
        ready->stop();
        local->file_list()->selectionModel()->select(local->file_list()->model()->index(2, 0),
                                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
        std::printf("READY\n");
        std::fflush(stdout);
    });
    ready->start(200);
    return app.exec();
}
