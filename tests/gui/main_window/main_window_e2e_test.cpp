// The window end to end against real servers, driven through its widgets: the quick-connect bar,
// the panes' context menus, drags between the panes (their own payload) and from the desktop
// (text/uri-list), the queue's menus and the file-exists dialog. A folder tree goes up and comes
// back down, every file compared by SHA-256; the password is found neither in the log nor in the
// configuration folder; a heartbeat timer measures how late the GUI thread answers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QUrl>

#include "bridges/overwrite_bridge.h"
#include "config/config_store.h"
#include "dialogs/file_exists_dialog.h"
#include "dialogs/settings_dialog.h"
#include "engine/zuvex_engine.h"
#include "gui/dialogs/gui_support.h"
#include "gui/support/gui_support.h"
#include "main_window/main_window.h"
#include "main_window/quick_connect_bar.h"
#include "panes/local_pane.h"
#include "panes/remote_pane.h"
#include "queue/queue_manager.h"
#include "queue_view/queue_view.h"
#include "support/run_folder.h"
#include "unit/config/test_support.h"
#include "util/digest.h"
#include "widgets/file_list.h"
#include "widgets/file_list_model.h"
#include "support/remote_tree.h"

namespace zuvex {
namespace {

namespace fs = std::filesystem;
using namespace gui_testing;
using guitest::action_named;
using guitest::drop_on;
using guitest::open_menu;
using guitest::wait_for_window;
using testing_support::ScratchFolder;

// The account of testservers/common/setup-accounts whose password nothing else contains.
constexpr const char* USER = "te2e";
constexpr const char* PASSWORD = "Zvx-e2e#7%q!Mdp";
constexpr std::int64_t MiB = 1 << 20;

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(fs::file_size(file)), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void write_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Relative path -> SHA-256 of every file below `root`.
std::map<std::string, std::string> digests(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const Sha256Digest digest = sha256(read_all(entry.path()));
        out[fs::relative(entry.path(), root).string()] = std::string(digest.begin(), digest.end());
    }
    return out;
}

// A big file written in a moment: sparse, with a distinct 4 KiB block every 8 MiB, so that a range
// moved to the wrong place or lost shows in the digest.
void make_big_file(const fs::path& file, std::int64_t size) {
    fs::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    std::string block(4096, '\0');
    for (std::int64_t offset = 0; offset < size; offset += 8 * MiB) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((offset / MiB) * 31 + i * 7);
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), offset), static_cast<ssize_t>(block.size()));
    }
    ::close(fd);
}

// Nested and empty folders, `files` small files with awkward names (blanks, accents, quotes, #,
// %, a name near the 255-byte limit, an empty file) and one big file the engine segments.
void make_tree(const fs::path& root, int files, std::int64_t big_size) {
    std::mt19937 random(7);
    const std::string names[] = {"espace dedans.txt", " blanc devant", "accentué é à ü.bin", "quote'\"s.txt",
                                 "dièse#pourcent%.dat", "crochets[1]@<>.txt", "plus+et&.log", "tilde~.cfg",
                                 std::string(200, 'l') + " très long.txt"};
    const char* folders[] = {"", "a", "a/b", "a/b/c d", "é t#é", "z"};
    for (int n = 0; n < files; ++n) {
        std::string bytes(n == 0 ? 0 : static_cast<std::size_t>(random() % 3000), '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        write_file(root / folders[n % std::size(folders)] / (std::to_string(n) + " " + names[n % std::size(names)]),
                   bytes);
    }
    fs::create_directories(root / "vide" / "encore vide");
    make_big_file(root / "a" / "gros.bin", big_size);
}

bool lists(FileList* list, const QString& name) {
    for (int row = 0; row < list->file_model().rowCount(); ++row)
        if (list->file_model().index(row, 0).data().toString() == name) return true;
    return false;
}

// The rows of `names`, selected as a user does: a click, then Ctrl+clicks.
void select_rows(FileList* list, const QStringList& names) {
    bool first = true;
    for (const QString& name : names) {
        bool found = false;
        for (int row = 0; row < list->file_model().rowCount() && !found; ++row) {
            const QModelIndex index = list->file_model().index(row, 0);
            if (index.data().toString() != name) continue;
            found = true;
            list->scrollTo(index);
            QTest::mouseClick(list->viewport(), Qt::LeftButton, first ? Qt::NoModifier : Qt::ControlModifier,
                              list->visualRect(index).center());
            first = false;
        }
        EXPECT_TRUE(found) << "no row " << name.toStdString();
    }
    EXPECT_EQ(list->selected_names().size(), names.size());
}

