// The remote pane over the in-memory server, driven as a user would: navigation and the folder
// tree, the status line, the context menu and its dialogs, drops, keys, and the fall back to the
// not-connected state. Every operation must reach the server through the browsing worker.
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeWidget>

#include "fakes/memory_session.h"
#include "gui/panes/pane_fixture.h"
#include "gui/support/gui_support.h"
#include "panes/permissions_dialog.h"
#include "panes/remote_pane.h"
#include "widgets/drag_payload.h"
#include "widgets/drop_trees.h"
#include "widgets/file_list.h"
#include "widgets/roles.h"

using namespace zuvex;
using namespace zuvex::guitest;

namespace {

// Each call of the returned function builds a session on the same MemoryServer, because the shared
// pointer is captured by value. Folders and files made through one session therefore stay visible
// to the next one and to the test itself. The session is connected before it is handed out; if
// connect() throws, the caller gets the exception and no session.
SessionMaker memory_maker(std::shared_ptr<fakes::MemoryServer> server) {
    return [server](Site site, NetTuning tuning, LogFn log, TrustStore* trust) -> std::unique_ptr<RemoteSession> {
        auto session = std::make_unique<fakes::MemorySession>(std::move(site), std::move(tuning), std::move(log), trust, server);
        session->connect();
        return session;
    };
}

// The search goes by displayed text in model order, so the ".." row and the not-connected hint
// count as rows too. An absent name gives -1, which callers either check before clicking or
// compare directly to prove that an entry is gone.
int row_of(const FileList& list, const QString& name) {
    for (int r = 0; r < list.file_model().rowCount(); ++r) {
        if (list.file_model().index(r, 0).data().toString() == name) return r;
    }
    return -1;
}

QStringList shown(const FileList& list) {
    QStringList names;
    for (int r = 0; r < list.file_model().rowCount(); ++r) names << list.file_model().index(r, 0).data().toString();
    return names;
}

// Paths come from ROLE_DATA, since the visible text of a node need not be its full path. A null
// node gives an empty list, so a failed node_at() shows up as a comparison failure instead of a
// crash.
QStringList child_paths(QTreeWidgetItem* node) {
    QStringList paths;
    for (int i = 0; node != nullptr && i < node->childCount(); ++i) paths << node->child(i)->data(0, ROLE_DATA).toString();
    return paths;
}

// Breadth-first search from the first top-level item, which is the "/" node once a server is
// connected. It sees only nodes that already exist and triggers no listing, so a null result means
// that the pane has not created the node. An empty tree puts a null item in the queue, which the
// loop skips.
QTreeWidgetItem* node_at(QTreeWidget* tree, const QString& path) {
    QList<QTreeWidgetItem*> pending{tree->topLevelItem(0)};
    while (!pending.isEmpty()) {
        QTreeWidgetItem* node = pending.takeFirst();
        if (node == nullptr) continue;
        if (node->data(0, ROLE_DATA).toString() == path) return node;
        for (int i = 0; i < node->childCount(); ++i) pending << node->child(i);
    }
    return nullptr;
}

}  // namespace

// Qt Test runs init() before and cleanup() after each test function, and again for each data row,
// so every test starts with a new server, rig and unconnected pane. Tests that need a connection
// call connect_pane() first. Operations run asynchronously, so each test calls rig->settle()
// before it looks at the server, the list or the log.
class RemotePaneTest : public QObject {
    Q_OBJECT

    std::shared_ptr<fakes::MemoryServer> server;
    // The pane is built on this rig's browser and log, so the rig must outlive it. Members are
    // destroyed in reverse order of declaration, so keeping rig above pane preserves that order
    // even without cleanup().
    std::unique_ptr<BrowserRig> rig;
    std::unique_ptr<RemotePane> pane;

