// The window end to end against real servers: typed into the quick-connect bar, a folder tree goes
// up and comes back down, every file compared by SHA-256, file-exists questions answered in the
// dialog, and the password found neither in the log nor in the configuration folder.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "bridges/overwrite_bridge.h"
#include "dialogs/file_exists_dialog.h"
#include "engine/zuvex_engine.h"
#include "gui/dialogs/gui_support.h"
#include "main_window/main_window.h"
#include "main_window/quick_connect_bar.h"
#include "panes/local_pane.h"
#include "panes/remote_pane.h"
#include "queue/queue_manager.h"
#include "unit/config/test_support.h"
#include "util/digest.h"
#include "widgets/file_list.h"
#include "widgets/file_list_model.h"

namespace zuvex {
namespace {

namespace fs = std::filesystem;
using namespace gui_testing;
using testing_support::ScratchFolder;

constexpr const char* PASSWORD = "tpass";

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

// A tree with nested and empty folders, awkward names and one file big enough to be segmented.
void make_tree(const fs::path& root) {
    std::mt19937 random(7);
    const char* names[] = {"espace dedans.txt", " blanc devant", "accentué é à ü.bin", "quote'\"s.txt",
                           "dièse#pourcent%.dat", "crochets[1]@<>.txt", "plus+et&.log", "tilde~.cfg"};
    int n = 0;
    for (const char* folder : {"", "a", "a/b", "a/b/c d", "z"}) {
        for (const char* name : names) {
            std::string bytes(static_cast<std::size_t>(random() % 5000), '\0');
            for (char& c : bytes) c = static_cast<char>(random());
            write_file(root / folder / (std::to_string(n++) + " " + name), bytes);
        }
    }
    fs::create_directories(root / "vide" / "encore vide");
    std::string big(24u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
    write_file(root / "a" / "gros.bin", big);
}

// A double click as the window system delivers it (QTest::mouseDClick alone sends only the
// double-click event).
void double_click_row(FileList* list, const QString& name) {
    for (int row = 0; row < list->file_model().rowCount(); ++row) {
        const QModelIndex index = list->file_model().index(row, 0);
        if (index.data().toString() != name) continue;
        list->scrollTo(index);
        const QPoint position = list->visualRect(index).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, position);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, position);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, position);
        return;
    }
    ADD_FAILURE() << "no row " << name.toStdString();
}

bool lists(FileList* list, const QString& name) {
    for (int row = 0; row < list->file_model().rowCount(); ++row)
        if (list->file_model().index(row, 0).data().toString() == name) return true;
    return false;
}

struct Server {
    const char* name;
    const char* protocol_label;
    int port;
};