void double_click_row(FileList* list, const QString& name) {
    for (int row = 0; row < list->file_model().rowCount(); ++row) {
        const QModelIndex index = list->file_model().index(row, 0);
        if (index.data().toString() != name) continue;
        list->scrollTo(index);
        guitest::double_click(list->viewport(), list->visualRect(index).center());
        return;
    }
    ADD_FAILURE() << "no row " << name.toStdString();
}

// The empty space below the rows: a drop there goes to the pane's own folder.
QPoint empty_space(QTreeView* list) { return {5, list->viewport()->height() - 5}; }

// Right-click in `list` at `position`, then the menu entry `entry`.
void context_action(QTreeView* list, QPoint position, const QString& entry) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, position, list->viewport()->mapToGlobal(position));
    QApplication::sendEvent(list->viewport(), &event);
    QMenu* menu = open_menu();
    ASSERT_NE(menu, nullptr) << "no menu for " << entry.toStdString();
    QAction* action = action_named(menu, entry);
    ASSERT_TRUE(action != nullptr && action->isEnabled()) << entry.toStdString();
    action->trigger();
    menu->close();
}

// The selected rows' context menu entry.
void context_action_on_selection(FileList* list, const QString& entry) {
    const QModelIndexList selected = list->selectionModel()->selectedRows();
    ASSERT_FALSE(selected.isEmpty());
    context_action(list, list->visualRect(selected.front()).center(), entry);
}

void answer_text(const QString& text) {
    auto* dialog = wait_for_window<QInputDialog>();
    ASSERT_NE(dialog, nullptr);
    auto* edit = dialog->findChild<QLineEdit*>();
    edit->selectAll();
    type_text(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
}

// How late the GUI thread runs a 20 ms timer, at worst; paused while the test itself works on
// the GUI thread (hashing, setting up files), which a user's session never does.
class Heartbeat {
public:
    Heartbeat() {
        _timer.setInterval(INTERVAL_MS);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = _clock.elapsed();
            if (_last >= 0) {
                _worst = std::max(_worst, now - _last - INTERVAL_MS);
                _phases.back().second = std::max(_phases.back().second, now - _last - INTERVAL_MS);
            }
            _last = now;
        });
        _clock.start();
        _timer.start();
    }
    template <class F>
    void paused(F&& work) {
        _timer.stop();
        work();
        _last = -1;
        _timer.start();
    }
    qint64 worst_ms() const { return _worst; }
    // Later lateness counts towards `name` too.
    void phase(const char* name) { _phases.emplace_back(name, 0); }
    std::string report() const {
        std::string text;
        for (const auto& [name, worst] : _phases) text += " " + name + " " + std::to_string(worst) + " ms;";
        return text;
    }

private:
    static constexpr int INTERVAL_MS = 20;
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = -1;
    qint64 _worst = 0;
    std::vector<std::pair<std::string, qint64>> _phases{{"connect", 0}};
};

struct Server {
    const char* name;
    const char* protocol_label;
    int port;
    const char* writable;  // the account's folder; empty for the session's home
    bool through_socks5;
};