    FileList* list() { return pane->file_list(); }
    // The result is in viewport coordinates, which is what the mouse, menu and drop helpers
    // expect. There is no check for a missing name here: row -1 gives an invalid index and a point
    // on no row.
    QPoint row_center(const QString& name) {
        const int row = row_of(*list(), name);
        return list()->visualRect(list()->file_model().index(row, 0)).center();
    }
    // The QVERIFY macros return from the enclosing function without a value, which is why the
    // helpers that use them return void. Checking the row first makes a missing name fail with
    // that name as the message, not as a click on nothing.
    void click_row(const QString& name, Qt::KeyboardModifiers modifiers = {}) {
        QVERIFY2(row_of(*list(), name) >= 0, qPrintable(name));
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, modifiers, row_center(name));
    }
    void double_click_row(const QString& name) {
        QVERIFY2(row_of(*list(), name) >= 0, qPrintable(name));
        double_click(list()->viewport(), row_center(name));
    }
    // sendEvent() delivers the event synchronously, so the pane has handled it before open_menu()
    // looks. The event goes to the viewport because the position is relative to it. A null result
    // means that no menu came up, which the not-connected test relies on.
    QMenu* right_click(const QPoint& position) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, position, list()->viewport()->mapToGlobal(position));
        QApplication::sendEvent(list()->viewport(), &event);
        return open_menu();
    }
    void choose(const QString& entry, QPoint at = {}) {
        // Without a point the click lands 5 pixels above the bottom edge, below the few rows of
        // the fixture, so it targets the folder and not an entry. Entries that act on a selection
        // need the centre of a selected row instead. QPoint(0, 0) also counts as null and so
        // cannot be asked for.
        QMenu* menu = right_click(at.isNull() ? QPoint(5, list()->viewport()->height() - 5) : at);
        QVERIFY(menu != nullptr);
        QAction* action = action_named(menu, entry);
        QVERIFY2(action != nullptr, qPrintable(entry));
        // Triggering a disabled action does nothing, so without this check the test would fail
        // later, while waiting for a dialog that never opens.
        QVERIFY2(action->isEnabled(), qPrintable(entry));
        // Callers answer the resulting dialog only after choose() has returned, so an entry must
        // open its dialog without blocking inside trigger().
        action->trigger();
        menu->close();
    }
    // Types `text` into the input dialog on screen and confirms it.
    void answer_input(const QString& text) {
        auto* dialog = wait_for_window<QInputDialog>();
        QVERIFY(dialog != nullptr);
        auto* edit = dialog->findChild<QLineEdit*>();
        QVERIFY(edit != nullptr);
        // Typing replaces the selected text. Without this the new name would be mixed with the
        // preset one, for example when renaming, where the field starts with the current name.
        edit->selectAll();
        type_text(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }
    void answer_box(QMessageBox::StandardButton button) {
        auto* box = wait_for_window<QMessageBox>();
        QVERIFY(box != nullptr);
        box->button(button)->click();
    }
    // Connects and waits for the first listing as well. The success callback switches the pane to
    // connected with the home folder, which starts that listing, and settle() then waits for it.
    // The failure callback also sets `done`, so that a refused connection ends the wait at once;
    // the pane then stays unconnected and the checks of the calling test fail.
    void connect_pane() {
        bool done = false;
        rig->browser->connect_to(server->site(), [&](std::any home) {
            pane->set_connected(true, QString::fromStdString(std::any_cast<std::string>(home)));
            done = true;
        }, [&](std::exception_ptr) { done = true; });
        QTRY_VERIFY(done);
        QVERIFY(rig->settle());
    }

private Q_SLOTS:
    void init() {
        server = std::make_shared<fakes::MemoryServer>();
        server->put_file("/home/tuser/readme.txt", "abc");
        // Together with file2.bin this name tells natural order from plain text order, which would
        // put file10 first. Its 2048 bytes also bring the folder total just above 2 Ko.
        server->put_file("/home/tuser/file10.bin", std::string(2048, 'x'));
        server->put_file("/home/tuser/file2.bin", "12");
        server->put_file("/home/tuser/docs/a.txt", "a");
        server->put_file("/home/tuser/docs/sub/b.txt", "b");
        // The quote, accent, "#", space and "%" are characters that quoting or URL handling could
        // alter. Several tests use this folder to show that the name passes through unchanged.
        server->put_file("/home/tuser/Photos d'été #1 50%/p.jpg", "p");
        server->put_file("/a/b/c/deep.txt", "d");
        rig = std::make_unique<BrowserRig>(memory_maker(server));
        pane = std::make_unique<RemotePane>(*rig->browser, rig->log.fn());
        pane->resize(900, 700);
        pane->show();
        QVERIFY(QTest::qWaitForWindowExposed(pane.get()));
    }
    // A test that fails halfway can leave a dialog open, so windows are closed before the pane
    // goes. The pane must be reset before the rig whose browser it uses.
    void cleanup() {
        close_windows<QMessageBox>();
        close_windows<QDialog>();
        pane.reset();
        rig.reset();
    }

    void not_connected_shows_the_hint_and_ignores_everything() {
        QCOMPARE(pane->status_label()->objectName(), QStringLiteral("paneStatus"));
        QCOMPARE(pane->status_label()->text(), QStringLiteral("Non connecté à un serveur"));
        // The hint is itself a row of the list model. The check on its flags below matters for
        // that reason: with no item flags it cannot be selected, dragged or opened like an entry.
        QCOMPARE(shown(*list()), QStringList{"Non connecté à un serveur"});
        QCOMPARE(list()->file_model().flags(list()->file_model().index(0, 0)), Qt::NoItemFlags);
        QVERIFY(right_click(QPoint(5, 5)) == nullptr);
        QSignalSpy uploads(pane.get(), &RemotePane::upload_dropped);
        std::unique_ptr<QMimeData> mime(make_drag_mime("local", {"x"}, {}));
        drop_on(list()->viewport(), QPoint(5, 30), *mime);
        QCOMPARE(uploads.count(), 0);
        pane->navigate("/home");
        // navigate() without a connection must queue nothing at all, so the count of pending
        // operations is checked at once, without settling first.
        QCOMPARE(rig->browser->pending(), 0u);
    }

    // Between a connection and its first listing no folder is shown: a new folder or a drop then
    // would land in "/" (or, on a reconnection, in the previous server's folder).
    void until_the_first_listing_arrives_no_folder_is_a_target() {
        connect_pane();
        // The first round covers a fresh connection. The second starts with /home/tuser already
        // shown and calls set_connected() again, so it proves that the previous folder stops being
        // a target as soon as a new connection begins.
        for (int round = 0; round < 2; ++round) {
            // The listing comes back through the event loop, which has not run yet.
            pane->set_connected(true, QStringLiteral("/home/tuser"));
            QMenu* menu = right_click(QPoint(5, list()->viewport()->height() - 5));
            QVERIFY(menu != nullptr);
            QVERIFY(!action_named(menu, "Créer un dossier")->isEnabled());
            QVERIFY(!action_named(menu, "Créer un nouveau fichier vide")->isEnabled());
            menu->close();
            QSignalSpy uploads(pane.get(), &RemotePane::upload_dropped);
            std::unique_ptr<QMimeData> mime(make_drag_mime("local", {"up.txt"}, [](const QString& n) { return "/tmp/" + n; }));
            drop_on(list()->viewport(), QPoint(5, list()->viewport()->height() - 5), *mime);
            QCOMPARE(uploads.count(), 0);
            QVERIFY(rig->settle());
            QTRY_COMPARE(pane->cwd(), QStringLiteral("/home/tuser"));
        }
        // Once the listing is there, the same menu entry must work and use the shown folder. The
        // check that "/neuf" is absent rules out a path built from an empty current folder.
        choose("Créer un dossier");
        answer_input("neuf");
        QVERIFY(rig->settle());
        QVERIFY(server->is_dir("/home/tuser/neuf"));
        QVERIFY(!server->is_dir("/neuf"));
    }

    void connecting_lists_home_with_folders_first_in_natural_order() {
        connect_pane();
        QCOMPARE(pane->cwd(), QStringLiteral("/home/tuser"));
        QCOMPARE(shown(*list()), (QStringList{"..", "docs", "Photos d'été #1 50%", "file2.bin", "file10.bin", "readme.txt"}));
        QCOMPARE(pane->path_box()->currentText(), QStringLiteral("/home/tuser"));
        // The total counts the files directly in the folder: 3 + 2048 + 2 = 2053 bytes, which is
        // 2.005 Ko and shows as 2.0. The files inside docs and the photo folder are not added.
        QCOMPARE(pane->status_label()->text(), QStringLiteral("3 fichier(s) et 2 dossier(s). Taille totale : 2.0 Ko"));
        QVERIFY(rig->log.has("status: Lecture du dossier « /home/tuser »..."));
        QVERIFY(rig->log.has("status: Contenu du dossier « /home/tuser » affiché avec succès"));
        // Tree: root, the path down to the folder, and its folders as children.
        QTreeWidget* tree = pane->folder_tree();
        QCOMPARE(tree->topLevelItemCount(), 1);
        QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("/"));
        QTreeWidgetItem* home = node_at(tree, "/home/tuser");
        QVERIFY(home != nullptr);
        QCOMPARE(child_paths(home), (QStringList{"/home/tuser/docs", "/home/tuser/Photos d'été #1 50%"}));
        QCOMPARE(tree->currentItem(), home);
        QVERIFY(home->isExpanded());
    }

    void navigation_resolves_typed_paths() {
        connect_pane();
        pane->navigate("docs");
        QVERIFY(rig->settle());
        QCOMPARE(pane->cwd(), QStringLiteral("/home/tuser/docs"));
        // Resolved against /home/tuser/docs: three ".." lead to "/", and "a/b" is then appended.
        // An empty path, tried next, means the root and not the current folder.
        pane->navigate("../../../a/b");
        QVERIFY(rig->settle());
        QCOMPARE(pane->cwd(), QStringLiteral("/a/b"));
        pane->navigate("");
        QVERIFY(rig->settle());
        QCOMPARE(pane->cwd(), QStringLiteral("/"));
        QCOMPARE(shown(*list()).first(), QStringLiteral("a"));  // no ".." at the root
        // Typing in the path field and pressing Return goes there; the history has no duplicates.
        // Keys go to the combo, which hands them to its edit field (as with a real keyboard).
        pane->path_box()->lineEdit()->selectAll();
        QTest::keyClicks(pane->path_box(), "/home/tuser/docs");
        QTest::keyClick(pane->path_box(), Qt::Key_Return);
        QVERIFY(rig->settle());
        QCOMPARE(pane->cwd(), QStringLiteral("/home/tuser/docs"));
        QStringList history;
        for (int i = 0; i < pane->path_box()->count(); ++i) history << pane->path_box()->itemText(i);
        // Newest first. The folders were visited in the order /home/tuser, docs, /a/b, "/" and
        // docs again; the second visit to docs adds no entry and leaves the old one where it was.
        QCOMPARE(history, (QStringList{"/", "/a/b", "/home/tuser/docs", "/home/tuser"}));
        // The two listings are the navigate("docs") at the start and the Return just pressed. A
        // third would mean that the combo and its edit field had both reacted to the same key.
        QVERIFY2(rig->log.count("Lecture du dossier « /home/tuser/docs »") == 2, rig->log.dump().c_str());  // one listing per Return
    }

    void visiting_a_deep_folder_creates_its_tree_nodes() {
        connect_pane();
        pane->navigate("/a/b/c");
        QVERIFY(rig->settle());
        QTreeWidget* tree = pane->folder_tree();
        QVERIFY(node_at(tree, "/a") != nullptr);
        QVERIFY(node_at(tree, "/a/b") != nullptr);
        // The pane went straight to /a/b/c without listing /a or /a/b, so the nodes on the way had
        // to be created from the path alone, and the last one made current.
        QCOMPARE(tree->currentItem(), node_at(tree, "/a/b/c"));
        // Clicking a node lists its folder.
        QTreeWidgetItem* a = node_at(tree, "/a");
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(a).center());
        QVERIFY(rig->settle());
        QCOMPARE(pane->cwd(), QStringLiteral("/a"));
    }

    void parent_row_and_keys_move_up() {
        connect_pane();
        pane->navigate("/a/b");
        QVERIFY(rig->settle());
        double_click_row("..");
        QVERIFY(rig->settle());
        QCOMPARE(pane->cwd(), QStringLiteral("/a"));
        list()->setFocus();
        QTest::keyClick(list(), Qt::Key_Backspace);
        QVERIFY(rig->settle());
        QCOMPARE(pane->cwd(), QStringLiteral("/"));
        // Enter on a folder row opens it.
        click_row("home");
        QTest::keyClick(list(), Qt::Key_Return);
        QVERIFY(rig->settle());
        QCOMPARE(pane->cwd(), QStringLiteral("/home"));
        QTest::keyClick(list(), Qt::Key_Up, Qt::AltModifier);
        QVERIFY(rig->settle());
        QCOMPARE(pane->cwd(), QStringLiteral("/"));
    }

    void status_line_counts_the_selection() {
        connect_pane();
        const QString whole = QStringLiteral("3 fichier(s) et 2 dossier(s). Taille totale : 2.0 Ko");
        click_row("..");
        QCOMPARE(pane->status_label()->text(), whole);  // ".." alone is no selection of entries
        click_row("readme.txt");
        QCOMPARE(pane->status_label()->text(), QStringLiteral("Sélection : 1 fichier(s) et 0 dossier(s). Taille totale : 3 o"));
        // Adding the folder raises the folder count but leaves the size at 3 bytes: folder
        // contents are not measured.
        click_row("docs", Qt::ControlModifier);
        QCOMPARE(pane->status_label()->text(), QStringLiteral("Sélection : 1 fichier(s) et 1 dossier(s). Taille totale : 3 o"));
    }

    void double_clicking_a_file_asks_for_its_download() {
        connect_pane();
        QSignalSpy spy(pane.get(), &RemotePane::download_requested);
        double_click_row("readme.txt");
        QCOMPARE(spy.count(), 1);
        // value<>() gives an empty list when the argument holds another type, so the size is
        // checked before the first entry is read.
        const auto entries = spy[0][0].value<RemoteEntries>();
        QCOMPARE(entries.size(), std::size_t{1});
        QCOMPARE(entries[0].name, std::string("readme.txt"));
        QCOMPARE(entries[0].size, 3);
        QCOMPARE(spy[0][1].toString(), QString());
        // The third argument separates the two kinds of request: true for a double click, false
        // for the menu entry that only adds to the queue, as checked in the context menu test.
        QCOMPARE(spy[0][2].toBool(), true);
    }

    void context_menu_entries_follow_the_selection() {
        connect_pane();
        // The order is part of the check, and "-" marks a separator in what menu_texts() returns.
        const QStringList all = {"Télécharger", "Ajouter les fichiers à la file d'attente", "-", "Créer un dossier",
                                 "Créer un nouveau fichier vide", "Actualiser", "-", "Supprimer", "Renommer",
                                 "Copier les URL dans le presse-papier", "Droits d'accès au fichier..."};
        QMenu* menu = right_click(QPoint(5, list()->viewport()->height() - 5));
        QVERIFY(menu != nullptr);
        QCOMPARE(menu_texts(menu), all);
        for (const char* needs_entries : {"Télécharger", "Supprimer", "Renommer", "Droits d'accès au fichier..."}) {
            QVERIFY2(!action_named(menu, needs_entries)->isEnabled(), needs_entries);
        }
        QVERIFY(action_named(menu, "Créer un dossier")->isEnabled());
        menu->close();
        click_row("readme.txt");
        click_row("docs", Qt::ControlModifier);
        // The right click lands on a row that is already selected, and it must keep the whole
        // selection: the checks below still expect both entries.
        menu = right_click(row_center("docs"));
        QVERIFY(action_named(menu, "Télécharger")->isEnabled());
        QVERIFY(!action_named(menu, "Renommer")->isEnabled());  // two entries
        QSignalSpy spy(pane.get(), &RemotePane::download_requested);
        action_named(menu, "Ajouter les fichiers à la file d'attente")->trigger();
        menu->close();
        QCOMPARE(spy.count(), 1);
        const auto entries = spy[0][0].value<RemoteEntries>();
        QCOMPARE(entries.size(), std::size_t{2});
        // In the list docs stands above readme.txt, so this order can only come from the order of
        // the clicks.
        QCOMPARE(entries[0].name, std::string("readme.txt"));  // selection order
        QCOMPARE(entries[1].name, std::string("docs"));
        QCOMPARE(spy[0][2].toBool(), false);
    }

    void creating_a_folder_and_an_empty_file() {
        connect_pane();
        choose("Créer un dossier");
        answer_input("Nouveau dossier été");
        QVERIFY(rig->settle());
        QVERIFY(server->is_dir("/home/tuser/Nouveau dossier été"));
        QVERIFY(row_of(*list(), "Nouveau dossier été") >= 0);  // listed again
        QVERIFY(rig->log.has("status: Création du dossier Nouveau dossier été"));
        choose("Créer un nouveau fichier vide");
        answer_input("vide #1.txt");
        QVERIFY(rig->settle());
        // Comparing with an optional that holds "" tells an existing empty file from a missing
        // one, which would be an empty optional.
        QCOMPARE(server->file("/home/tuser/vide #1.txt"), std::optional<std::string>(""));
    }

    void a_failed_operation_warns_and_lists_again() {
        connect_pane();
        choose("Créer un dossier");
        answer_input("docs");  // exists already
        QVERIFY(rig->settle());
        auto* box = wait_for_window<QMessageBox>();
        QVERIFY(box != nullptr);
        QCOMPARE(box->windowTitle(), QStringLiteral("ZuvexFTP"));
        QVERIFY2(box->text().startsWith("Création du dossier docs\n\n"), qPrintable(box->text()));
        QVERIFY(rig->log.has("error: Création du dossier docs : échec - "));
        // One listing comes from connecting and one from after the failure: the pane reads the
        // folder again even when the operation did not succeed.
        QCOMPARE(rig->log.count("Lecture du dossier « /home/tuser »"), 2);
        box->close();
    }

    void deleting_asks_first_and_removes_folders_recursively() {
        connect_pane();
        click_row("docs");
        click_row("readme.txt", Qt::ControlModifier);
        choose("Supprimer", row_center("docs"));
        auto* box = wait_for_window<QMessageBox>();
        QVERIFY(box != nullptr);
        QCOMPARE(box->windowTitle(), QStringLiteral("Confirmation"));
        QCOMPARE(box->text(), QStringLiteral("Supprimer définitivement 2 élément(s) du serveur ?"));
        box->button(QMessageBox::No)->click();
        QVERIFY(rig->settle());
        QVERIFY(server->is_dir("/home/tuser/docs"));  // "No" changes nothing
        // The first box must be gone before the Delete key opens the second. Otherwise
        // answer_box() could find the old one.
        QTRY_VERIFY(wait_for_window<QMessageBox>(0) == nullptr);
        // The window manager gives the focus back to the window once the box is gone.
        pane->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(pane.get()));
        list()->setFocus();
        // Answering "No" must also keep the selection, since the Delete key below acts on the same
        // two entries.
        QCOMPARE(list()->selected_names().size(), 2);
        QTest::keyClick(list(), Qt::Key_Delete);
        answer_box(QMessageBox::Yes);
        QVERIFY(rig->settle());
        QVERIFY(!server->is_dir("/home/tuser/docs"));
        QVERIFY(!server->file("/home/tuser/docs/sub/b.txt"));
        QVERIFY(!server->file("/home/tuser/readme.txt"));
        QVERIFY(server->file("/home/tuser/file2.bin"));
        QVERIFY(rig->log.has("status: Suppression de 2 élément(s)"));
        QCOMPARE(row_of(*list(), "docs"), -1);
    }

    void renaming_with_f2() {
        connect_pane();
        click_row("readme.txt");
        QTest::keyClick(list(), Qt::Key_F2);
        auto* dialog = wait_for_window<QInputDialog>();
        QVERIFY(dialog != nullptr);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Renommer"));
        QCOMPARE(dialog->labelText(), QStringLiteral("Nouveau nom :"));
        QCOMPARE(dialog->textValue(), QStringLiteral("readme.txt"));
        answer_input("lisez « moi ».txt");
        QVERIFY(rig->settle());
        QVERIFY(server->file("/home/tuser/lisez « moi ».txt"));
        QVERIFY(!server->file("/home/tuser/readme.txt"));
        QVERIFY(rig->log.has("status: Renommage readme.txt -> lisez « moi ».txt"));
    }

    void copying_urls_never_shows_the_password() {
        connect_pane();
        click_row("Photos d'été #1 50%");
        click_row("readme.txt", Qt::ControlModifier);
        choose("Copier les URL dans le presse-papier", row_center("readme.txt"));
        // The user name is part of each URL but the password is not. Names are copied as they are,
        // with no percent encoding, one URL per line.
        QCOMPARE(QApplication::clipboard()->text(),
                 QStringLiteral("ftp://tuser@127.0.0.1:2100/home/tuser/Photos d'été #1 50%\nftp://tuser@127.0.0.1:2100/home/tuser/readme.txt"));
    }

    void permissions_dialog_edits_the_mode() {
        connect_pane();
        click_row("readme.txt");
        choose("Droits d'accès au fichier...", row_center("readme.txt"));
        auto* dialog = wait_for_window<PermissionsDialog>();
        QVERIFY(dialog != nullptr);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Modifier les droits d'accès"));
        QCOMPARE(dialog->numeric_field()->text(), QStringLiteral("644"));
        // Box numbers are bit positions in the mode: box 8 is 0400 (owner read) and box 6 is 0100
        // (owner execute). For 644 the first is set and the second is not, and ticking box 6 gives
        // 644 + 100 = 744 in octal.
        QVERIFY(dialog->box(8)->isChecked());
        QVERIFY(!dialog->box(6)->isChecked());
        QTest::mouseClick(dialog->box(6), Qt::LeftButton);  // owner execute
        QCOMPARE(dialog->numeric_field()->text(), QStringLiteral("744"));
        QLineEdit* field = dialog->numeric_field();
        field->selectAll();
        QTest::keyClicks(field, "0750");
        QVERIFY(dialog->box(3)->isChecked());   // group execute
        QVERIFY(!dialog->box(2)->isChecked());  // others read
        QCOMPARE(field->text(), QStringLiteral("0750"));  // boxes set by the field do not rewrite it
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        QVERIFY(rig->settle());
        QVERIFY(rig->log.has("status: Modification des droits (750)"));
        // The text comes from the pane's own entry, so it also proves that the folder was listed
        // again after the change. Octal 750 reads as rwx, r-x and ---, after the "-" of a plain
        // file.
        QCOMPARE(pane->entry("readme.txt")->perms, std::string("-rwxr-x---"));
    }

    void permissions_texts_give_the_first_mode_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("mode");
        QTest::newRow("ls text") << "drwxr-x---" << 0750;
        // This text has eight characters, too few for the nine letters of a mode, and is not a
        // number either, so the default 0644 applies.
        QTest::newRow("MLSD perm facts") << "elradfmw" << 0644;
        QTest::newRow("digits with a leading zero") << "0755" << 0755;
        // Only the lowest nine bits are kept: 04755 & 0777 = 0755.
        QTest::newRow("special bits of digits are masked") << "4755" << 0755;
        QTest::newRow("not octal") << "789" << 0644;
        QTest::newRow("setuid letter counts as set") << "-rwsr-xr-T" << 0755;
        // The last nine characters of "-rw-r--r--+" are "w-r--r--+": each one other than "-" counts.
        QTest::newRow("a marker after the mode shifts the window") << "-rw-r--r--+" << 0511;
        QTest::newRow("empty") << "" << 0644;
    }
    void permissions_texts_give_the_first_mode() {
        QFETCH(QString, text);
        QFETCH(int, mode);
        QCOMPARE(mode_from_permissions(text), mode);
        // The dialog is built from the same text without being shown, to check that its boxes and
        // field give back the mode that the function computed.
        PermissionsDialog dialog("x", text);
        QCOMPARE(dialog.value(), mode);
    }

    void drops_move_on_the_server_and_ask_for_uploads() {
        connect_pane();
        QSignalSpy uploads(pane.get(), &RemotePane::upload_dropped);
        std::unique_ptr<QMimeData> local(make_drag_mime("local", {"up.txt"}, [](const QString& n) { return "/tmp/" + n; }));
        drop_on(list()->viewport(), QPoint(5, list()->viewport()->height() - 5), *local);
        QCOMPARE(uploads.count(), 1);
        QCOMPARE(uploads[0][0].toStringList(), QStringList{"up.txt"});
        QCOMPARE(uploads[0][1].toString(), QStringLiteral("/home/tuser"));
        drop_on(list()->viewport(), row_center("docs"), *local);
        QCOMPARE(uploads[1][1].toString(), QStringLiteral("/home/tuser/docs"));
        // Rows of this list onto one of its folder rows: moved on the server, one operation each.
        std::unique_ptr<QMimeData> rows(make_drag_mime("remote", {"readme.txt", "file2.bin", "docs", "../escape"}, {}));
        drop_on(list()->viewport(), row_center("docs"), *rows);
        QVERIFY(rig->settle());
        QVERIFY(server->file("/home/tuser/docs/readme.txt"));
        QVERIFY(server->file("/home/tuser/docs/file2.bin"));
        QVERIFY(server->is_dir("/home/tuser/docs/sub"));  // "docs" itself never moves into itself
        QVERIFY(rig->log.has("status: Déplacement de readme.txt vers /home/tuser/docs"));
        QCOMPARE(rig->log.count("Déplacement de"), 2);
        // Onto the tree: the node of the current folder does nothing, another node moves.
        QTreeWidget* tree = pane->folder_tree();
        std::unique_ptr<QMimeData> one(make_drag_mime("remote", {"file10.bin"}, {}));
        // file10.bin already lies in /home/tuser, so a drop on that node must leave it in place.
        // The same payload is then dropped on another node, where it does move.
        drop_on(tree->viewport(), tree->visualItemRect(node_at(tree, "/home/tuser")).center(), *one);
        QVERIFY(rig->settle());
        QVERIFY(server->file("/home/tuser/file10.bin"));
        drop_on(tree->viewport(), tree->visualItemRect(node_at(tree, "/home/tuser/Photos d'été #1 50%")).center(), *one);
        QVERIFY(rig->settle());
        QVERIFY(server->file("/home/tuser/Photos d'été #1 50%/file10.bin"));
    }

    void losing_the_server_falls_back_to_not_connected() {
        connect_pane();
        // This must come before the refresh. The broken session makes the pane's browser try to
        // reconnect, and the refusal makes that attempt fail, so the pane ends up not connected.
        server->set_refuse_connections(true);
        // The flag is set in an operation passed to the browser, because the session belongs to
        // its worker and must not be touched from the test's thread.
        rig->browser->run([](RemoteSession& session) -> std::any {
            session.broken = true;
            return {};
        });
        pane->refresh();
        QVERIFY(rig->settle());
        QVERIFY(rig->log.has("error: Connexion perdue ("));
        QVERIFY(rig->log.has("error: Impossible de lire le dossier « /home/tuser » : "));
        QVERIFY(!pane->connected());
        QVERIFY2(pane->status_label()->text().startsWith("Erreur : "), qPrintable(pane->status_label()->text()));
        QCOMPARE(shown(*list()), QStringList{"Non connecté à un serveur"});
        // A null pointer means that no override cursor is left, so a busy cursor set for the
        // listing must be restored on the failure path too.
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    void a_failed_listing_keeps_the_folder_shown() {
        connect_pane();
        pane->navigate("/nowhere");
        QVERIFY(rig->settle());
        // Unlike a lost server, a missing folder is an ordinary error answer: the connection
        // remains, and the old folder and its rows stay usable while the status line shows the
        // error.
        QVERIFY(pane->connected());
        QCOMPARE(pane->cwd(), QStringLiteral("/home/tuser"));
        QVERIFY(row_of(*list(), "readme.txt") >= 0);
        QVERIFY2(pane->status_label()->text().startsWith("Erreur : "), qPrintable(pane->status_label()->text()));
        QVERIFY(!rig->log.has("Connexion perdue"));
    }

    void hostile_names_never_reach_the_list() {
        std::vector<RemoteEntry> entries(5);
        entries[0].name = "ok.txt";
        entries[1].name = "../../etc/passwd";
        entries[2].name = "a/b";
        entries[3].name = "bad\r\nname";
        entries[4].name = "ok.txt";  // a later duplicate wins
        entries[4].size = 7;
        LogLines log;
        // The listing is built directly, without pane or server. Of the five entries three are
        // refused, one log line each, and the two named ok.txt become a single entry with the
        // later size, 7.
        const auto listing = build_remote_listing("/x", entries, {}, log.fn());
        QCOMPARE(listing->entries.size(), std::size_t{1});
        QCOMPARE(listing->find("ok.txt")->size, 7);
        QCOMPARE(listing->rows.size(), std::size_t{2});  // ".." and ok.txt
        QCOMPARE(log.count("error: Entrée ignorée (nom dangereux)"), 3);
    }
};

// Creates the QApplication and runs the private slots as tests. The generated moc code is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(RemotePaneTest)
#include "remote_pane_test.moc"
