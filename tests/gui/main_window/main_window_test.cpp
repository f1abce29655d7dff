// The main window on a scratch configuration folder, driven through its widgets.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTextBlock>

#include "config/config_store.h"
#include "gui/dialogs/gui_support.h"
#include "main_window/about_box.h"
#include "main_window/main_window.h"
#include "main_window/message_log.h"
#include "main_window/quick_connect_bar.h"
#include "panes/local_pane.h"
#include "panes/remote_pane.h"
#include "unit/config/test_support.h"

namespace zuvex {
namespace {

using namespace gui_testing;
using testing_support::ScratchFolder;

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<MainWindow>(scratch.path() / "config");
        window->show();
        bar = window->quick_connect_bar();
    }
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget != window.get() && widget->isVisible()) widget->close();
        window.reset();
    }

    QStringList log_lines() {
        window->tick();
        QStringList lines;
        for (QTextBlock block = window->message_log()->document()->begin(); block.isValid(); block = block.next())
            lines << block.text();
        return lines;
    }

    // Text of the message box the last action opened, closed after reading.
    QString take_message() {
        QMessageBox* box = wait_for_message_box(window.get());
        if (!box) return {};
        const QString text = box->text();
        box->close();
        wait_until([&] { return open_dialog<QMessageBox>(window.get()) == nullptr; });
        return text;
    }

    ScratchFolder scratch;
    std::unique_ptr<MainWindow> window;
    QuickConnectBar* bar = nullptr;
};

TEST_F(MainWindowTest, StartsIdleWithItsReadyLineAndLabels) {
    EXPECT_EQ(window->windowTitle(), QStringLiteral("ZuvexFTP 1.0.0"));
    const QStringList lines = log_lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("Statut :\u00a0ZuvexFTP 1.0.0 prêt - moteur ZuvexBoost activé")))
        << lines.last().toStdString();
    EXPECT_EQ(window->connection_label()->text(), QStringLiteral("Non connecté"));
    EXPECT_EQ(window->boost_label()->text(), QStringLiteral("⚡ ZuvexBoost x10"));
    EXPECT_FALSE(window->action(QStringLiteral("disconnectAction"))->isEnabled());
    EXPECT_FALSE(window->action(QStringLiteral("reconnectAction"))->isEnabled());
    EXPECT_EQ(window->action(QStringLiteral("quitAction"))->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
}

TEST_F(MainWindowTest, LogLinesCarryTimeLabelAndEscapedTextOneLinePerBlock) {
    window->log("response", "un\ndeux\ntrois");
    window->log("mystery", "<b>pas gras</b>");
    const QStringList lines = log_lines();
    ASSERT_GE(lines.size(), 4);
    const QRegularExpression shape(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\u00a0Réponse :\u00a0(un|deux|trois)$"));
    for (int i = lines.size() - 4; i < lines.size() - 1; ++i) EXPECT_TRUE(shape.match(lines[i]).hasMatch()) << lines[i].toStdString();
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("Statut :\u00a0<b>pas gras</b>"))) << lines.last().toStdString();
    EXPECT_EQ(log_style("mystery").colour, std::string("#000000"));
}

TEST_F(MainWindowTest, AFloodIsShownFourHundredLinesATickAndTheViewKeepsItsLimit) {
    (void)log_lines();
    const int before = window->message_log()->document()->blockCount();
    for (int i = 0; i < 1000; ++i) window->log("command", "NOOP " + std::to_string(i));
    window->tick();
    EXPECT_EQ(window->message_log()->document()->blockCount(), before + 400);
    window->tick();
    EXPECT_EQ(window->message_log()->document()->blockCount(), before + 800);
    window->tick();
    EXPECT_EQ(window->message_log()->document()->blockCount(), before + 1000);
    for (int i = 0; i < 6000; ++i) window->log("command", "LIST");
    for (int i = 0; i < 16; ++i) window->tick();
    EXPECT_EQ(window->message_log()->document()->blockCount(), LOG_MAX_LINES);
}

