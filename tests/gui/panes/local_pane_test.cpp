// The local pane on a scratch folder, driven as a user would: typed paths, the parent row, hidden
// files, type texts, the status line, double clicks, drops from the other pane, the same list and
// the desktop, the context menu's folder, rename and recycle-bin actions, and folders the user may
// not read (the test gives up root's right to bypass permissions first).
#include <filesystem>
#include <fstream>

#include <QComboBox>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QTimer>
#include <QToolButton>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "config/config_store.h"
#include "gui/support/gui_support.h"
#include "panes/local_pane.h"
#include "support/drop_privileges.h"
#include "widgets/drag_payload.h"
#include "widgets/drop_trees.h"
#include "widgets/file_list.h"

using namespace zuvex;
using namespace zuvex::guitest;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

QStringList shown(const FileList& list) {
    QStringList names;
    for (int r = 0; r < list.file_model().rowCount(); ++r) names << list.file_model().index(r, 0).data().toString();
    return names;
}

QMimeData* payload(const QString& kind, const QStringList& names) {
    auto* mime = new QMimeData;
    mime->setData(QString::fromLatin1(ITEMS_MIME), encode_payload({kind, names}));
    return mime;
}

}  // namespace

class LocalPaneTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> scratch;
    fs::path root;
    std::unique_ptr<ConfigStore> store;
    std::unique_ptr<LocalPane> pane;

    FileList* list() const { return pane->file_list(); }
    int row_of(const QString& name) const { return static_cast<int>(shown(*list()).indexOf(name)); }
    QPoint row_center(const QString& name) const {
        return list()->visualRect(list()->file_model().index(row_of(name), 0)).center();
    }
    void select(const QStringList& names) {
        list()->selectionModel()->clearSelection();
        for (const QString& name : names) {
            list()->selectionModel()->select(list()->file_model().index(row_of(name), 0),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    QMenu* right_click() {
        const QPoint position(5, list()->viewport()->height() - 5);
        QContextMenuEvent event(QContextMenuEvent::Mouse, position, list()->viewport()->mapToGlobal(position));
        QApplication::sendEvent(list()->viewport(), &event);
        return open_menu();
    }
    void choose(const QString& entry) {
        QMenu* menu = right_click();
        QVERIFY(menu != nullptr);
        QAction* action = action_named(menu, entry);
        QVERIFY2(action != nullptr && action->isEnabled(), qPrintable(entry));
        action->trigger();
        menu->close();
    }
    void answer_input(const QString& text) {
        auto* dialog = wait_for_window<QInputDialog>();
        QVERIFY(dialog != nullptr);
        auto* edit = dialog->findChild<QLineEdit*>();
        edit->selectAll();
        type_text(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }
    // A key pressed in the list once the user is back in the window (a closed dialog leaves no
    // window active on this platform).
    void press(Qt::Key key) {
        pane->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(pane.get()));
        list()->setFocus();
        QTest::keyClick(list(), key);
    }
    QString folder(const std::string& relative = {}) const {
        return QString::fromStdString((relative.empty() ? root : root / relative).string());
    }

private Q_SLOTS:
    void initTestCase() {
        // The recycle bin of this test, on the scratch folder's own file system.
        scratch = std::make_unique<QTemporaryDir>();
        fs::create_directories(scratch->path().toStdString() + "/share");
        qputenv("XDG_DATA_HOME", (scratch->path() + "/share").toUtf8());
    }

    void init() {
        root = fs::path(scratch->path().toStdString()) / "disk";
        fs::remove_all(root);
        write(root / "README", "lisez-moi");
        write(root / "archive.tar.gz", std::string(2048, 'x'));
        write(root / "film.mkv.zuvexpart", "");
        write(root / ".gitignore", "build/");
        write(root / "Dossier 10/x.txt", "x");
        write(root / "Dossier 9/y.txt", "y");
        write(root / "été #1 50%/z.txt", "z");
        store = std::make_unique<ConfigStore>(fs::path(scratch->path().toStdString()) / "config");
        pane = std::make_unique<LocalPane>(*store);
        pane->resize(900, 700);
        pane->show();
        QVERIFY(QTest::qWaitForWindowExposed(pane.get()));
        QVERIFY(pane->navigate(folder()));
    }
    void cleanup() {
        close_windows<QMessageBox>();
        close_windows<QDialog>();
        pane.reset();
        store.reset();
    }

    void shows_the_folder_sorted_with_types_and_totals() {
        QCOMPARE(pane->cwd(), folder());
        QCOMPARE(QString::fromStdString(store->settings()->last_local_dir), folder());
        QCOMPARE(pane->path_box()->currentText(), folder());
        QCOMPARE(shown(*list()),
                 (QStringList{"..", "Dossier 9", "Dossier 10", "été #1 50%", "archive.tar.gz", "film.mkv.zuvexpart", "README"}));
        auto type_of = [&](const QString& name) { return list()->file_model().index(row_of(name), 2).data().toString(); };
        QCOMPARE(type_of("archive.tar.gz"), QStringLiteral("Fichier GZ"));
        QCOMPARE(type_of("film.mkv.zuvexpart"), QStringLiteral("Téléchargement Zuvex partiel"));
        QCOMPARE(type_of("README"), QStringLiteral("Fichier"));
        QCOMPARE(type_of("Dossier 9"), QStringLiteral("Dossier de fichiers"));
        QCOMPARE(list()->file_model().index(row_of("archive.tar.gz"), 1).data().toString(), QStringLiteral("2.0 Ko"));
        QCOMPARE(pane->status_label()->text(), QStringLiteral("3 fichier(s) et 3 dossier(s). Taille totale : 2.0 Ko"));

        // Only ".." selected is still a selection, of nothing.
        select({".."});
        QCOMPARE(pane->status_label()->text(), QStringLiteral("Sélection : 0 fichier(s) et 0 dossier(s). Taille totale : 0 o"));
        select({"README", "Dossier 9"});
        QCOMPARE(pane->status_label()->text(), QStringLiteral("Sélection : 1 fichier(s) et 1 dossier(s). Taille totale : 9 o"));
    }

    void hidden_files_follow_the_setting() {
        QVERIFY(!shown(*list()).contains(".gitignore"));
        Settings settings = *store->settings();
        settings.show_hidden_local = true;
        store->set_settings(settings);
        pane->refresh();
        QVERIFY(shown(*list()).contains(".gitignore"));
    }

    void typed_paths_open_their_folder_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("opened");
        QTest::newRow("quoted from a shell") << "  \"" + folder("été #1 50%") + "\" " << folder("été #1 50%");
        QTest::newRow("variable") << "$ZUVEX_LOCAL_TEST/Dossier 9" << folder("Dossier 9");
        QTest::newRow("windows variable") << "%ZUVEX_LOCAL_TEST%/Dossier 10/" << folder("Dossier 10");
        QTest::newRow("home") << "~" << QDir::homePath();
    }
    void typed_paths_open_their_folder() {
        QFETCH(QString, typed);
        QFETCH(QString, opened);
        qputenv("ZUVEX_LOCAL_TEST", folder().toUtf8());
        pane->path_box()->lineEdit()->clear();
        type_text(pane->path_box()->lineEdit(), typed);
        QTest::keyClick(pane->path_box()->lineEdit(), Qt::Key_Return);
        QCOMPARE(pane->cwd(), opened);
        QVERIFY(pane->path_box()->findText(opened) >= 0);
    }

    void a_missing_folder_warns_and_changes_nothing() {
        QVERIFY(!pane->navigate(folder("absent")));
        auto* box = wait_for_window<QMessageBox>();
        QVERIFY(box != nullptr);
        QCOMPARE(box->windowTitle(), QStringLiteral("ZuvexFTP"));
        QCOMPARE(box->text(), "Dossier introuvable :\n" + folder("absent"));
        QCOMPARE(pane->cwd(), folder());
    }

    void a_folder_gone_shows_the_error_and_the_parent_row() {
        QVERIFY(pane->navigate(folder("Dossier 9")));
        fs::remove_all(root / "Dossier 9");
        QTest::keyClick(list(), Qt::Key_F5);
        QCOMPARE(pane->status_label()->text(), QStringLiteral("Erreur : fichier ou dossier introuvable"));
        QCOMPARE(shown(*list()), QStringList{".."});
    }

    void parent_row_and_double_clicks() {
        QVERIFY(pane->navigate("/"));
        QVERIFY(!shown(*list()).contains(".."));
        QVERIFY(pane->navigate(folder("Dossier 10")));
        double_click(list()->viewport(), row_center(".."));
        QCOMPARE(pane->cwd(), folder());
        double_click(list()->viewport(), row_center("Dossier 9"));
        QCOMPARE(pane->cwd(), folder("Dossier 9"));
        QTest::keyClick(list(), Qt::Key_Backspace);
        QCOMPARE(pane->cwd(), folder());

        QSignalSpy uploads(pane.get(), &LocalPane::upload_requested);
        double_click(list()->viewport(), row_center("README"));
        QCOMPARE(uploads.count(), 0);  // no server connected
        pane->set_remote_connected(true);
        double_click(list()->viewport(), row_center("README"));
        QCOMPARE(uploads.count(), 1);
        QCOMPARE(uploads.first().first().toStringList(), QStringList{folder("README")});
    }

    void drops_from_the_remote_pane_ask_for_downloads() {
        QSignalSpy downloads(pane.get(), &LocalPane::download_dropped);
        std::unique_ptr<QMimeData> mime(payload("remote", {"a.txt", "b c.txt"}));
        // On the ".." row: into the current folder; on a folder row: into that folder.
        QVERIFY(drop_on(list()->viewport(), row_center(".."), *mime).dropped);
        QVERIFY(drop_on(list()->viewport(), row_center("Dossier 9"), *mime).dropped);
        QCOMPARE(downloads.count(), 2);
        QCOMPARE(downloads[0][0].toStringList(), (QStringList{"a.txt", "b c.txt"}));
        QCOMPARE(downloads[0][1].toString(), folder());
        QCOMPARE(downloads[1][1].toString(), folder("Dossier 9"));
        QVERIFY(!fs::exists(root / "a.txt"));
    }

    void rows_dropped_on_a_folder_row_move_there() {
        std::unique_ptr<QMimeData> mime(payload("local", {"README", "été #1 50%"}));
        QVERIFY(!drop_on(list()->viewport(), row_center("archive.tar.gz"), *mime).dropped);  // a file row: refused
        QVERIFY(drop_on(list()->viewport(), row_center("Dossier 10"), *mime).dropped);
        QTRY_VERIFY(!pane->local_work_pending());
        QVERIFY(fs::exists(root / "Dossier 10/README"));
        QVERIFY(fs::exists(root / "Dossier 10/été #1 50%/z.txt"));
        QVERIFY(!shown(*list()).contains("README"));
        // Onto the local tree: ignored.
        std::unique_ptr<QMimeData> again(payload("local", {"archive.tar.gz"}));
        drop_on(pane->folder_tree()->viewport(), QPoint(5, 5), *again);
        QVERIFY(fs::exists(root / "archive.tar.gz"));
    }

    void files_from_the_desktop_are_copied_in() {
        write(root.parent_path() / "ailleurs/nouveau.txt", "n");
        write(root.parent_path() / "ailleurs/rep/f.txt", "f");
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(QString::fromStdString((root.parent_path() / "ailleurs/nouveau.txt").string())),
                      QUrl::fromLocalFile(QString::fromStdString((root.parent_path() / "ailleurs/rep").string())),
                      QUrl(QStringLiteral("https://example.invalid/x"))});
        QVERIFY(drop_on(list()->viewport(), QPoint(5, list()->viewport()->height() - 5), mime).dropped);
        QTRY_VERIFY(!pane->local_work_pending());
        QTRY_VERIFY(shown(*list()).contains("rep"));
        QVERIFY(fs::exists(root / "nouveau.txt"));
        QVERIFY(fs::exists(root / "rep/f.txt"));
        QVERIFY(fs::exists(root.parent_path() / "ailleurs/nouveau.txt"));  // copied, not moved
        // Files of this very folder dropped on it: nothing is copied, nothing changes.
        QMimeData same;
        same.setUrls({QUrl::fromLocalFile(folder("README"))});
        const auto before = fs::last_write_time(root / "README");
        QVERIFY(drop_on(list()->viewport(), QPoint(5, list()->viewport()->height() - 5), same).dropped);
        QTRY_VERIFY(!pane->local_work_pending());
        QCOMPARE(fs::last_write_time(root / "README"), before);
        QCOMPARE(wait_for_window<QMessageBox>(200), nullptr);
    }

    void menu_entries_follow_the_selection_and_the_connection() {
        select({});
        QMenu* menu = right_click();
        QVERIFY(menu != nullptr);
        QCOMPARE(menu_texts(menu), (QStringList{"Envoyer", "Ajouter les fichiers à la file d'attente", "-", "Ouvrir",
                                                "Afficher dans l'Explorateur", "-", "Créer un dossier", "Renommer",
                                                "Supprimer (Corbeille)", "-", "Actualiser"}));
        for (const char* needs : {"Envoyer", "Ouvrir", "Renommer", "Supprimer (Corbeille)"}) QVERIFY2(!action_named(menu, needs)->isEnabled(), needs);
        QVERIFY(action_named(menu, "Créer un dossier")->isEnabled());
        menu->close();

        select({"README", "archive.tar.gz"});
        menu = right_click();
        QVERIFY(!action_named(menu, "Envoyer")->isEnabled());  // no server
        QVERIFY(!action_named(menu, "Renommer")->isEnabled());  // two names
        QVERIFY(action_named(menu, "Supprimer (Corbeille)")->isEnabled());
        menu->close();

        pane->set_remote_connected(true);
        QSignalSpy queued(pane.get(), &LocalPane::queue_requested);
        choose("Ajouter les fichiers à la file d'attente");
        QCOMPARE(queued.count(), 1);
        QCOMPARE(queued.first().first().toStringList(), (QStringList{folder("README"), folder("archive.tar.gz")}));
    }

    void create_rename_and_trash() {
        choose("Créer un dossier");
        answer_input("Nouveau « dossier » #2");
        QTRY_VERIFY(shown(*list()).contains("Nouveau « dossier » #2"));
        QVERIFY(fs::is_directory(root / "Nouveau « dossier » #2"));
        QVERIFY(shown(*list()).contains("Nouveau « dossier » #2"));
        // The same name again: refused with the reason.
        choose("Créer un dossier");
        answer_input("Nouveau « dossier » #2");
        auto* box = wait_for_window<QMessageBox>();
        QVERIFY(box != nullptr);
        QVERIFY2(box->text().startsWith("existe déjà"), qPrintable(box->text()));
        box->close();
        QTRY_VERIFY(shown(*list()).contains("README"));

        select({"README"});
        press(Qt::Key_F2);
        answer_input("LISEZ-MOI 100%.txt");
        QTRY_VERIFY(shown(*list()).contains("LISEZ-MOI 100%.txt"));
        QVERIFY(fs::exists(root / "LISEZ-MOI 100%.txt"));
        // Renaming onto an existing name never replaces it.
        select({"archive.tar.gz"});
        press(Qt::Key_F2);
        answer_input("LISEZ-MOI 100%.txt");
        QVERIFY(wait_for_window<QMessageBox>() != nullptr);
        QVERIFY(fs::exists(root / "archive.tar.gz"));
        QCOMPARE(fs::file_size(root / "LISEZ-MOI 100%.txt"), 9u);
        close_windows<QMessageBox>();
        QTRY_VERIFY(!pane->local_work_pending());

        select({"archive.tar.gz", "Dossier 9"});
        press(Qt::Key_Delete);
        auto* question = wait_for_window<QMessageBox>();
        QVERIFY(question != nullptr);
        QCOMPARE(question->windowTitle(), QStringLiteral("Supprimer"));
        QCOMPARE(question->text(), QStringLiteral("Envoyer 2 élément(s) à la Corbeille ?"));
        question->button(QMessageBox::Yes)->click();
        QTRY_VERIFY(!pane->local_work_pending());
        QTRY_VERIFY(!shown(*list()).contains("Dossier 9"));
        QVERIFY(!fs::exists(root / "archive.tar.gz"));
        QVERIFY(!fs::exists(root / "Dossier 9"));
        QVERIFY(!shown(*list()).contains("archive.tar.gz"));
        QVERIFY(fs::exists(scratch->path().toStdString() + "/share/Trash/files/archive.tar.gz"));
    }

    // A copy of a large file runs on the pane's worker: the GUI thread keeps its heartbeat while
    // the status line counts the bytes, and a cancel ends the copy at once without leaving a
    // half-copied file behind.
    void a_large_copy_keeps_the_window_responsive_and_cancels_at_once() {
        const fs::path big = root.parent_path() / "gros/film.bin";
        fs::create_directories(big.parent_path());
        {
            std::ofstream(big, std::ios::binary);
        }
        fs::resize_file(big, std::uintmax_t{4} << 30);  // sparse: no disk used by the source
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(big.string()))});
        QVERIFY(drop_on(list()->viewport(), QPoint(5, list()->viewport()->height() - 5), mime).dropped);
        auto* cancel = pane->findChild<QToolButton*>("localCancel");
        QVERIFY(cancel != nullptr && cancel->isVisible());

        Heartbeat heartbeat;
        QTRY_VERIFY(pane->status_label()->text().contains(QStringLiteral(" Mo")) ||
                    pane->status_label()->text().contains(QStringLiteral(" Go")));
        QVERIFY2(pane->status_label()->text().startsWith(QStringLiteral("Copie en cours…")), qPrintable(pane->status_label()->text()));
        // Beats counted while the copy goes on; on a loaded machine a few may take longer than 300 ms.
        QTRY_VERIFY2(heartbeat.beats() >= 5, qPrintable(QString::number(heartbeat.beats())));
        QVERIFY(pane->local_work_pending());
        // Loose bounds: the suite shares a busy machine (ten busy neighbours made the GUI thread 1.0 to
        // 3.2 s late here). A copy on the GUI thread would give no beat at all while it runs, and it
        // is still running here.
        std::printf("[ heartbeat ] copying 4 GiB: worst lateness %lld ms\n", static_cast<long long>(heartbeat.worst_ms()));
        QVERIFY2(heartbeat.worst_ms() < 5000, qPrintable(QString::number(heartbeat.worst_ms())));

        QElapsedTimer cancelling;
        cancelling.start();
        QTest::mouseClick(cancel, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!pane->local_work_pending(), 3000);
        QVERIFY2(cancelling.elapsed() < 2000, qPrintable(QString::number(cancelling.elapsed())));
        QTRY_VERIFY(pane->status_label()->text().startsWith(QStringLiteral("Opération annulée. ")));
        QVERIFY(!cancel->isVisible());
        QVERIFY(!fs::exists(root / "film.bin"));
        for (const auto& entry : fs::directory_iterator(root)) QVERIFY2(!entry.path().filename().string().starts_with(".film.bin"), entry.path().c_str());
        QCOMPARE(wait_for_window<QMessageBox>(200), nullptr);  // a cancel is not a failure
    }

    // Failures of a drop are listed in one box, each with the name and the French reason, and the
    // other items are still done.
    void failed_local_operations_say_why_in_french() {
        fs::create_directories(root / "Dossier 9/README");  // a folder where the file should go
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(folder()),  // a folder into itself
                      QUrl::fromLocalFile(folder("README"))});
        QVERIFY(drop_on(list()->viewport(), row_center("Dossier 9"), mime).dropped);
        auto* box = wait_for_window<QMessageBox>();
        QVERIFY(box != nullptr);
        QCOMPARE(box->windowTitle(), QStringLiteral("ZuvexFTP"));
        const QStringList lines = box->text().split('\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], folder() + " : opération impossible sur cet élément : " + folder());
        QCOMPARE(lines[1], folder("README") + " : c'est un dossier : " + folder("Dossier 9/README"));
    }

    // Columns are as wide as their titles and typical values in the list's font, and the widths
    // the user sets come back at the next start; a damaged setting falls back to the fitted ones.
    void columns_fit_the_font_and_keep_the_users_widths() {
        QHeaderView* header = list()->header();
        const QFontMetrics metrics = list()->fontMetrics();
        for (int column = 0; column < header->count(); ++column) QVERIFY2(title_shown_whole(header, column), qPrintable(QString::number(column)));
        for (const QString& typical : {QStringLiteral("Dossier de fichiers"), QStringLiteral("Téléchargement Zuvex partiel")}) {
            QVERIFY(list()->columnWidth(COLUMN_TYPE) > metrics.horizontalAdvance(typical));
        }
        QVERIFY(list()->columnWidth(COLUMN_SIZE) > metrics.horizontalAdvance(QStringLiteral("1023.9 Go")));
        QVERIFY(header->sectionSize(header->count() - 1) > metrics.horizontalAdvance(QStringLiteral("Dernière modification")));
        const int fitted = list()->columnWidth(COLUMN_TYPE);

        header->resizeSection(COLUMN_TYPE, fitted + 37);
        QTRY_VERIFY(!store->settings()->local_columns.empty());
        const QString kept = QString::fromStdString(store->settings()->local_columns);
        QCOMPARE(kept.split(',').value(COLUMN_TYPE).toInt(), fitted + 37);
        pane->resize(700, 500);  // the last column follows the view: not a user's width
        QTest::qWait(400);
        QCOMPARE(QString::fromStdString(store->settings()->local_columns), kept);

        LocalPane again(*store);
        QCOMPARE(again.file_list()->columnWidth(COLUMN_TYPE), fitted + 37);
        for (const char* damaged : {"abc", "10,20", "0,80,90", "-5,1,2"}) {
            Settings settings = *store->settings();
            settings.local_columns = damaged;
            store->set_settings(settings);
            LocalPane fresh(*store);
            QCOMPARE(fresh.file_list()->columnWidth(COLUMN_TYPE), fitted);
        }
    }

    // A folder the user may not read, opened by its typed path, a double click on its row or a
    // click on its node in the folder tree: the status line says so in French and the list
    // offers only the way back, at once and without a box to close.
    void unreadable_folders_say_so_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("no right at all") << 0;
        QTest::newRow("read without search") << 0444;
        QTest::newRow("search without read") << 0300;
    }
    void unreadable_folders_say_so() {
        QFETCH(int, mode);
        const fs::path closed = root / "fermé à clé";
        write(closed / "dedans.txt", "x");
        fs::permissions(closed, static_cast<fs::perms>(mode));
        const auto reopen = qScopeGuard([&] { fs::permissions(closed, fs::perms::owner_all); });
        pane->refresh();
        const QString name = QStringLiteral("fermé à clé");
        const QString refused = QStringLiteral("Erreur : permission refusée");
        Heartbeat heartbeat;
        auto shows_the_refusal = [&] {
            QCOMPARE(pane->cwd(), folder("fermé à clé"));
            QCOMPARE(pane->status_label()->text(), refused);
            QCOMPARE(shown(*list()), QStringList{".."});
        };

        pane->path_box()->lineEdit()->clear();
        type_text(pane->path_box()->lineEdit(), folder("fermé à clé"));
        QTest::keyClick(pane->path_box()->lineEdit(), Qt::Key_Return);
        shows_the_refusal();
        double_click(list()->viewport(), row_center(".."));
        QCOMPARE(pane->cwd(), folder());
        QVERIFY(shown(*list()).contains(name));

        double_click(list()->viewport(), row_center(name));
        shows_the_refusal();
        QVERIFY(pane->navigate(folder()));

        DropTreeView* tree = pane->folder_tree();
        auto* model = qobject_cast<QFileSystemModel*>(tree->model());
        QVERIFY(model != nullptr);
        QModelIndex node;
        QTRY_VERIFY((node = model->index(folder("fermé à clé"))).isValid() && tree->visualRect(node).isValid());
        tree->scrollTo(node);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(node).center());
        shows_the_refusal();

        QCOMPARE(wait_for_window<QMessageBox>(200), nullptr);
        QVERIFY2(heartbeat.beats() > 0 && heartbeat.worst_ms() < 1000, qPrintable(QString::number(heartbeat.worst_ms())));
    }

    // A folder of 10,000 files opens at once and the window keeps answering: the folder tree
    // selects its node without opening it, since Qt's file-system model would read and keep every
    // file of it on the GUI thread although it shows only folders.
    void a_crowded_folder_opens_without_the_tree_reading_it() {
        const fs::path crowded = root / "dix mille";
        fs::create_directories(crowded / "sous-dossier");
        for (int i = 0; i < 10000; ++i) std::ofstream(crowded / ("photo " + std::to_string(i) + ".jpg"));
        // The list is filled before navigate() returns; the tree's reading would come after it, and
        // is what the heartbeat watches. Timed apart, the listing's own cost (up to 1.2 s under ten
        // busy neighbours, a sanitizer build) no longer eats the room left for the tree (1.6-2.8 s of
        // lateness when it read the folder; at most 1.1 s without that, under the same load).
        QElapsedTimer opening;
        opening.start();
        QVERIFY(pane->navigate(folder("dix mille")));
        QCOMPARE(list()->file_model().rowCount(), 10002);
        std::printf("[ heartbeat ] listing 10,000 files took %lld ms\n", static_cast<long long>(opening.elapsed()));
        QVERIFY2(opening.elapsed() < 5000, qPrintable(QString::number(opening.elapsed())));
        Heartbeat heartbeat;
        QTest::qWait(1500);
        DropTreeView* tree = pane->folder_tree();
        auto* model = qobject_cast<QFileSystemModel*>(tree->model());
        QVERIFY(model != nullptr);
        const QModelIndex node = model->index(folder("dix mille"));
        QCOMPARE(tree->currentIndex(), node);
        QVERIFY(!tree->isExpanded(node));
        std::printf("[ heartbeat ] opening a folder of 10,000 files: worst lateness %lld ms\n",
                    static_cast<long long>(heartbeat.worst_ms()));
        QVERIFY2(heartbeat.worst_ms() < 1500, qPrintable(QString::number(heartbeat.worst_ms())));
        // A folder of a few entries opens in the tree as before.
        QVERIFY(pane->navigate(folder("Dossier 9")));
        QTRY_VERIFY(tree->isExpanded(model->index(folder("Dossier 9"))));
    }

    // The folder tree opens down to a deep current folder, even though the model reads each
    // level in the background.
    void the_tree_shows_a_deep_current_folder() {
        const fs::path deep = root / "a/b c/d/é/f/g";
        fs::create_directories(deep);
        // A pane opening straight onto it, as at start-up: the model has read nothing yet.
        LocalPane fresh(*store);
        fresh.resize(600, 500);
        fresh.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fresh));
        QVERIFY(fresh.navigate(QString::fromStdString(deep.string())));
        DropTreeView* tree = fresh.folder_tree();
        auto* model = qobject_cast<QFileSystemModel*>(tree->model());
        QVERIFY(model != nullptr);
        QTRY_COMPARE(model->filePath(tree->currentIndex()), QString::fromStdString(deep.string()));
        for (QModelIndex up = tree->currentIndex().parent(); up.isValid(); up = up.parent()) QTRY_VERIFY(tree->isExpanded(up));
        QTest::qWait(500);  // the model sorts what it read after a delay: the node must stay in view
        QVERIFY(tree->viewport()->rect().contains(tree->visualRect(tree->currentIndex())));
    }
};

int main(int argc, char** argv) {
    // First, before any thread exists (threads copy the rights of the one that starts them):
    // folders the tests make unreadable must be unreadable also when the suite runs as root.
    const bool obeys = zuvex::testing_support::drop_file_permission_override();
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    if (!obeys) qFatal("the test process could not give up the right to bypass file permissions");
    LocalPaneTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "local_pane_test.moc"
