// Drops onto the remote pane of the whole window, connected to vsftpd (explicit FTPS) on loopback:
// a dropped tree holding folders the user may not read, and 10,000 files at once, from the
// desktop and as a selection dragged from the local pane. The queue must get exactly what was
// dropped and readable, the log must say what was left out and what was queued, and the window
// must keep answering. The queue is stopped as soon as the items are in: what is checked is what
// the drop asked for, not 10,000 transfers.
//
// Runs without the right to bypass file permissions (dropped at the start of main), so that an
// unreadable folder is unreadable also when the suite runs as root.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <QApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QTest>
#include <QUrl>

#include "config/secure_store.h"
#include "engine/zuvex_engine.h"
#include "gui/support/gui_support.h"
#include "main_window/main_window.h"
#include "main_window/message_log.h"
#include "panes/local_pane.h"
#include "panes/remote_pane.h"
#include "queue/queue_manager.h"
#include "sessions/remote_session.h"
#include "support/drop_privileges.h"
#include "widgets/file_list.h"
#include "support/remote_tree.h"

using namespace zuvex;
using namespace zuvex::guitest;
namespace fs = std::filesystem;

namespace {

constexpr int MANY = 10000;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

QString text_of(const fs::path& path) { return QString::fromStdString(path.string()); }

// Enters `viewport` with `mime`, moves over it as a hand would (a move every 15 ms, so that the
// GUI thread's lateness shows between them) and drops on its empty space.
bool drag_over_and_drop(QWidget* viewport, const QMimeData& mime, int moves = 20) {
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
    const QPoint drop_at(5, viewport->height() - 5);
    QDragEnterEvent enter(QPoint(viewport->width() / 2, 5), actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    if (!enter.isAccepted()) return false;
    for (int i = 1; i <= moves; ++i) {
        const QPoint at(viewport->width() / 2 - i * (viewport->width() / 2 - 5) / moves, 5 + i * (drop_at.y() - 5) / moves);
        QDragMoveEvent move(at, actions, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        QTest::qWait(15);
    }
    QDropEvent drop(QPointF(drop_at), actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
    return drop.isAccepted();
}

}  // namespace

class PaneDropsTest : public QObject {
    Q_OBJECT

public:
    explicit PaneDropsTest(bool obeys_permissions) : _obeys_permissions(obeys_permissions) {}

private:
    bool _obeys_permissions;
    QTemporaryDir scratch;
    fs::path disk;  // the local files the tests drop
    std::string remote_root;
    std::unique_ptr<MainWindow> window;

    RemotePane* remote() const { return window->remote_pane(); }
    LocalPane* local() const { return window->local_pane(); }

    static Site vsftpd() {
        Site site;
        site.name = "vsftpd";
        site.protocol = "ftps_explicit";
        site.host = "127.0.0.1";
        site.port = 2122;
        site.user = "tuser";
        site.password = "tpass";
        return site;
    }

    // The log as the user reads it, everything flushed.
    QString log_text() {
        for (int i = 0; i < 50; ++i) window->tick();
        return window->message_log()->toPlainText();
    }

    std::vector<ItemPtr> all_items() const {
        std::vector<ItemPtr> items = window->queue().pending();
        for (const ItemPtr& item : window->queue().finished_items()) items.push_back(item);
        return items;
    }

    // Waits for `count` items in the queue, then stops it and lets the few it started end.
    void take_queue(std::size_t count) {
        QTRY_VERIFY_WITH_TIMEOUT(all_items().size() >= count, 120000);
        window->queue().stop_processing();
        QTRY_VERIFY_WITH_TIMEOUT(window->queue().running_count() == 0, 60000);
    }

    // The local paths of every queued item, each once; fails on a duplicate.
    std::set<std::string> queued_paths() {
        std::set<std::string> paths;
        std::set<std::int64_t> ids;
        for (const ItemPtr& item : all_items()) {
            [&] {
                QVERIFY2(ids.insert(item->id).second, "an item queued twice");
                QVERIFY2(paths.insert(item->snapshot()->local_path.string()).second, item->snapshot()->local_path.c_str());
            }();
        }
        return paths;
    }

    std::vector<std::string> remote_names(const std::string& folder) {
        auto session = window->engine().new_session(*window->current_site());
        std::vector<std::string> names;
        for (const RemoteEntry& entry : session->listdir(folder)) names.push_back(entry.name);
        session->close();
        std::sort(names.begin(), names.end());
        return names;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(_obeys_permissions, "the test process could not give up the right to bypass file permissions");
        // Passwords would be sealed with a key of this test, never the user's keyring.
        std::vector<std::unique_ptr<MasterKeyHolder>> holders;
        holders.push_back(make_key_file_holder(fs::path(scratch.path().toStdString()) / "clé" / "master.key"));
        use_key_holders(std::move(holders));
        disk = fs::path(scratch.path().toStdString()) / "disque";
        // A tree with folders the user may not read: no right at all, listing without entering
        // (r--), entering without listing (-wx).
        write(disk / "arbre/a.txt", "a");
        write(disk / "arbre/lisible/b.txt", "b");
        write(disk / "arbre/secret/c.txt", "c");
        write(disk / "arbre/sans entrée/d.txt", "d");
        write(disk / "arbre/sans liste/e.txt", "e");
        fs::permissions(disk / "arbre/secret", fs::perms::none);
        fs::permissions(disk / "arbre/sans entrée", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(disk / "arbre/sans liste", fs::perms::owner_write | fs::perms::owner_exec);
        std::error_code refused;
        fs::directory_iterator probe(disk / "arbre/secret", refused);
        QVERIFY2(refused, "an unreadable folder can still be read: permissions are bypassed");

        for (int i = 0; i < MANY; ++i) write(disk / "dix mille" / QStringLiteral("fichier %1.txt").arg(i, 5, 10, QLatin1Char('0')).toStdString(), "");
    }

    void cleanupTestCase() {
        for (const char* folder : {"secret", "sans entrée", "sans liste"}) fs::permissions(disk / "arbre" / folder, fs::perms::owner_all);
    }

    void init() {
        window = std::make_unique<MainWindow>(fs::path(scratch.path().toStdString()) / "config");
        window->resize(1280, 800);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->connect_site(vsftpd());
        QTRY_VERIFY_WITH_TIMEOUT(remote()->connected() && !remote()->cwd().isEmpty(), 30000);
        std::random_device seed;
        remote_root = "/gui-drops-" + std::to_string(seed());
        {
            auto session = window->engine().new_session(*window->current_site());
            session->mkdir(remote_root);
            session->close();
        }
        remote()->navigate(QString::fromStdString(remote_root));
        QTRY_VERIFY_WITH_TIMEOUT(remote()->cwd() == QString::fromStdString(remote_root), 30000);
    }

    void cleanup() {
        close_windows<QMessageBox>();
        if (!window) return;
        window->queue().cancel_all();
        try {
            auto session = window->engine().new_session(*window->current_site());
            testing_support::remove_remote_tree(*session, remote_root);
            session->close();
        } catch (const std::exception& error) {
            qWarning("%s", error.what());
        }
        window->close();
        window.reset();
    }

    // An unreadable folder inside a dropped tree is left out with all it holds and named in the
    // log; the rest of the tree goes, and no empty folder stands on the server for it.
    void unreadable_folders_of_a_dropped_tree_are_named_and_left_out() {
        QVERIFY(local()->navigate(text_of(disk)));
        Heartbeat heartbeat;
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(text_of(disk / "arbre"))});
        QVERIFY(drag_over_and_drop(remote()->file_list()->viewport(), mime, 3));
        QTRY_VERIFY_WITH_TIMEOUT(all_items().size() == 2 && window->queue().pending().empty(), 60000);
        QCOMPARE(queued_paths(), (std::set<std::string>{(disk / "arbre/a.txt").string(), (disk / "arbre/lisible/b.txt").string()}));
        for (const ItemPtr& item : all_items()) QCOMPARE(item->state(), TransferState::done);

        const QString log = log_text();
        for (const char* folder : {"secret", "sans entrée", "sans liste"}) {
            const QString line = "Dossier local illisible, ignoré avec son contenu : " + text_of(disk / "arbre" / folder) +
                                 " (permission refusée)";
            QVERIFY2(log.contains(line), qPrintable(line + "\n---\n" + log.right(3000)));
        }
        QVERIFY2(log.contains("2 fichier(s) ajouté(s) à la file d'attente (2 o)"), qPrintable(log.right(3000)));
        QCOMPARE(remote_names(remote_root + "/arbre"), (std::vector<std::string>{"a.txt", "lisible"}));
        QVERIFY2(heartbeat.worst_ms() < 1500, qPrintable(QString::number(heartbeat.worst_ms())));

        // An unreadable folder dropped alone: nothing queued, and the log says why.
        mime.setUrls({QUrl::fromLocalFile(text_of(disk / "arbre/secret"))});
        QVERIFY(drag_over_and_drop(remote()->file_list()->viewport(), mime, 3));
        QTRY_VERIFY_WITH_TIMEOUT(log_text().contains("Aucun fichier à envoyer."), 30000);
        QCOMPARE(all_items().size(), std::size_t{2});
        QCOMPARE(remote_names(remote_root), (std::vector<std::string>{"arbre"}));
        QCOMPARE(wait_for_window<QMessageBox>(200), nullptr);
    }

    // 10,000 files dropped from the desktop's file manager (text/uri-list).
    void ten_thousand_files_from_the_desktop() {
        QMimeData mime;
        QList<QUrl> urls;
        std::set<std::string> expected;
        for (const auto& entry : fs::directory_iterator(disk / "dix mille")) {
            urls << QUrl::fromLocalFile(text_of(entry.path()));
            expected.insert(entry.path().string());
        }
        mime.setUrls(urls);
        QCOMPARE(urls.size(), MANY);
        Heartbeat heartbeat;
        QVERIFY(drag_over_and_drop(remote()->file_list()->viewport(), mime));
        take_queue(MANY);
        check_many_queued(expected, heartbeat.worst_ms());
    }

    // The same 10,000 files selected in the local pane and dragged onto the remote list.
    void ten_thousand_rows_dragged_from_the_local_pane() {
        QVERIFY(local()->navigate(text_of(disk / "dix mille")));
        FileList* list = local()->file_list();
        list->setFocus();
        QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(list->selected_names().size(), MANY);
        std::set<std::string> expected;
        for (const QString& name : list->selected_names()) expected.insert((disk / "dix mille" / name.toStdString()).string());
        Heartbeat heartbeat;
        std::unique_ptr<QMimeData> mime(list->drag_mime());
        QVERIFY(mime);
        QVERIFY(drag_over_and_drop(remote()->file_list()->viewport(), *mime));
        take_queue(MANY);
        check_many_queued(expected, heartbeat.worst_ms());
    }

private:
    void check_many_queued(const std::set<std::string>& expected, qint64 worst_ms) {
        std::printf("[ heartbeat ] %s: worst lateness of the GUI thread %lld ms\n", QTest::currentTestFunction(),
                    static_cast<long long>(worst_ms));
        QCOMPARE(all_items().size(), std::size_t{MANY});
        QVERIFY(queued_paths() == expected);
        for (const ItemPtr& item : all_items()) {
            const auto snapshot = item->snapshot();
            QCOMPARE(snapshot->direction, Direction::upload);
            QCOMPARE(snapshot->remote_path, RemoteSession::join(remote_root, snapshot->local_path.filename().string()));
        }
        const QString log = log_text();
        QVERIFY2(log.contains(QStringLiteral("Envoi de %1 élément(s) vers « %2 »").arg(MANY).arg(QString::fromStdString(remote_root))),
                 qPrintable(log.right(2000)));
        QVERIFY2(log.contains(QStringLiteral("%1 fichier(s) ajouté(s) à la file d'attente (0 o)").arg(MANY)), qPrintable(log.right(2000)));
        // One line for the drop, not one per file. The transfers the queue began before it was
        // stopped name their files (more of them on a loaded machine, where adding takes longer):
        // those lines are not the drop's.
        int drop_lines_naming_a_file = 0;
        for (const QString& line : log.split(QLatin1Char('\n'))) {
            if (line.contains(QStringLiteral("fichier 0")) && !line.contains(QStringLiteral("transfert"), Qt::CaseInsensitive)) {
                ++drop_lines_naming_a_file;
            }
        }
        QVERIFY2(drop_lines_naming_a_file < 10, qPrintable(log.right(2000)));
        // Generous: the suite shares a busy machine; a GUI thread that queued item by item would stall for many seconds.
        QVERIFY2(worst_ms < 2000, qPrintable(QString::number(worst_ms)));
        // Only files of the drop reached the server, and only the few the queue began with.
        for (const std::string& name : remote_names(remote_root)) {
            QVERIFY2(expected.contains((disk / "dix mille" / name).string()), name.c_str());
        }
    }
};

int main(int argc, char** argv) {
    // First: the threads started from here on (Qt's, the engine's) copy this thread's rights.
    const bool obeys = zuvex::testing_support::drop_file_permission_override();
    QApplication app(argc, argv);
    PaneDropsTest test(obeys);
    return QTest::qExec(&test, argc, argv);
}

#include "pane_drops_test.moc"