class WindowEndToEnd : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        window = std::make_unique<MainWindow>(scratch.path() / "config");
        window->resize(1280, 800);
        window->show();
        QuickConnectBar* bar = window->quick_connect_bar();
        type_text(bar->host_field(), QStringLiteral("127.0.0.1"));
        type_text(bar->user_field(), QStringLiteral("tuser"));
        type_text(bar->password_field(), QString::fromUtf8(PASSWORD));
        type_number(bar->port_box(), QString::number(GetParam().port));
        choose(bar->protocol_box(), QString::fromUtf8(GetParam().protocol_label));
        click(bar->connect_button());
        ASSERT_TRUE(window->current_site());
        // Inside the account's home: "/" is the home on the chrooted FTP server, the real root over SFTP.
        std::random_device seed;
        auto session = window->engine().new_session(*window->current_site());
        remote_root = RemoteSession::join(session->home, "zuvex-e2e-" + std::to_string(seed()));
        session->close();
    }
    void TearDown() override {
        if (!window) return;
        remove_remote_root();
        window->close();
        window.reset();
    }

    void remove_remote_root() {
        if (!window->current_site()) return;
        try {
            auto session = window->engine().new_session(*window->current_site());
            remove_tree(*session, remote_root);
            session->close();
        } catch (const std::exception&) {
        }
    }

    static void remove_tree(RemoteSession& session, const std::string& path) {
        for (const RemoteEntry& entry : session.listdir(path)) {
            const std::string child = RemoteSession::join(path, entry.name);
            if (entry.is_dir) remove_tree(session, child);
            else session.delete_file(child);
        }
        session.rmdir(path);
    }

    // Every item added has ended (none pending, `count` more finished than before).
    bool wait_for_transfers(std::size_t finished_before, std::size_t count) {
        const bool ended = wait_until(
            [&] {
                window->tick();
                return window->queue().pending().empty() &&
                       window->queue().finished_items().size() >= finished_before + count;
            },
            std::chrono::minutes(3));
        if (!ended) {
            for (const ItemPtr& item : window->queue().pending())
                ADD_FAILURE() << "still pending: " << item->name() << " " << static_cast<int>(item->state()) << " "
                              << item->snapshot()->done << "/" << item->snapshot()->size;
            ADD_FAILURE() << window->message_log()->toPlainText().right(3000).toStdString();
        }
        return ended;
    }

    std::vector<RemoteEntry> remote_listing(const std::string& folder) {
        auto session = window->engine().new_session(*window->current_site());
        auto entries = session->listdir(folder);
        session->close();
        return entries;
    }

    std::size_t failed_count() {
        std::size_t failed = 0;
        for (const ItemPtr& item : window->queue().finished_items()) {
            if (item->state() == TransferState::failed) {
                ++failed;
                ADD_FAILURE() << item->name() << ": " << item->snapshot()->error;
            }
        }
        return failed;
    }

    // The dialog the next conflict opens; `code` chosen, `always` ticked on request, then OK.
    void answer(const char* code, bool always = false) {
        FileExistsDialog* dialog = nullptr;
        ASSERT_TRUE(wait_until([&] { return (dialog = window->overwrite_bridge().open_dialog()) != nullptr; },
                               std::chrono::seconds(60)));
        click(child<QRadioButton>(dialog, (std::string("action_") + code).c_str()));
        if (always) click(child<QCheckBox>(dialog, "alwaysBox"));
        click(button_with_text<QPushButton>(dialog, QStringLiteral("OK")));
        wait_until([&] { return window->overwrite_bridge().open_dialog() != dialog; });
    }

    ScratchFolder scratch;
    std::unique_ptr<MainWindow> window;
    std::string remote_root;
};

TEST_P(WindowEndToEnd, FolderTreeUpAndDownIdenticalWithFileExistsChoicesAndNoPasswordAnywhere) {
    const fs::path source = scratch.path() / "source" / "arbre";
    make_tree(source);
    const auto expected = digests(source);
    ASSERT_EQ(expected.size(), 41u);

    // Up: the folder becomes remote_root/arbre, empty folders included.
    {
        auto session = window->engine().new_session(*window->current_site());
        session->mkdirs(remote_root);
        session->close();
    }
    window->upload({source}, remote_root, source.parent_path());
    ASSERT_TRUE(wait_for_transfers(0, expected.size()));
    EXPECT_EQ(failed_count(), 0u);
    bool segmented = false;
    for (const ItemPtr& item : window->queue().finished_items())
        segmented = segmented || item->snapshot()->mode.starts_with("Zuvex x");
    EXPECT_TRUE(segmented) << "the big file went over one connection";

    // Down into another folder: every file identical, empty folders created.
    const fs::path back = scratch.path() / "retour";
    fs::create_directories(back);
    std::vector<RemoteEntry> top = remote_listing(remote_root);
    ASSERT_EQ(top.size(), 1u);
    window->download(top, remote_root, back);
    ASSERT_TRUE(wait_for_transfers(expected.size(), expected.size()));
    EXPECT_EQ(failed_count(), 0u);
    EXPECT_EQ(digests(back / "arbre"), expected);
    EXPECT_TRUE(fs::is_directory(back / "arbre" / "vide" / "encore vide"));

    // The same three files again: skip the first, overwrite the second, rename the third.
    const std::string folder = remote_root + "/arbre/z";
    std::vector<RemoteEntry> files;
    for (const RemoteEntry& entry : remote_listing(folder))
        if (!entry.is_dir && files.size() < 3) files.push_back(entry);
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    const fs::path local = back / "arbre" / "z";
    for (const RemoteEntry& entry : files) write_file(local / entry.name, "changé localement");
    Settings settings = *window->store().settings();
    settings.max_concurrent_transfers = 1;  // the questions come in the files' order
    window->store().set_settings(settings);
    const std::size_t before = window->queue().finished_items().size();
    window->download(files, folder, local);
    answer("skip");
    answer("overwrite");
    answer("rename", true);
    ASSERT_TRUE(wait_for_transfers(before, files.size()));
    EXPECT_EQ(read_all(local / files[0].name), "changé localement");
    EXPECT_EQ(read_all(local / files[1].name), read_all(source / "z" / files[1].name));
    EXPECT_EQ(read_all(local / files[2].name), "changé localement");
    std::size_t renamed = 0;
    for (const auto& entry : fs::directory_iterator(local))
        if (read_all(entry.path()) == read_all(source / "z" / files[2].name) && entry.path().filename() != files[2].name)
            ++renamed;
    EXPECT_EQ(renamed, 1u);

    // The password is in no log line and no file of the configuration folder.
    remove_remote_root();
    window->close();
    window->tick();
    EXPECT_FALSE(window->message_log()->toPlainText().contains(QString::fromUtf8(PASSWORD)));
    for (const auto& entry : fs::recursive_directory_iterator(scratch.path() / "config"))
        if (entry.is_regular_file()) EXPECT_EQ(read_all(entry.path()).find(PASSWORD), std::string::npos) << entry.path();
}

TEST_P(WindowEndToEnd, QuickConnectListsTheServerFolderAndADoubleClickedLocalFileArrives) {
    {
        auto session = window->engine().new_session(*window->current_site());
        session->mkdirs(remote_root);
        session->close();
    }
    RemotePane* remote = window->remote_pane();
    ASSERT_TRUE(wait_until([&] { return remote->connected(); }, std::chrono::seconds(30)))
        << window->message_log()->toPlainText().toStdString();
    window->tick();
    EXPECT_EQ(window->connection_label()->text(), QStringLiteral("🔒 Connexion chiffrée - 127.0.0.1"));
    EXPECT_TRUE(window->action(QStringLiteral("disconnectAction"))->isEnabled());

    // The home folder as listed by the pane holds the folder made above; a double click opens it.
    const QString folder = QString::fromStdString(fs::path(remote_root).filename().string());
    remote->refresh();
    ASSERT_TRUE(wait_until([&] { return lists(remote->file_list(), folder); }, std::chrono::seconds(30)));
    double_click_row(remote->file_list(), folder);
    ASSERT_TRUE(wait_until([&] { return remote->cwd() == QString::fromStdString(remote_root); }, std::chrono::seconds(30)));

    const fs::path local = scratch.path() / "local";
    write_file(local / "envoi été.txt", std::string(70000, 'z') + "fin");
    ASSERT_TRUE(window->local_pane()->navigate(QString::fromStdString(local.string())));
    ASSERT_TRUE(wait_until([&] { return lists(window->local_pane()->file_list(), QStringLiteral("envoi été.txt")); },
                           std::chrono::seconds(10)));
    double_click_row(window->local_pane()->file_list(), QStringLiteral("envoi été.txt"));
    ASSERT_TRUE(wait_for_transfers(0, 1));
    EXPECT_EQ(failed_count(), 0u);

    // The file is on the server, whole, and the pane lists it once the queue has told the window.
    bool found = false;
    for (const RemoteEntry& entry : remote_listing(remote_root))
        found = found || (entry.name == "envoi été.txt" && entry.size == 70003);
    EXPECT_TRUE(found);
    EXPECT_TRUE(wait_until(
        [&] {
            window->tick();
            return lists(remote->file_list(), QStringLiteral("envoi été.txt"));
        },
        std::chrono::seconds(30)));

    remove_remote_root();
    window->action(QStringLiteral("disconnectAction"))->trigger();
    EXPECT_FALSE(remote->connected());
    EXPECT_EQ(window->connection_label()->text(), QStringLiteral("Non connecté"));
}

INSTANTIATE_TEST_SUITE_P(Servers, WindowEndToEnd,
                         ::testing::Values(Server{"vsftpd_explicit_ftps", "FTPS explicite", 2122}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvex
