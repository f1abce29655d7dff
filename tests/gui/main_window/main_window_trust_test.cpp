// A server whose certificate or host key no longer matches its pin, met through the window (the
// suite's vsftpd over explicit FTPS and its OpenSSH over SFTP, each pinned beforehand with a key
// it does not have): the connection is refused with both fingerprints shown; neither Enter nor
// Escape nor a single click replaces the pin; two deliberate clicks do, and the window connects.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <QAction>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>

#include "config/config_store.h"
#include "gui/dialogs/gui_support.h"
#include "main_window/main_window.h"
#include "main_window/quick_connect_bar.h"
#include "support/run_folder.h"
#include "unit/config/test_support.h"

namespace zuvex {
namespace {

namespace fs = std::filesystem;
using namespace gui_testing;
using testing_support::ScratchFolder;

constexpr const char* OLD_PIN = "SHA256:AncienneEmpreinteQueLeServeurNaPas";

struct Server {
    const char* name;
    const char* protocol_label;
    int port;
    const char* trust_key;
    const char* kind_text;
};

class KeyChangeInTheWindow : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        ConfigStore(config()).trust_fingerprint(GetParam().trust_key, OLD_PIN);
        window = std::make_unique<MainWindow>(config());
        window->show();
    }
    void TearDown() override { window.reset(); }

    fs::path config() const { return scratch.path() / "config"; }
    std::string pin() const { return ConfigStore(config()).trusted_fingerprint(GetParam().trust_key).value_or(""); }
    bool connected() const { return window->action(QStringLiteral("disconnectAction"))->isEnabled(); }

    void connect_through_the_bar() {
        QuickConnectBar* bar = window->quick_connect_bar();
        retype(bar->host_field(), QStringLiteral("127.0.0.1"));
        retype(bar->user_field(), QStringLiteral("tuser"));
        retype(bar->password_field(), QStringLiteral("tpass"));
        type_number(bar->port_box(), QString::number(GetParam().port));
        choose(bar->protocol_box(), QString::fromUtf8(GetParam().protocol_label));
        click(bar->connect_button());
    }

    // The visible box of that name, once it is there.
    QMessageBox* box(const char* name) {
        QMessageBox* found = nullptr;
        wait_until(
            [&] {
                found = window->findChild<QMessageBox*>(QString::fromLatin1(name));
                return found != nullptr && found->isVisible();
            },
            std::chrono::seconds(30));
        return found != nullptr && found->isVisible() ? found : nullptr;
    }
    QPushButton* button(QMessageBox* in, const char* name) { return in->findChild<QPushButton*>(QString::fromLatin1(name)); }
    bool gone(const char* name) {
        return wait_until([&] {
            auto* found = window->findChild<QMessageBox*>(QString::fromLatin1(name));
            return found == nullptr || !found->isVisible();
        });
    }

    ScratchFolder scratch;
    std::unique_ptr<MainWindow> window;
};

TEST_P(KeyChangeInTheWindow, IsRefusedShownAndTrustedOnlyAfterTwoDeliberateClicks) {
    // Refused, both fingerprints shown; Enter takes the default, which only closes.
    connect_through_the_bar();
    QMessageBox* changed = box("keyChangedBox");
    ASSERT_NE(changed, nullptr);
    const QString text = changed->text();
    EXPECT_TRUE(text.startsWith(QString::fromUtf8(GetParam().kind_text))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Empreinte connue : %1").arg(QString::fromLatin1(OLD_PIN))));
    // The SHA-256 of the certificate or host key: 32 upper-case hex pairs joined by ':'.
    static const QRegularExpression presented(QStringLiteral("\nEmpreinte reçue : ([0-9A-F]{2}:){31}[0-9A-F]{2}\n"));
    EXPECT_TRUE(text.contains(presented)) << text.toStdString();
    EXPECT_EQ(changed->defaultButton(), button(changed, "closeButton"));
    QTest::keyClick(changed, Qt::Key_Return);
    EXPECT_TRUE(gone("keyChangedBox"));
    EXPECT_FALSE(connected());
    EXPECT_EQ(pin(), OLD_PIN);

    // One click on "trust" only asks again; the question's default and Escape cancel.
    connect_through_the_bar();
    changed = box("keyChangedBox");
    ASSERT_NE(changed, nullptr);
    click(button(changed, "trustButton"));
    QMessageBox* confirm = box("trustNewKeyBox");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->defaultButton(), button(confirm, "cancelButton"));
    QTest::keyClick(confirm, Qt::Key_Escape);
    EXPECT_TRUE(gone("trustNewKeyBox"));
    EXPECT_EQ(pin(), OLD_PIN);
    EXPECT_FALSE(connected());

    // Both clicks: the presented key is pinned (exactly the one shown) and the window connects.
    connect_through_the_bar();
    changed = box("keyChangedBox");
    ASSERT_NE(changed, nullptr);
    const QString shown = changed->text().section(QStringLiteral("Empreinte reçue : "), 1).section(QLatin1Char('\n'), 0, 0);
    click(button(changed, "trustButton"));
    confirm = box("trustNewKeyBox");
    ASSERT_NE(confirm, nullptr);
    EXPECT_TRUE(confirm->text().contains(shown));
    click(button(confirm, "trustButton"));
    ASSERT_TRUE(wait_until([&] { return connected(); }, std::chrono::seconds(30)));
    EXPECT_EQ(QString::fromStdString(pin()), shown);
    EXPECT_EQ(window->findChild<QMessageBox*>(QStringLiteral("keyChangedBox")) == nullptr
                  || !window->findChild<QMessageBox*>(QStringLiteral("keyChangedBox"))->isVisible(),
              true);
}

INSTANTIATE_TEST_SUITE_P(Servers, KeyChangeInTheWindow,
                         ::testing::Values(Server{"vsftpd_ftps", "FTPS explicite", 2122, "tls:127.0.0.1:2122",
                                                  "Le certificat TLS de 127.0.0.1"},
                                           Server{"openssh_sftp", "SFTP (SSH)", 2222, "ssh:127.0.0.1:2222",
                                                  "La clé d'hôte SSH de 127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvex
