#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include "config/config_store.h"
#include "dialogs/settings_dialog.h"
#include "gui_support.h"
#include "unit/config/test_support.h"

namespace zuvex {
namespace {

using namespace gui_testing;
using testing_support::read_text;
using testing_support::ScratchFolder;
using testing_support::write_text;

class SettingsDialogTest : public ::testing::Test {
protected:
    std::filesystem::path settings_file() const { return folder.path() / "settings.json"; }
    // A store as the program starts it, from what is on the disk now.
    ConfigStore& restart_store() {
        dialog.reset();
        store = std::make_unique<ConfigStore>(folder.path());
        return *store;
    }
    SettingsDialog& open_dialog() {
        if (!store) restart_store();
        dialog = std::make_unique<SettingsDialog>(*store);
        dialog->open();
        return *dialog;
    }
    template <class W>
    W* control(const char* name) {
        return child<W>(dialog.get(), name);
    }
    void press_ok() { click(button_with_text<QPushButton>(dialog.get(), QStringLiteral("OK"))); }
    void press_cancel() { click(button_with_text<QPushButton>(dialog.get(), QStringLiteral("Annuler"))); }
    nlohmann::json file_json() const { return nlohmann::json::parse(read_text(settings_file())); }

    ScratchFolder folder;
    std::unique_ptr<ConfigStore> store;
    std::unique_ptr<SettingsDialog> dialog;
};

TEST_F(SettingsDialogTest, ThreeTabsWithTheirTitles) {
    SettingsDialog& d = open_dialog();
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Paramètres"));
    auto* tabs = d.findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Transferts"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("⚡ ZuvexBoost"));
    EXPECT_EQ(tabs->tabText(2), QStringLiteral("Connexion && Proxy"));  // shown as "Connexion & Proxy"
    EXPECT_EQ(control<QSpinBox>("speed_limit_down_kbs")->text(), QStringLiteral("Illimitée"));
    EXPECT_EQ(control<QSpinBox>("keepalive_interval")->text(), QStringLiteral("45 s"));
    EXPECT_EQ(control<QComboBox>("overwrite_action")->currentText(), QStringLiteral("Toujours demander quoi faire"));
    EXPECT_EQ(control<QComboBox>("zuvex_socket_buffer_kb")->currentText(), QStringLiteral("4 Mo"));
    EXPECT_EQ(control<QLineEdit>("proxy_password")->echoMode(), QLineEdit::Password);
}

TEST_F(SettingsDialogTest, OutOfRangeValuesAreShownClampedAndStoredSo) {
    write_text(settings_file(), R"({"timeout": 1000, "zuvex_chunk_kb": 300, "zuvex_socket_buffer_kb": 3000,
        "max_concurrent_transfers": 0, "overwrite_action": "bogus", "proxy_type": "gopher"})");
    open_dialog();
    EXPECT_EQ(control<QSpinBox>("timeout")->value(), 600);
    EXPECT_EQ(control<QComboBox>("zuvex_chunk_kb")->currentText(), QStringLiteral("64 Ko"));
    EXPECT_EQ(control<QComboBox>("zuvex_socket_buffer_kb")->currentText(), QStringLiteral("Auto (système)"));
    press_ok();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    const nlohmann::json saved = file_json();
    EXPECT_EQ(saved["timeout"], 600);
    EXPECT_EQ(saved["zuvex_chunk_kb"], 64);
    EXPECT_EQ(saved["zuvex_socket_buffer_kb"], 0);
    EXPECT_EQ(saved["max_concurrent_transfers"], 1);
    EXPECT_EQ(saved["overwrite_action"], "ask");
    EXPECT_EQ(saved["proxy_type"], "none");
}

TEST_F(SettingsDialogTest, EditedSettingsSurviveARestart) {
    Settings before = *restart_store().settings();
    before.network_wait_seconds = 77;  // not in the dialog: must stay
    before.last_local_dir = "/home/u/dl";
    before.quickconnect_history = {{.host = "h", .user = "u", .port = 21, .protocol = "ftp"}};
    store->set_settings(before);
    open_dialog();
    type_number(control<QSpinBox>("max_concurrent_transfers"), QStringLiteral("7"));
    choose(control<QComboBox>("overwrite_action"), QStringLiteral("Ignorer le fichier existant"));
    type_number(control<QSpinBox>("speed_limit_up_kbs"), QStringLiteral("2500"));
    click(control<QCheckBox>("preserve_timestamps"));
    click(control<QCheckBox>("zuvex_enabled"));
    type_number(control<QSpinBox>("zuvex_initial_segments"), QStringLiteral("16"));
    type_number(control<QSpinBox>("zuvex_max_segments"), QStringLiteral("4"));  // below the initial count: kept
    choose(control<QComboBox>("zuvex_socket_buffer_kb"), QStringLiteral("16 Mo"));
    choose(control<QComboBox>("zuvex_chunk_kb"), QStringLiteral("2048 Ko"));
    click(control<QCheckBox>("zuvex_mode_z"));
    type_number(control<QSpinBox>("keepalive_interval"), QStringLiteral("0"));
    EXPECT_EQ(control<QSpinBox>("keepalive_interval")->text(), QStringLiteral("Désactivé"));
    choose(control<QComboBox>("proxy_type"), QStringLiteral("SOCKS5h (proxy SOCKS5 avec résolution DNS distante)"));
    retype(control<QLineEdit>("proxy_host"), QStringLiteral("  proxy.exemple.com  "));
    type_number(control<QSpinBox>("proxy_port"), QStringLiteral("1081"));
    retype(control<QLineEdit>("proxy_user"), QStringLiteral(" bob "));
    retype(control<QLineEdit>("proxy_password"), QStringLiteral(" Pw-Distinct-4711 "));
    press_ok();
    ASSERT_EQ(dialog->result(), QDialog::Accepted);

    EXPECT_EQ(read_text(settings_file()).find("Pw-Distinct-4711"), std::string::npos) << "stored in clear";
    const Settings after = *restart_store().settings();
    EXPECT_EQ(after.max_concurrent_transfers, 7);
    EXPECT_EQ(after.overwrite_action, "skip");
    EXPECT_EQ(after.speed_limit_up_kbs, 2500);
    EXPECT_FALSE(after.preserve_timestamps);
    EXPECT_FALSE(after.zuvex_enabled);
    EXPECT_EQ(after.zuvex_initial_segments, 16);
    EXPECT_EQ(after.zuvex_max_segments, 4);
    EXPECT_EQ(after.zuvex_socket_buffer_kb, 16384);
    EXPECT_EQ(after.zuvex_chunk_kb, 2048);
    EXPECT_FALSE(after.zuvex_mode_z);
    EXPECT_EQ(after.keepalive_interval, 0);
    EXPECT_EQ(after.proxy_type, "socks5h");
    EXPECT_EQ(after.proxy_host, "proxy.exemple.com");
    EXPECT_EQ(after.proxy_port, 1081);
    EXPECT_EQ(after.proxy_user, "bob");
    EXPECT_EQ(after.proxy_password, " Pw-Distinct-4711 ");
    EXPECT_EQ(after.network_wait_seconds, 77);
    EXPECT_EQ(after.last_local_dir, "/home/u/dl");
    EXPECT_EQ(after.quickconnect_history, before.quickconnect_history);
}

TEST_F(SettingsDialogTest, CancelEscapeAndCloseWriteNothing) {
    write_text(settings_file(), R"({"retries": 9})");
    const std::string on_disk = read_text(settings_file());
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        open_dialog();
        const auto snapshot = store->settings();
        type_number(control<QSpinBox>("retries"), QStringLiteral("3"));
        click(control<QCheckBox>("show_hidden_local"));
        retype(control<QLineEdit>("proxy_host"), QStringLiteral("p"));
        if (way == 0) press_cancel();
        if (way == 1) press_key(dialog.get(), Qt::Key_Escape);
        if (way == 2) dialog->close();
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
        EXPECT_EQ(store->settings(), snapshot);
        EXPECT_EQ(read_text(settings_file()), on_disk);
    }
}

TEST_F(SettingsDialogTest, UnusableProxyInputIsRefusedAndNothingSaved) {
    struct Case {
        const char* type;  // label of the proxy list
        QString host;
        QString user;
        QString message;
    };
    const QString socks = QStringLiteral("SOCKS5 (tunnel SSH, Tor, proxy SOCKS5)");
    const Case cases[] = {
        {"socks", QString(), QString(), QStringLiteral("Veuillez indiquer l'hôte du proxy.")},
        {"socks", QStringLiteral("pro xy"), QString(), QStringLiteral("Nom d'hôte invalide : 'pro xy'")},
        {"socks", QStringLiteral("p\nx"), QString(),
         QStringLiteral("Caractère de contrôle interdit (CR/LF/NUL) détecté dans hôte du proxy")},
        {"socks", QStringLiteral("p"), QStringLiteral("b\rob"),
         QStringLiteral("Caractère de contrôle interdit (CR/LF/NUL) détecté dans utilisateur proxy")},
        {"none", QStringLiteral("bad/host"), QString(), QStringLiteral("Nom d'hôte invalide : 'bad/host'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        open_dialog();
        if (QString(c.type) == QStringLiteral("socks")) choose(control<QComboBox>("proxy_type"), socks);
        // Pasted text may hold line breaks; the field keeps what it was given.
        control<QLineEdit>("proxy_host")->setText(c.host);
        control<QLineEdit>("proxy_user")->setText(c.user);
        press_ok();
        QMessageBox* box = wait_for_message_box(dialog.get());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), c.message);
        box->accept();
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_FALSE(std::filesystem::exists(settings_file()));
        EXPECT_EQ(store->settings()->proxy_type, "none");
    }
}

TEST_F(SettingsDialogTest, AFailedSaveKeepsTheDialogAndTheOldSettings) {
    write_text(settings_file(), R"({"retries": 9})");
    // A folder in the way of the temporary file makes the write fail, even for root.
    write_text(folder.path() / "settings.json.tmp" / "blocker", "x");
    open_dialog();
    type_number(control<QSpinBox>("retries"), QStringLiteral("2"));
    press_ok();
    QMessageBox* box = wait_for_message_box(dialog.get());
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("Impossible d'enregistrer les paramètres : ")));
    box->accept();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(store->settings()->retries, 9);
    EXPECT_EQ(file_json()["retries"], 9);

    std::filesystem::remove_all(folder.path() / "settings.json.tmp");
    press_ok();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(file_json()["retries"], 2);
}

TEST_F(SettingsDialogTest, AnUnreadableFileIsSaidShownAsDefaultsAndKeptAsideOnSave) {
    const std::string contents[] = {
        R"({"retries": 9, "timeout": )",  // cut short
        R"([{"retries": 9}])",            // not one object
        R"("paramètres")",                // a lone text
        "\xff\xfe{}",                     // not UTF-8
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        std::filesystem::remove_all(folder.path());
        std::filesystem::create_directories(folder.path());
        write_text(settings_file(), content);
        restart_store();
        open_dialog();
        QLabel* notice = control<QLabel>("settingsFileNotice");
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->isVisible());
        EXPECT_EQ(notice->text(),
                  QStringLiteral("Le fichier « settings.json » n'a pas pu être lu : les valeurs par défaut sont affichées. "
                                 "Il est conservé à part sous le nom « settings.json.bad-<date> » dans %1.")
                      .arg(QString::fromStdString(folder.path().string())));
        EXPECT_EQ(control<QSpinBox>("retries")->value(), Settings().retries);

        type_number(control<QSpinBox>("retries"), QStringLiteral("2"));
        press_ok();
        ASSERT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_EQ(restart_store().settings()->retries, 2);
        std::vector<std::filesystem::path> kept;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.path().filename().string().starts_with("settings.json.bad-")) kept.push_back(entry.path());
        ASSERT_EQ(kept.size(), 1U);
        EXPECT_EQ(read_text(kept.front()), content);
        open_dialog();
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("settingsFileNotice")), nullptr);
    }
}

}  // namespace
}  // namespace zuvex