TEST_F(MainWindowTest, APastedUrlFillsTheBarAndBecomesTheSiteAndFirstHistoryEntry) {
    type_text(bar->host_field(), QStringLiteral("sftp://bob:S3cr3t-Zx91@h.example:2222/data"));
    QTest::keyClick(bar->host_field(), Qt::Key_Return);
    ASSERT_TRUE(window->current_site());
    EXPECT_EQ(bar->host_field()->text(), QStringLiteral("h.example"));
    EXPECT_EQ(bar->user_field()->text(), QStringLiteral("bob"));
    EXPECT_EQ(bar->port_box()->value(), 2222);
    EXPECT_EQ(bar->protocol_box()->currentText(), QStringLiteral("SFTP (SSH)"));
    EXPECT_TRUE(bar->key_file_field()->isVisible());
    const Site& site = *window->current_site();
    EXPECT_EQ(site.remote_dir, "/data");
    EXPECT_EQ(site.password, "S3cr3t-Zx91");
    EXPECT_FALSE(site.anonymous);
    EXPECT_EQ(window->windowTitle().toStdString(), "h.example - " + site.display() + " - ZuvexFTP");
    const auto& history = window->store().settings()->quickconnect_history;
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0], (QuickConnectEntry{"h.example", "bob", 2222, "sftp"}));

    // The password reaches no log line, even when a message quotes it.
    window->log("error", "refusé pour S3cr3t-Zx91");
    for (const QString& line : log_lines()) EXPECT_FALSE(line.contains(QStringLiteral("S3cr3t-Zx91")));
}

TEST_F(MainWindowTest, TypedFieldsWinOverTheUrlAndHistoryKeepsTenNewestFirst) {
    for (int i = 0; i < 11; ++i) {
        retype(bar->host_field(), QStringLiteral("ftp://anna@host%1").arg(i));
        retype(bar->user_field(), QStringLiteral("carl"));
        click(bar->connect_button());
        EXPECT_EQ(window->current_site()->user, "carl");
    }
    retype(bar->host_field(), QStringLiteral("host3"));
    type_number(bar->port_box(), QStringLiteral("2121"));
    click(bar->connect_button());
    const auto& history = window->store().settings()->quickconnect_history;
    ASSERT_EQ(history.size(), 10u);
    EXPECT_EQ(history[0], (QuickConnectEntry{"host3", "carl", 2121, "ftp"}));
    EXPECT_EQ(history[1].host, "host10");
    EXPECT_EQ(std::count_if(history.begin(), history.end(), [](const auto& e) { return e.host == "host3"; }), 1);
    EXPECT_EQ(history.back().host, "host1");  // host0 pushed out

    // Choosing an entry fills the bar, empties and focuses the password, does not connect.
    bar->password_field()->setText(QStringLiteral("old"));
    window->history_menu()->popup(QPoint(0, 0));
    wait_until([&] { return window->history_menu()->isVisible(); });
    const QList<QAction*> entries = window->history_menu()->actions();
    ASSERT_EQ(entries.size(), 12);
    EXPECT_EQ(entries[1]->text(), QStringLiteral("ftp://carl@host10"));
    EXPECT_EQ(entries[0]->text(), QStringLiteral("ftp://carl@host3:2121"));
    entries[1]->trigger();
    window->history_menu()->close();
    EXPECT_EQ(bar->host_field()->text(), QStringLiteral("host10"));
    EXPECT_EQ(bar->port_box()->value(), 0);
    EXPECT_TRUE(bar->password_field()->text().isEmpty());
    EXPECT_EQ(window->focusWidget(), bar->password_field());
    EXPECT_EQ(window->current_site()->host, "host3");
}