class WindowEndToEnd : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        heartbeat = std::make_unique<Heartbeat>();
        window = std::make_unique<MainWindow>(scratch.path() / "config");
        window->resize(1280, 800);
        window->show();
        if (GetParam().through_socks5) set_proxy_in_settings_dialog();
        if (HasFatalFailure()) return;
        QuickConnectBar* bar = window->quick_connect_bar();
        type_text(bar->host_field(), QStringLiteral("127.0.0.1"));
        type_text(bar->user_field(), QString::fromUtf8(USER));
        type_text(bar->password_field(), QString::fromUtf8(PASSWORD));
        type_number(bar->port_box(), QString::number(GetParam().port));
        choose(bar->protocol_box(), QString::fromUtf8(GetParam().protocol_label));
        click(bar->connect_button());
        ASSERT_TRUE(window->current_site());
        // Connected, and the start folder listed.
        ASSERT_TRUE(wait_until([&] { return remote()->connected() && !remote()->cwd().isEmpty(); },
                               std::chrono::seconds(30)))
            << window->message_log()->toPlainText().toStdString();
        if (*GetParam().writable) {
            remote()->navigate(QString::fromUtf8(GetParam().writable));
            ASSERT_TRUE(wait_until([&] { return remote()->cwd() == QString::fromUtf8(GetParam().writable); },
                                   std::chrono::seconds(30)));
        }
        // A folder of this run, made and opened through the remote pane.
        std::random_device seed;
        const QString folder = QStringLiteral("zuvex-e2e-%1").arg(seed());
        open_new_remote_folder(folder);
        remote_root = remote()->cwd().toStdString();
        window->tick();
        EXPECT_EQ(window->connection_label()->text(), QStringLiteral("🔒 Connexion chiffrée - 127.0.0.1"));
        EXPECT_TRUE(window->action(QStringLiteral("disconnectAction"))->isEnabled());
    }

    // Dante with user name and password, typed into the settings dialog opened from the menu.
    void set_proxy_in_settings_dialog() {
        QMenuBar* menus = window->menuBar();
        QAction* edit = nullptr;
        for (QAction* entry : menus->actions())
            if (entry->text().remove(QLatin1Char('&')) == QStringLiteral("Édition")) edit = entry;
        ASSERT_NE(edit, nullptr);
        QTest::mouseClick(menus, Qt::LeftButton, {}, menus->actionGeometry(edit).center());
        QMenu* menu = nullptr;
        ASSERT_TRUE(wait_until([&] { return (menu = open_menu()) != nullptr; }));
        QAction* entry = action_named(menu, QStringLiteral("Paramètres..."));
        ASSERT_NE(entry, nullptr);
        entry->trigger();
        menu->close();
        auto* dialog = wait_for_window<SettingsDialog>();
        ASSERT_NE(dialog, nullptr);
        auto* tabs = dialog->findChild<QTabBar*>();
        ASSERT_NE(tabs, nullptr);
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(2).center());
        ASSERT_EQ(tabs->currentIndex(), 2);
        choose(child<QComboBox>(dialog, "proxy_type"), QStringLiteral("SOCKS5 (tunnel SSH, Tor, proxy SOCKS5)"));
        retype(child<QLineEdit>(dialog, "proxy_host"), QStringLiteral("127.0.0.1"));
        type_number(child<QSpinBox>(dialog, "proxy_port"), QStringLiteral("1081"));
        retype(child<QLineEdit>(dialog, "proxy_user"), QStringLiteral("tuser"));
        retype(child<QLineEdit>(dialog, "proxy_password"), QStringLiteral("tpass"));
        click(button_with_text<QPushButton>(dialog, QStringLiteral("OK")));
        ASSERT_TRUE(wait_until([&] { return !dialog->isVisible(); }));
        const auto settings = window->store().settings();
        EXPECT_EQ(settings->proxy_type, "socks5");
        EXPECT_EQ(settings->proxy_port, 1081);
    }

    // A local file double-clicked goes to the remote pane's folder, which lists it once the
    // queue has told the window.
    void double_click_uploads(const fs::path& folder, const QString& name) {
        open_local(folder);
        wait_for_local_rows({name});
        const std::size_t before = window->queue().finished_items().size();
        double_click_row(local()->file_list(), name);
        ASSERT_TRUE(wait_for_transfers(before, 1));
        EXPECT_EQ(window->queue().finished_items().back()->state(), TransferState::done);
        wait_for_remote_rows({name});
    }

    // An upload into a remote folder that vanished meanwhile fails at once, not after minutes of
    // retries, and says so in French (vsftpd's "553 Could not create file." names no cause).
    void upload_into_vanished_folder() {
        heartbeat->phase("vanished folder");
        open_new_remote_folder(QStringLiteral("disparaît"));
        const std::string vanished = remote()->cwd().toStdString();
        heartbeat->paused([&] {
            auto session = window->engine().new_session(*window->current_site());
            session->rmdir(vanished);
            session->close();
        });
        const std::size_t before_missing = window->queue().finished_items().size();
        drop_from_desktop({scratch.path() / "bureau" / "de dehors" / "un.txt"}, remote()->file_list());
        ASSERT_TRUE(wait_for_transfers(before_missing, 1, std::chrono::seconds(20)));
        const ItemPtr missing = window->queue().finished_items().back();
        EXPECT_EQ(missing->state(), TransferState::failed);
        if (std::string(GetParam().protocol_label) != "FTPS explicite") {
            EXPECT_TRUE(missing->snapshot()->error.starts_with("Envoi impossible : le dossier distant " + vanished +
                                                               " n'existe pas"))
                << missing->snapshot()->error;
        }
    }

    void TearDown() override {
        if (!window) return;
        remove_remote_root();
        window->close();
        window.reset();
        std::printf("[ heartbeat ] %s: worst lateness of the GUI thread %lld ms (by phase:%s)\n", GetParam().name,
                    static_cast<long long>(heartbeat->worst_ms()), heartbeat->report().c_str());
        // Only a frozen window fails here; the goal (under 50 ms) is reported above. A sanitizer build
        // sharing two cores with builds and other tests once reached 2.08 s without any blocking call.
        EXPECT_LT(heartbeat->worst_ms(), 3000);
    }

    RemotePane* remote() const { return window->remote_pane(); }
    LocalPane* local() const { return window->local_pane(); }

    void open_new_remote_folder(const QString& name) {
        const QString parent = remote()->cwd();
        context_action(remote()->file_list(), empty_space(remote()->file_list()), QStringLiteral("Créer un dossier"));
        answer_text(name);
        ASSERT_TRUE(wait_until([&] { return lists(remote()->file_list(), name); }, std::chrono::seconds(30)))
            << window->message_log()->toPlainText().right(2000).toStdString();
        double_click_row(remote()->file_list(), name);
        ASSERT_TRUE(wait_until([&] { return remote()->cwd() != parent && remote()->cwd().endsWith(name); },
                               std::chrono::seconds(30)));
    }

    // The local pane opens `folder` as typed into its path field.
    void open_local(const fs::path& folder) {
        QComboBox* path = local()->path_box();
        retype(path->lineEdit(), QString::fromStdString(folder.string()));
        QTest::keyClick(path->lineEdit(), Qt::Key_Return);
        ASSERT_TRUE(wait_until([&] { return local()->cwd() == QString::fromStdString(folder.string()); }));
    }

    void wait_for_local_rows(const QStringList& names) {
        ASSERT_TRUE(wait_until(
            [&] {
                return std::all_of(names.begin(), names.end(), [&](const QString& n) { return lists(local()->file_list(), n); });
            },
            std::chrono::seconds(10)));
    }
    void wait_for_remote_rows(const QStringList& names) {
        ASSERT_TRUE(wait_until(
            [&] {
                return std::all_of(names.begin(), names.end(), [&](const QString& n) { return lists(remote()->file_list(), n); });
            },
            std::chrono::seconds(30)))
            << remote()->cwd().toStdString() << "\n" << window->message_log()->toPlainText().right(4000).toStdString();
    }

    // A drag of `names` from one pane's list dropped on the empty space of the other's.
    void drag(FileList* from, const QStringList& names, FileList* to) {
        select_rows(from, names);
        std::unique_ptr<QMimeData> mime(from->drag_mime());
        ASSERT_TRUE(mime);
        ASSERT_TRUE(drop_on(to->viewport(), empty_space(to), *mime).dropped);
    }

    // Local paths dropped from the desktop's file manager.
    void drop_from_desktop(const std::vector<fs::path>& paths, FileList* to) {
        QMimeData mime;
        QList<QUrl> urls;
        for (const fs::path& path : paths) urls << QUrl::fromLocalFile(QString::fromStdString(path.string()));
        mime.setUrls(urls);
        ASSERT_TRUE(mime.hasFormat(QStringLiteral("text/uri-list")));
        ASSERT_TRUE(drop_on(to->viewport(), empty_space(to), mime).dropped);
    }

    void remove_remote_root() {
        if (!window->current_site() || remote_root.empty()) return;
        heartbeat->paused([&] {
            try {
                auto session = window->engine().new_session(*window->current_site());
                testing_support::remove_remote_tree(*session, remote_root);
                session->close();
            } catch (const std::exception&) {
            }
        });
    }

    // Every item added has ended: none pending, `count` more finished than `finished_before`.
    bool wait_for_transfers(std::size_t finished_before, std::size_t count,
                            std::chrono::milliseconds limit = std::chrono::minutes(3)) {
        const bool ended = wait_until(
            [&] {
                return window->queue().pending().empty() &&
                       window->queue().finished_items().size() >= finished_before + count;
            },
            limit);
        if (!ended) {
            ADD_FAILURE() << "finished " << window->queue().finished_items().size() << " of " << finished_before + count;
            for (const ItemPtr& item : window->queue().pending())
                ADD_FAILURE() << "still pending: " << item->name() << " " << static_cast<int>(item->state()) << " "
                              << item->snapshot()->done << "/" << item->snapshot()->size;
            ADD_FAILURE() << window->message_log()->toPlainText().right(3000).toStdString();
        }
        return ended;
    }

    std::size_t failed_count() {
        std::size_t failed = 0;
        for (const ItemPtr& item : window->queue().finished_items()) {
            if (item->state() != TransferState::done) {
                ++failed;
                ADD_FAILURE() << item->name() << ": " << item->snapshot()->error;
            }
        }
        return failed;
    }

    std::map<std::string, std::string> digests_of(const fs::path& root) {
        std::map<std::string, std::string> out;
        heartbeat->paused([&] { out = digests(root); });
        return out;
    }

    // The next file-exists question, answered with `code`, `always` ticked on request; "rename"
    // without `always` asks for the name in a prompt.
    void answer(const char* code, bool always = false, const QString& new_name = {}) {
        FileExistsDialog* dialog = nullptr;
        ASSERT_TRUE(wait_until([&] { return (dialog = window->overwrite_bridge().open_dialog()) != nullptr; },
                               std::chrono::seconds(60)));
        click(child<QRadioButton>(dialog, (std::string("action_") + code).c_str()));
        if (always) click(child<QCheckBox>(dialog, "alwaysBox"));
        click(button_with_text<QPushButton>(dialog, QStringLiteral("OK")));
        if (!new_name.isEmpty()) answer_text(new_name);
        ASSERT_TRUE(wait_until([&] { return window->overwrite_bridge().open_dialog() != dialog; }));
    }

    // The row of the queue list `object_name` whose local path ends with `file_name`.
    QModelIndex queue_row(const char* object_name, const QString& file_name) {
        auto* list = window->queue_view()->findChild<QTreeView*>(QString::fromLatin1(object_name));
        for (int row = 0; list && row < list->model()->rowCount(); ++row) {
            const QModelIndex index = list->model()->index(row, 0);
            if (index.data().toString().endsWith(file_name)) return index;
        }
        return {};
    }

    // Cancels the running transfer of `file_name` from the queue's menu once part of it has
    // moved, then takes it up again from the failed transfers' menu.
    void cancel_and_retry(const QString& file_name) {
        auto* pending = window->queue_view()->findChild<QTreeView*>(QStringLiteral("pendingList"));
        ASSERT_NE(pending, nullptr);
        ItemPtr big;
        ASSERT_TRUE(wait_until(
            [&] {
                for (const ItemPtr& item : window->queue().pending()) {
                    const auto snapshot = item->snapshot();
                    if (snapshot->local_path.filename() == file_name.toStdString() && snapshot->state == TransferState::running &&
                        snapshot->size > 0 && snapshot->done > snapshot->size / 10) {
                        big = item;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::minutes(2)));
        window->tick();  // the pending list shows the item's row
        const QModelIndex row = queue_row("pendingList", file_name);
        ASSERT_TRUE(row.isValid());
        window->queue_view()->setCurrentWidget(pending);
        pending->scrollTo(row);
        QTest::mouseClick(pending->viewport(), Qt::LeftButton, {}, pending->visualRect(row).center());
        context_action(pending, pending->visualRect(row).center(), QStringLiteral("Annuler / retirer la sélection"));
        ASSERT_TRUE(wait_until([&] { return big->state() == TransferState::cancelled; }, std::chrono::seconds(30)));
        EXPECT_LT(big->snapshot()->done, big->snapshot()->size) << "cancelled too late to resume anything";

        auto* failed = window->queue_view()->findChild<QTreeView*>(QStringLiteral("failedList"));
        ASSERT_NE(failed, nullptr);
        QModelIndex failed_row;
        ASSERT_TRUE(wait_until([&] { return (failed_row = queue_row("failedList", file_name)).isValid(); }));
        window->queue_view()->setCurrentWidget(failed);
        failed->scrollTo(failed_row);
        QTest::mouseClick(failed->viewport(), Qt::LeftButton, {}, failed->visualRect(failed_row).center());
        context_action(failed, failed->visualRect(failed_row).center(), QStringLiteral("Réessayer / reprendre"));
    }

    // Neither the log view nor any file of the configuration folder holds the password.
    void expect_no_password_anywhere() {
        window->tick();
        const QString log = window->message_log()->toPlainText();
        EXPECT_FALSE(log.contains(QString::fromUtf8(PASSWORD)));
        if (GetParam().through_socks5) {
            EXPECT_FALSE(log.contains(QStringLiteral("tpass")));
        }
        for (const auto& entry : fs::recursive_directory_iterator(scratch.path() / "config")) {
            if (!entry.is_regular_file()) continue;
            const std::string bytes = read_all(entry.path());
            EXPECT_EQ(bytes.find(PASSWORD), std::string::npos) << entry.path();
            if (GetParam().through_socks5) {
                EXPECT_EQ(bytes.find("tpass"), std::string::npos) << entry.path();
            }
        }
    }

    // The tree up by a drag from the local pane plus a folder dropped from the desktop, then both
    // back down by a drag into another local folder; `cancel` cancels and retries the big file on
    // the way down. Returns the source folders' digests compared.
    void round_trip(int files, std::int64_t big_size, bool cancel) {
        const fs::path source = scratch.path() / "source";
        const fs::path desktop = scratch.path() / "bureau" / "de dehors";
        heartbeat->paused([&] {
            make_tree(source / "arbre", files, big_size);
            write_file(desktop / "un.txt", "un");
            write_file(desktop / "deux #%.txt", std::string(10000, 'd'));
        });
        const auto expected_tree = digests_of(source / "arbre");
        const auto expected_desktop = digests_of(desktop);
        ASSERT_EQ(expected_tree.size(), static_cast<std::size_t>(files + 1));
        const std::size_t total = expected_tree.size() + expected_desktop.size();

        // Up.
        heartbeat->phase("up");
        open_local(source);
        wait_for_local_rows({QStringLiteral("arbre")});
        drag(local()->file_list(), {QStringLiteral("arbre")}, remote()->file_list());
        drop_from_desktop({desktop}, remote()->file_list());
        ASSERT_TRUE(wait_for_transfers(0, total));
        EXPECT_EQ(failed_count(), 0u);
        bool segmented = false;
        for (const ItemPtr& item : window->queue().finished_items())
            segmented = segmented || item->snapshot()->mode.starts_with("Zuvex x");
        EXPECT_TRUE(segmented) << "the big file went over one connection";

        // Down, by a drag from the remote pane into another local folder.
        heartbeat->phase("down");
        const fs::path back = scratch.path() / "retour";
        fs::create_directories(back);
        open_local(back);
        wait_for_remote_rows({QStringLiteral("arbre"), QStringLiteral("de dehors")});
        drag(remote()->file_list(), {QStringLiteral("arbre"), QStringLiteral("de dehors")}, local()->file_list());
        if (cancel) cancel_and_retry(QStringLiteral("gros.bin"));
        // The retried item left the finished list and comes back to it once done.
        ASSERT_TRUE(wait_for_transfers(total, total));
        EXPECT_EQ(failed_count(), 0u);
        if (cancel) {
            // Taken up where it stopped, not sent again from the start.
            window->tick();
            const QString log = window->message_log()->toPlainText();
            EXPECT_TRUE(log.contains(QStringLiteral("[Zuvex] Reprise segmentée : ")) ||
                        log.contains(QStringLiteral("Reprise du téléchargement à ")));
        }
        EXPECT_EQ(digests_of(back / "arbre"), expected_tree);
        EXPECT_EQ(digests_of(back / "de dehors"), expected_desktop);
        EXPECT_TRUE(fs::is_directory(back / "arbre" / "vide" / "encore vide"));
    }

    ScratchFolder scratch;
    std::unique_ptr<Heartbeat> heartbeat;
    std::unique_ptr<MainWindow> window;
    std::string remote_root;
};

using FullFlow = WindowEndToEnd;
using LightFlow = WindowEndToEnd;

TEST_P(FullFlow, TreeUpAndDownWithCancelRetryFileExistsChoicesAndNoPasswordAnywhere) {
    round_trip(200, 256 * MiB, true);
    if (HasFatalFailure()) return;

    heartbeat->phase("file-exists");
    // Five files again into the folder that has them, through the remote pane's menu: skip,
    // overwrite, rename (a name typed in the prompt), then overwrite for all the rest.
    Settings settings = *window->store().settings();
    settings.max_concurrent_transfers = 1;  // the questions come in the files' order
    window->store().set_settings(settings);
    const fs::path local_z = scratch.path() / "retour" / "arbre" / "z";
    const fs::path source_z = scratch.path() / "source" / "arbre" / "z";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(source_z)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    names.resize(5);
    for (const std::string& name : names) write_file(local_z / name, "changé localement");
    open_local(local_z);
    double_click_row(remote()->file_list(), QStringLiteral("arbre"));
    ASSERT_TRUE(wait_until([&] { return remote()->cwd().endsWith(QStringLiteral("/arbre")); }, std::chrono::seconds(30)));
    double_click_row(remote()->file_list(), QStringLiteral("z"));
    ASSERT_TRUE(wait_until([&] { return remote()->cwd().endsWith(QStringLiteral("/z")); }, std::chrono::seconds(30)));
    QStringList rows;
    for (const std::string& name : names) rows << QString::fromStdString(name);
    wait_for_remote_rows(rows);
    select_rows(remote()->file_list(), rows);
    const std::size_t before = window->queue().finished_items().size();
    context_action_on_selection(remote()->file_list(), QStringLiteral("Télécharger"));
    answer("skip");
    answer("overwrite");
    answer("rename", false, QStringLiteral("renommé à la main.txt"));
    answer("overwrite", true);
    ASSERT_TRUE(wait_for_transfers(before, names.size()));
    EXPECT_EQ(window->overwrite_bridge().open_dialog(), nullptr) << "asked again after \"always\"";
    EXPECT_EQ(read_all(local_z / names[0]), "changé localement");
    EXPECT_EQ(read_all(local_z / names[1]), read_all(source_z / names[1]));
    EXPECT_EQ(read_all(local_z / names[2]), "changé localement");
    EXPECT_EQ(read_all(local_z / "renommé à la main.txt"), read_all(source_z / names[2]));
    EXPECT_EQ(read_all(local_z / names[3]), read_all(source_z / names[3]));
    EXPECT_EQ(read_all(local_z / names[4]), read_all(source_z / names[4]));

    upload_into_vanished_folder();

    remove_remote_root();
    window->action(QStringLiteral("disconnectAction"))->trigger();
    EXPECT_FALSE(remote()->connected());
    EXPECT_EQ(window->connection_label()->text(), QStringLiteral("Non connecté"));
    window->close();
    expect_no_password_anywhere();
}

TEST_P(LightFlow, TreeUpAndDownIdenticalAndNoPasswordAnywhere) {
    const fs::path dante_log = testing_support::run_dir() / "dante" / "auth.log";
    std::error_code ignored;
    const auto dante_before = fs::file_size(dante_log, ignored);
    round_trip(30, 12 * MiB, false);
    if (HasFatalFailure()) return;
    double_click_uploads(scratch.path() / "bureau" / "de dehors", QStringLiteral("deux #%.txt"));
    upload_into_vanished_folder();
    if (HasFatalFailure()) return;
    if (GetParam().through_socks5) {
        EXPECT_GT(fs::file_size(dante_log, ignored), dante_before) << "dante saw nothing";
    }
    remove_remote_root();
    window->action(QStringLiteral("disconnectAction"))->trigger();
    EXPECT_FALSE(remote()->connected());
    window->close();
    expect_no_password_anywhere();
}

INSTANTIATE_TEST_SUITE_P(Servers, FullFlow,
                         ::testing::Values(Server{"vsftpd_explicit_ftps", "FTPS explicite", 2122, "/e2e", false},
                                           Server{"openssh_sftp", "SFTP (SSH)", 2222, "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Servers, LightFlow,
                         ::testing::Values(Server{"openssh_scp", "SCP (SSH)", 2222, "", false},
                                           Server{"openssh_sftp_via_dante", "SFTP (SSH)", 2222, "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvex
