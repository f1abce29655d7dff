// The program's main window, built as at start-up (Fusion, the style sheet, no saved geometry),
// on a real server, for screenshots (scripts/window_screenshots); not run by the suite.
//   window_gallery SCENE CONFIG_DIR LOCAL_DIR PORT REMOTE_DIR [PROTOCOL_LABEL]
// SCENE: idle, connected, transferring (downloads REMOTE_DIR/gros.bin), monitor (the same with the
// queue view's monitor tab: segments and speed graph), file-exists (downloads
// REMOTE_DIR/notes.txt, which LOCAL_DIR holds too) or about.
// Prints "READY" once the scene is on screen.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include "app_constants.h"
#include "bridges/overwrite_bridge.h"
#include "dialogs/file_exists_dialog.h"
#include "main_window/main_window.h"
#include "main_window/quick_connect_bar.h"
#include "panes/local_pane.h"
#include "panes/remote_pane.h"
#include "queue/queue_manager.h"
#include "queue_view/queue_view.h"
#include "theme/theme.h"

using namespace zuvex;

namespace {

void ready() {
    std::printf("READY\n");
    std::fflush(stdout);
}

// Calls `then` once `condition` holds, checking every 200 ms.
void when(QObject* owner, std::function<bool()> condition, std::function<void()> then) {
    auto* timer = new QTimer(owner);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, condition = std::move(condition), then = std::move(then)] {
        if (!condition()) return;
        timer->stop();
        timer->deleteLater();
        then();
    });
    timer->start(200);
}

const RemoteEntry* entry_named(const RemotePane* pane, const char* name) {
    return pane->entry(QString::fromUtf8(name));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(APP_NAME));
    apply_theme(app);
    if (argc < 6) return 2;
    const std::string scene = argv[1];
    MainWindow window{std::filesystem::path(argv[2])};
    window.show();
    const QString local_dir = QString::fromLocal8Bit(argv[3]);
    window.local_pane()->navigate(local_dir);

    if (scene == "idle") {
        QTimer::singleShot(1000, &window, ready);
        return QApplication::exec();
    }
    if (scene == "about") {
        window.action(QStringLiteral("aboutAction"))->trigger();
        // Once the password store has said what keeps the key (the box follows its answer).
        when(&window, [&window] {
            auto* box = window.findChild<QMessageBox*>(QStringLiteral("aboutBox"));
            return box && !box->text().contains(QStringLiteral("ou à défaut"));
        }, ready);
        return QApplication::exec();
    }

    // Typed into the quick-connect bar, as a user would.
    QuickConnectBar* bar = window.quick_connect_bar();
    bar->host_field()->setText(QStringLiteral("127.0.0.1") + QString::fromLocal8Bit(argv[5]));
    bar->user_field()->setText(QStringLiteral("tuser"));
    bar->password_field()->setText(QStringLiteral("tpass"));
    bar->port_box()->setValue(std::atoi(argv[4]));
    const QString protocol = argc > 6 ? QString::fromLocal8Bit(argv[6]) : QStringLiteral("FTPS explicite");
    bar->protocol_box()->setCurrentIndex(bar->protocol_box()->findText(protocol));
    bar->connect_button()->click();

    RemotePane* remote = window.remote_pane();
    when(&window, [remote] { return !remote->entries().empty(); }, [&window, remote, scene, local_dir] {
        const std::string folder = remote->cwd().toStdString();
        const auto download = [&window, remote, folder, local_dir](const char* name) {
            if (const RemoteEntry* entry = entry_named(remote, name))
                window.download({*entry}, folder, std::filesystem::path(local_dir.toStdString()));
            else
                std::fprintf(stderr, "no %s in %s\n", name, folder.c_str());
        };
        if (scene == "connected") {
            ready();
        } else if (scene == "transferring" || scene == "monitor") {
            if (scene == "monitor") {
                QueueView* tabs = window.queue_view();
                tabs->setCurrentIndex(tabs->count() - 1);
            }
            download("gros.bin");
            // Mid-transfer: the segments have started and the graph has a few seconds of history.
            when(&window, [&window] {
                for (const ItemPtr& item : window.queue().pending()) {
                    const auto snapshot = item->snapshot();
                    if (snapshot->size > 0 && snapshot->done > snapshot->size / 5) return true;
                }
                return false;
            }, ready);
        } else if (scene == "file-exists") {
            download("notes.txt");
            when(&window, [&window] { return window.overwrite_bridge().open_dialog() != nullptr; },
                 [] { QTimer::singleShot(500, ready); });
        }
    });
    return QApplication::exec();
}