TEST_F(MainWindowTest, UnusableHostTextIsRefusedWithItsMessageAndChangesNothing) {
    struct Case {
        QString host;
        QString message;
    };
    const Case cases[] = {
        {QStringLiteral("   "), QStringLiteral("Veuillez indiquer un hôte.")},
        {QStringLiteral("ftp://:21"), QStringLiteral("Veuillez indiquer un hôte valide.")},
        {QStringLiteral("h.example:70000"), QStringLiteral("Port du serveur invalide : 70000 (doit être compris entre 1 et 65535)")},
        {QStringLiteral("h:99999999999999"),
         QStringLiteral("Port du serveur invalide : 99999999999999 (doit être compris entre 1 et 65535)")},
        {QStringLiteral("h.exa\rmple"), QStringLiteral("Caractère de contrôle interdit (CR/LF/NUL) détecté dans host")},
        {QStringLiteral("h\texample"), QStringLiteral("Nom d'hôte invalide : 'h\\texample'")},
    };
    for (const Case& c : cases) {
        bar->host_field()->setText(c.host);  // pasted
        click(bar->connect_button());
        EXPECT_EQ(take_message(), c.message) << c.host.toStdString();
        EXPECT_FALSE(window->current_site());
        EXPECT_EQ(bar->host_field()->text(), c.host);
    }
    EXPECT_TRUE(window->store().settings()->quickconnect_history.empty());
}

TEST_F(MainWindowTest, ProtocolListOffersTheBuiltInProtocolsOnlyAndSshFieldsFollowIt) {
    QStringList labels;
    for (int i = 0; i < bar->protocol_box()->count(); ++i) labels << bar->protocol_box()->itemText(i);
    EXPECT_EQ(labels.mid(0, 5), (QStringList{QStringLiteral("FTP (FTPS auto)"), QStringLiteral("FTPS explicite"),
                                             QStringLiteral("FTPS implicite"), QStringLiteral("SFTP (SSH)"),
                                             QStringLiteral("SCP (SSH)")}));
    EXPECT_FALSE(bar->key_file_field()->isVisible());
    choose(bar->protocol_box(), QStringLiteral("SCP (SSH)"));
    EXPECT_TRUE(bar->key_file_field()->isVisible());
    bar->key_file_field()->setText(QStringLiteral("/home/u/.ssh/id_ed25519"));
    click(bar->agent_box());
    retype(bar->host_field(), QStringLiteral("h.example"));
    click(bar->connect_button());
    ASSERT_TRUE(window->current_site());
    EXPECT_EQ(window->current_site()->protocol, "scp");
    EXPECT_EQ(window->current_site()->ssh_key_file, "/home/u/.ssh/id_ed25519");
    EXPECT_TRUE(window->current_site()->ssh_agent);
    EXPECT_TRUE(window->current_site()->anonymous);
}

TEST_F(MainWindowTest, AboutBoxNamesThisPlatformAndWhatKeepsThePasswordKey) {
    window->action(QStringLiteral("aboutAction"))->trigger();
    QMessageBox* box = wait_for_message_box(window.get());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("À propos de ZuvexFTP"));
    const QString text = box->text();
    EXPECT_FALSE(text.contains(QStringLiteral("Windows :"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("DPAPI")));
    EXPECT_TRUE(text.contains(QStringLiteral("pour ") + QSysInfo::prettyProductName().toHtmlEscaped()));
    EXPECT_TRUE(text.contains(QStringLiteral("Mots de passe chiffrés (AES-256-GCM)")));
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_TRUE(wait_until([&] { return open_dialog<QMessageBox>(window.get()) == nullptr; }));

    EXPECT_TRUE(password_protection_text(true, std::string("Secret Service")).contains(QStringLiteral("(Secret Service)")));
    EXPECT_TRUE(password_protection_text(true, std::string("fichier de clé")).contains(QStringLiteral("master.key")));
    EXPECT_TRUE(password_protection_text(true, std::nullopt).contains(QStringLiteral("ne peuvent pas être enregistrés")));
}

// Each splitter the window remembers, with the sizes a user drags it to and its setting.
struct MovedSplitter {
    const char* name;
    QSplitter* (*of)(const MainWindow&);
    QList<int> sizes;
    std::string Settings::*state;
};

const MovedSplitter MOVED_SPLITTERS[] = {
    {"log, panes, queue", [](const MainWindow& w) { return w.vertical_splitter(); }, {200, 300, 150}, &Settings::window_state},
    {"local and remote panes", [](const MainWindow& w) { return w.horizontal_splitter(); }, {300, 690}, &Settings::window_panes_state},
    {"local tree and list", [](const MainWindow& w) { return w.local_pane()->splitter(); }, {60, 200}, &Settings::local_pane_state},
    {"remote tree and list", [](const MainWindow& w) { return w.remote_pane()->splitter(); }, {220, 40}, &Settings::remote_pane_state},
};

TEST_F(MainWindowTest, ClosingIdleSavesGeometryAndSplittersForTheNextStart) {
    window->resize(1000, 700);
    window->move(20, 30);
    std::vector<QList<int>> moved;
    for (const MovedSplitter& splitter : MOVED_SPLITTERS) splitter.of(*window)->setSizes(splitter.sizes);
    for (const MovedSplitter& splitter : MOVED_SPLITTERS) moved.push_back(splitter.of(*window)->sizes());
    const QPoint position = window->pos();
    ASSERT_NE(moved[1][0], moved[1][1]);
    ASSERT_GT(moved[3][0], moved[3][1]) << "the remote tree taller than its list, unlike a first start";
    EXPECT_TRUE(window->close());
    window.reset();
    ConfigStore reread(scratch.path() / "config");
    EXPECT_FALSE(reread.settings()->window_geometry.empty());
    for (const MovedSplitter& splitter : MOVED_SPLITTERS) EXPECT_FALSE((reread.settings().get()->*splitter.state).empty()) << splitter.name;

    window = std::make_unique<MainWindow>(scratch.path() / "config");
    window->show();
    EXPECT_EQ(window->size(), QSize(1000, 700));
    EXPECT_EQ(window->pos(), position);
    for (std::size_t i = 0; i < std::size(MOVED_SPLITTERS); ++i)
        EXPECT_EQ(MOVED_SPLITTERS[i].of(*window)->sizes(), moved[i]) << MOVED_SPLITTERS[i].name;
}

// A settings file written before the panes' splitter was remembered still restores the rest.
TEST_F(MainWindowTest, AnOlderSettingsFileRestoresWhatItHas) {
    window->resize(1000, 700);
    window->vertical_splitter()->setSizes({200, 300, 150});
    window->horizontal_splitter()->setSizes({200, 790});
    window->remote_pane()->splitter()->setSizes({250, 10});
    const QList<int> heights = window->vertical_splitter()->sizes();
    EXPECT_TRUE(window->close());
    window.reset();
    {
        ConfigStore store(scratch.path() / "config");
        Settings older = *store.settings();
        older.window_panes_state.clear();
        older.remote_pane_state.clear();
        store.set_settings(std::move(older));
        store.save_settings();
    }
    window = std::make_unique<MainWindow>(scratch.path() / "config");
    window->show();
    EXPECT_EQ(window->size(), QSize(1000, 700));
    EXPECT_EQ(window->vertical_splitter()->sizes(), heights);
    const QList<int> widths = window->horizontal_splitter()->sizes();
    EXPECT_GT(widths[0], 400);  // the first start's share, not the one moved before
    EXPECT_GT(widths[1], 400);
    const QList<int> tree_and_list = window->remote_pane()->splitter()->sizes();
    EXPECT_LT(tree_and_list[0], tree_and_list[1]);  // the first start's share
}

TEST_F(MainWindowTest, EscapeClosesTheDialogsOfTheMenus) {
    for (const char* name : {"siteManagerAction", "settingsAction", "aboutAction"}) {
        window->action(QString::fromUtf8(name))->trigger();
        QDialog* dialog = nullptr;
        ASSERT_TRUE(wait_until([&] { return (dialog = open_dialog<QDialog>(window.get())) != nullptr; })) << name;
        QTest::keyClick(dialog, Qt::Key_Escape);
        EXPECT_TRUE(wait_until([&] { return open_dialog<QDialog>(window.get()) == nullptr; })) << name;
    }
}

TEST_F(MainWindowTest, CtrlQClosesTheWindow) {
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(wait_until([&] { return !window->isVisible(); }));
}

}  // namespace
}  // namespace zuvex
