#include <filesystem>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>

#include "config/config_store.h"
#include "config/secure_store.h"
#include "dialogs/site_manager_dialog.h"
#include "gui_support.h"
#include "unit/config/test_support.h"

namespace zuvex {
namespace {

using namespace gui_testing;
using testing_support::read_text;
using testing_support::ScratchFolder;
using testing_support::write_text;

const QString FTP_LABEL = QStringLiteral("FTP - File Transfer Protocol");
const QString SFTP_LABEL = QStringLiteral("SFTP - SSH File Transfer Protocol (Port 22)");

class SiteManagerTest : public ::testing::Test {
protected:
    std::filesystem::path sites_file() const { return folder.path() / "sites.json"; }
    ConfigStore& restart_store() {
        dialog.reset();
        store = std::make_unique<ConfigStore>(folder.path());
        return *store;
    }
    SiteManagerDialog& open_manager(const std::string& select_id = {}) {
        if (!store) restart_store();
        dialog = std::make_unique<SiteManagerDialog>(*store, select_id);
        QObject::connect(dialog.get(), &SiteManagerDialog::connect_requested,
                         [this](const Site& site) { connected = site; });
        dialog->open();
        dialog->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        return *dialog;
    }
    template <class W>
    W* field(const char* name) {
        return child<W>(dialog.get(), name);
    }
    QListWidget* list() { return field<QListWidget>("siteList"); }
    void press(const QString& text) { click(button_with_text<QPushButton>(dialog.get(), text)); }
    // Selects a row with the mouse, as a user does.
    void pick_row(int row) {
        QListWidgetItem* item = list()->item(row);
        ASSERT_NE(item, nullptr);
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, Qt::NoModifier, list()->visualItemRect(item).center());
    }
    void fill(const char* name, const QString& text) { retype(field<QLineEdit>(name), text); }
    // A site saved in the file, as a store would write it.
    Site saved_site(const std::string& name, const std::string& host) {
        Site site;
        site.name = name;
        site.host = host;
        return site;
    }
    void write_sites(const std::vector<Site>& sites) {
        ConfigStore writer(folder.path());
        writer.set_sites(sites);
        writer.save_sites();
    }
    QMessageBox* expect_warning(const QString& text) {
        QMessageBox* box = wait_for_message_box(dialog.get());
        EXPECT_NE(box, nullptr) << "no message " << text.toStdString();
        if (!box) return nullptr;
        EXPECT_EQ(box->text(), text);
        return box;
    }

    ScratchFolder folder;
    std::unique_ptr<ConfigStore> store;
    std::unique_ptr<SiteManagerDialog> dialog;
    std::optional<Site> connected;
};

TEST_F(SiteManagerTest, AnEmptyListLeavesOnlyNouveauSite) {
    SiteManagerDialog& d = open_manager();
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Gestionnaire de sites"));
    EXPECT_EQ(d.size(), QSize(820, 520));
    auto* tabs = d.findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    const QStringList titles{QStringLiteral("Général"), QStringLiteral("Avancé"),
                             QStringLiteral("Paramètres de transfert"), QStringLiteral("Jeu de caractères")};
    for (int i = 0; i < titles.size(); ++i) EXPECT_EQ(tabs->tabText(i), titles[i]);
    EXPECT_FALSE(tabs->isEnabled());
    EXPECT_FALSE(button_with_text(&d, QStringLiteral("Connexion"))->isEnabled());
    EXPECT_TRUE(button_with_text(&d, QStringLiteral("Nouveau site"))->isEnabled());
    EXPECT_EQ(field<QSpinBox>("sitePort")->specialValueText(), QStringLiteral("défaut"));
    EXPECT_EQ(field<QSpinBox>("siteMaxSegments")->specialValueText(), QStringLiteral("Valeur globale"));
    EXPECT_EQ(field<QComboBox>("siteProtocol")->count(), 10);
}

TEST_F(SiteManagerTest, ACreatedSiteIsSavedAndReloadedAfterARestart) {
    open_manager();
    press(QStringLiteral("Nouveau site"));
    QLineEdit* name = field<QLineEdit>("siteName");
    EXPECT_EQ(name->text(), QStringLiteral("Nouveau site 1"));
    EXPECT_TRUE(name->hasFocus());
    EXPECT_EQ(name->selectedText(), name->text());
    type_text(name, QStringLiteral("Serveur de l'équipe"));
    choose(field<QComboBox>("siteProtocol"), SFTP_LABEL);
    fill("siteHost", QStringLiteral("files.example"));
    type_number(field<QSpinBox>("sitePort"), QStringLiteral("2222"));
    fill("siteUser", QStringLiteral("bob"));
    fill("sitePassword", QStringLiteral("Distinct-Pw-9931"));
    field<QPlainTextEdit>("siteComments")->setFocus();
    type_text(field<QPlainTextEdit>("siteComments"), QStringLiteral("note"));
    EXPECT_FALSE(field<QRadioButton>("siteActive")->isEnabled());  // FTP only
    press(QStringLiteral("OK"));
    ASSERT_EQ(dialog->result(), QDialog::Accepted);

    const std::string text = read_text(sites_file());
    EXPECT_EQ(text.find("Distinct-Pw-9931"), std::string::npos) << "password stored in clear";
    const auto sites = restart_store().sites();
    ASSERT_EQ(sites->size(), 1u);
    const Site& site = sites->front();
    EXPECT_EQ(site.name, "Serveur de l'équipe");
    EXPECT_EQ(site.protocol, "sftp");
    EXPECT_EQ(site.host, "files.example");
    EXPECT_EQ(site.port, 2222);
    EXPECT_EQ(site.user, "bob");
    EXPECT_EQ(site.password, "Distinct-Pw-9931");
    EXPECT_EQ(site.comments, "note");
    EXPECT_EQ(site.encoding, "utf-8");
    EXPECT_EQ(site.id.size(), 32u);
}

TEST_F(SiteManagerTest, DuplicateEditAndDeleteReachTheFile) {
    write_sites({saved_site("Alpha", "alpha.example"), saved_site("Beta", "beta.example")});
    const std::string beta_id = (*restart_store().sites())[1].id;
    open_manager(beta_id);
    EXPECT_EQ(list()->currentRow(), 1);
    EXPECT_EQ(field<QLineEdit>("siteName")->text(), QStringLiteral("Beta"));

    press(QStringLiteral("Dupliquer"));
    ASSERT_EQ(list()->count(), 3);
    EXPECT_EQ(list()->currentRow(), 2);
    EXPECT_EQ(list()->item(2)->text(), QStringLiteral("Beta (copie)"));
    fill("siteHost", QStringLiteral("gamma.example"));
    pick_row(0);
    EXPECT_EQ(field<QLineEdit>("siteName")->text(), QStringLiteral("Alpha"));
    press(QStringLiteral("Supprimer"));
    QMessageBox* question = expect_warning(QStringLiteral("Supprimer le site « Alpha » ?"));
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->windowTitle(), QStringLiteral("Supprimer"));
    click(question->button(QMessageBox::No));
    EXPECT_EQ(list()->count(), 3);
    press(QStringLiteral("Supprimer"));
    click(expect_warning(QStringLiteral("Supprimer le site « Alpha » ?"))->button(QMessageBox::Yes));
    ASSERT_EQ(list()->count(), 2);
    EXPECT_EQ(list()->currentRow(), 0);
    EXPECT_EQ(field<QLineEdit>("siteName")->text(), QStringLiteral("Beta"));
    press(QStringLiteral("OK"));

    const auto sites = restart_store().sites();
    ASSERT_EQ(sites->size(), 2u);
    EXPECT_EQ((*sites)[0].name, "Beta");
    EXPECT_EQ((*sites)[0].id, beta_id);
    EXPECT_EQ((*sites)[0].host, "beta.example");
    EXPECT_EQ((*sites)[1].name, "Beta (copie)");
    EXPECT_EQ((*sites)[1].host, "gamma.example");
    EXPECT_NE((*sites)[1].id, beta_id);
    EXPECT_EQ((*sites)[1].id.size(), 32u);
}

TEST_F(SiteManagerTest, AnEditTakesEffectAtTheNextConnection) {
    write_sites({saved_site("Alpha", "alpha.example")});
    restart_store();
    const Site in_use = store->sites()->front().copy();  // what the connected window holds
    const auto snapshot = store->sites();                 // what a worker thread may be reading
    open_manager(in_use.id);
    fill("siteHost", QStringLiteral("moved.example"));
    press(QStringLiteral("OK"));
    EXPECT_EQ(in_use.host, "alpha.example");
    EXPECT_EQ(snapshot->front().host, "alpha.example");
    EXPECT_EQ(store->sites()->front().host, "moved.example");
}

TEST_F(SiteManagerTest, DeletingTheLastSiteDisablesTheForm) {
    write_sites({saved_site("Seul", "h")});
    open_manager();
    press(QStringLiteral("Supprimer"));
    click(expect_warning(QStringLiteral("Supprimer le site « Seul » ?"))->button(QMessageBox::Yes));
    EXPECT_EQ(list()->count(), 0);
    EXPECT_FALSE(dialog->findChild<QTabWidget*>()->isEnabled());
    EXPECT_FALSE(button_with_text(dialog.get(), QStringLiteral("Connexion"))->isEnabled());
    EXPECT_FALSE(button_with_text(dialog.get(), QStringLiteral("Dupliquer"))->isEnabled());
    press(QStringLiteral("OK"));
    EXPECT_EQ(nlohmann::json::parse(read_text(sites_file())), nlohmann::json::array());
}

TEST_F(SiteManagerTest, AUrlInTheHostFieldFillsTheOtherFields) {
    write_sites({saved_site("A", "a.example"), saved_site("B", "b.example")});
    open_manager();
    fill("siteHost", QStringLiteral("sftp://bob:s3cr%t@files.example:2222/data//in/"));
    pick_row(1);
    // Stored at once, and the form shows what was stored.
    pick_row(0);
    EXPECT_EQ(field<QComboBox>("siteProtocol")->currentText(), SFTP_LABEL);
    EXPECT_EQ(field<QLineEdit>("siteHost")->text(), QStringLiteral("files.example"));
    EXPECT_EQ(field<QSpinBox>("sitePort")->value(), 2222);
    EXPECT_EQ(field<QLineEdit>("siteUser")->text(), QStringLiteral("bob"));
    EXPECT_EQ(field<QLineEdit>("sitePassword")->text(), QStringLiteral("s3cr%t"));
    EXPECT_EQ(field<QLineEdit>("siteRemoteDir")->text(), QStringLiteral("/data//in"));

    // A user typed in its own field wins over one in the URL.
    fill("siteUser", QStringLiteral("alice"));
    fill("siteHost", QStringLiteral("ftp://carol@other.example"));
    press(QStringLiteral("OK"));
    const Site site = restart_store().sites()->front();
    EXPECT_EQ(site.protocol, "ftp");
    EXPECT_EQ(site.host, "other.example");
    EXPECT_EQ(site.port, 2222);  // the spin box kept it
    EXPECT_EQ(site.user, "alice");
    EXPECT_EQ(site.password, "s3cr%t");
    EXPECT_EQ(site.remote_dir, "/data//in");
}

TEST_F(SiteManagerTest, AnEmptyNameTakesTheHostElseSansNom) {
    write_sites({saved_site("A", "files"), saved_site("B", "")});
    open_manager();
    fill("siteName", QString());
    pick_row(1);
    EXPECT_EQ(list()->item(0)->text(), QStringLiteral("files"));
    fill("siteName", QString());
    press(QStringLiteral("OK"));
    const auto sites = restart_store().sites();
    EXPECT_EQ((*sites)[0].name, "files");
    EXPECT_EQ((*sites)[1].name, "Sans nom");
}

TEST_F(SiteManagerTest, ProtocolChoiceShapesTheForm) {
    write_sites({saved_site("A", "h")});
    open_manager();
    struct Case {
        QString label;
        bool encryption, transfer_mode, ssh;
        QString host_hint, password_hint;
    };
    const Case cases[] = {
        {FTP_LABEL, true, true, false, QStringLiteral("ftp.exemple.com ou IP"), QStringLiteral("Mot de passe")},
        {QStringLiteral("FTPS - FTP sur TLS implicite (Port 990)"), false, true, false,
         QStringLiteral("ftp.exemple.com ou IP"), QStringLiteral("Mot de passe")},
        {SFTP_LABEL, false, false, true, QStringLiteral("ftp.exemple.com ou IP"), QStringLiteral("Mot de passe")},
        {QStringLiteral("S3 - Amazon S3 & compatibles (Cloudflare R2, MinIO, Wasabi, OVH)"), false, false, false,
         QStringLiteral("s3.amazonaws.com ou <id>.r2.cloudflarestorage.com"), QStringLiteral("Secret Access Key")},
        {QStringLiteral("SMB / CIFS - Partage réseau Windows & NAS (Port 445)"), false, false, false,
         QStringLiteral("192.168.1.10 ou NAS"), QStringLiteral("Mot de passe Windows/NAS")},
    };
    auto* general = qobject_cast<QFormLayout*>(field<QComboBox>("siteProtocol")->parentWidget()->layout()->itemAt(1)->layout());
    ASSERT_NE(general, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        choose(field<QComboBox>("siteProtocol"), c.label);
        EXPECT_EQ(field<QComboBox>("siteEncryption")->isEnabled(), c.encryption);
        EXPECT_EQ(field<QRadioButton>("sitePassive")->isEnabled(), c.transfer_mode);
        EXPECT_EQ(general->isRowVisible(field<QLineEdit>("siteKeyPassphrase")), c.ssh);
        EXPECT_EQ(field<QLineEdit>("siteHost")->placeholderText(), c.host_hint);
        EXPECT_EQ(field<QLineEdit>("sitePassword")->placeholderText(), c.password_hint);
    }
}

TEST_F(SiteManagerTest, AnonymousGreysOutButKeepsTheCredentials) {
    Site site = saved_site("A", "h");
    site.user = "bob";
    site.password = "pw-kept";
    write_sites({site});
    open_manager();
    choose(field<QComboBox>("siteAuth"), QStringLiteral("Anonyme"));
    EXPECT_FALSE(field<QLineEdit>("siteUser")->isEnabled());
    EXPECT_FALSE(field<QLineEdit>("sitePassword")->isEnabled());
    press(QStringLiteral("OK"));
    const Site saved = restart_store().sites()->front();
    EXPECT_TRUE(saved.anonymous);
    EXPECT_EQ(saved.user, "bob");
    EXPECT_EQ(saved.password, "pw-kept");
}

TEST_F(SiteManagerTest, CancelEscapeAndCloseDiscardEverything) {
    write_sites({saved_site("A", "h")});
    const std::string on_disk = read_text(sites_file());
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        restart_store();
        const auto snapshot = store->sites();
        open_manager();
        press(QStringLiteral("Nouveau site"));
        press(QStringLiteral("Nouveau site"));
        pick_row(0);
        fill("siteHost", QStringLiteral("changed"));
        if (way == 0) press(QStringLiteral("Annuler"));
        if (way == 1) press_key(field<QLineEdit>("siteHost"), Qt::Key_Escape);
        if (way == 2) dialog->close();
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
        EXPECT_EQ(store->sites(), snapshot);
        EXPECT_EQ(read_text(sites_file()), on_disk);
    }
}

TEST_F(SiteManagerTest, ReturnInTheHostFieldConnects) {
    write_sites({saved_site("A", "a.example")});
    open_manager();
    fill("siteHost", QStringLiteral("b.example:2121"));
    press_key(field<QLineEdit>("siteHost"), Qt::Key_Return);
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(connected->host, "b.example");
    EXPECT_EQ(connected->port, 2121);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(restart_store().sites()->front().host, "b.example");
}

TEST_F(SiteManagerTest, ConnexionWithoutAHostSavesAndAsksForOne) {
    open_manager();
    press(QStringLiteral("Nouveau site"));
    press(QStringLiteral("Connexion"));
    QMessageBox* box = expect_warning(QStringLiteral("Veuillez indiquer un hôte."));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("ZuvexFTP"));
    box->accept();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(connected.has_value());
    EXPECT_EQ(nlohmann::json::parse(read_text(sites_file())).size(), 1u);
}

TEST_F(SiteManagerTest, UnusableHostInputIsRefusedAndNothingSaved) {
    write_sites({saved_site("A", "a.example"), saved_site("B", "b.example")});
    const std::string on_disk = read_text(sites_file());
    struct Case {
        QString host;
        QString user;
        QString message;
    };
    const Case cases[] = {
        {QStringLiteral("h:70000"), {}, QStringLiteral("Port du serveur invalide : 70000 (doit être compris entre 1 et 65535)")},
        {QStringLiteral("h:99999999999999"), {},
         QStringLiteral("Port du serveur invalide : 99999999999999 (doit être compris entre 1 et 65535)")},
        {QStringLiteral("evil\n.example"), {}, QStringLiteral("Caractère de contrôle interdit (CR/LF/NUL) détecté dans host")},
        {QStringLiteral("a b"), {}, QStringLiteral("Nom d'hôte invalide : 'a b'")},
        {QStringLiteral("h\x01x"), {}, QStringLiteral("Nom d'hôte invalide : 'h\\x01x'")},
        {QStringLiteral("h"), QStringLiteral("bob\r\nSITE CHMOD"),
         QStringLiteral("Caractère de contrôle interdit (CR/LF/NUL) détecté dans user")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        restart_store();
        open_manager();
        // Pasted text keeps its line breaks.
        field<QLineEdit>("siteHost")->setText(c.host);
        field<QLineEdit>("siteUser")->setText(c.user);
        for (const QString& button : {QStringLiteral("OK"), QStringLiteral("Connexion"), QStringLiteral("Dupliquer")}) {
            press(button);
            QMessageBox* box = expect_warning(c.message);
            ASSERT_NE(box, nullptr);
            box->accept();
            EXPECT_TRUE(dialog->isVisible());
        }
        // The row cannot be left either.
        pick_row(1);
        QMessageBox* box = expect_warning(c.message);
        ASSERT_NE(box, nullptr);
        box->accept();
        EXPECT_EQ(list()->currentRow(), 0);
        EXPECT_EQ(list()->count(), 2);
        EXPECT_FALSE(connected.has_value());
        EXPECT_EQ(read_text(sites_file()), on_disk);
    }
}

TEST_F(SiteManagerTest, AnUnknownProtocolIsSaidAndSavedAsTheFirstOne) {
    write_text(sites_file(), R"([{"id": "0123456789abcdef0123456789abcdef", "name": "Vieux", "host": "h",
        "protocol": "gopher", "encryption": "tls13", "port": 99999}])");
    open_manager();
    QLabel* notice = field<QLabel>("siteNotice");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(notice->text().contains(
        QStringLiteral("Le protocole « gopher » de ce site est inconnu : « FTP - File Transfer Protocol » est sélectionné et sera enregistré.")));
    EXPECT_TRUE(notice->text().contains(QStringLiteral("Le chiffrement « tls13 » de ce site est inconnu")));
    EXPECT_TRUE(notice->text().contains(QStringLiteral("Le port 99999 de ce site est invalide")));
    EXPECT_EQ(field<QComboBox>("siteProtocol")->currentText(), FTP_LABEL);
    EXPECT_EQ(field<QSpinBox>("sitePort")->value(), 0);
    press(QStringLiteral("OK"));
    const Site saved = restart_store().sites()->front();
    EXPECT_EQ(saved.protocol, "ftp");
    EXPECT_EQ(saved.encryption, "auto");
    EXPECT_EQ(saved.port, 0);
    EXPECT_EQ(saved.id, "0123456789abcdef0123456789abcdef");
}

TEST_F(SiteManagerTest, ANonsenseSitesFileIsKeptAsideAndAFreshListSaved) {
    const std::string nonsense = R"([{"name": "à moitié", "host": )";
    write_text(sites_file(), nonsense);
    open_manager();
    EXPECT_EQ(list()->count(), 0);
    QLabel* notice = field<QLabel>("sitesFileNotice");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(),
              QStringLiteral("Le fichier « sites.json » n'a pas pu être lu : la liste des sites est vide. Il est "
                             "conservé à part sous le nom « sites.json.bad-<date> » dans %1.")
                  .arg(QString::fromStdString(folder.path().string())));
    press(QStringLiteral("Nouveau site"));
    fill("siteHost", QStringLiteral("new.example"));
    press(QStringLiteral("OK"));
    ASSERT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(restart_store().sites()->front().host, "new.example");
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        if (entry.path().filename().string().starts_with("sites.json.bad-")) {
            ++kept;
            EXPECT_EQ(read_text(entry.path()), nonsense);
        }
    EXPECT_EQ(kept, 1);
    open_manager();
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("sitesFileNotice")), nullptr);
}

TEST_F(SiteManagerTest, AFailedSaveKeepsTheDialogAndTheOldList) {
    write_sites({saved_site("A", "a.example")});
    restart_store();
    const auto snapshot = store->sites();
    write_text(folder.path() / "sites.json.tmp" / "blocker", "x");
    open_manager();
    fill("siteHost", QStringLiteral("b.example"));
    press(QStringLiteral("OK"));
    QMessageBox* box = wait_for_message_box(dialog.get());
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("Impossible d'enregistrer les sites : ")));
    box->accept();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(store->sites()->front().host, "a.example");
}

TEST_F(SiteManagerTest, SshKeyFileAgentAndPassphrase) {
    write_text(folder.path() / "keys" / "id_test", "not a real key");
    write_sites({saved_site("A", "h")});
    open_manager();
    choose(field<QComboBox>("siteProtocol"), SFTP_LABEL);
    click(field<QPushButton>("browseKeyFile"));
    QFileDialog* chooser = nullptr;
    ASSERT_TRUE(wait_until([&] { return (chooser = open_dialog<QFileDialog>(dialog.get())) != nullptr; }));
    EXPECT_EQ(chooser->windowTitle(), QStringLiteral("Clé privée SSH"));
    chooser->selectFile(QString::fromStdString((folder.path() / "keys" / "id_test").string()));
    static_cast<QDialog*>(chooser)->accept();  // the chooser's own button
    EXPECT_EQ(field<QLineEdit>("siteKeyFile")->text(), QString::fromStdString((folder.path() / "keys" / "id_test").string()));
    fill("siteKeyPassphrase", QStringLiteral("Phrase-Distincte-5521"));
    EXPECT_EQ(field<QLineEdit>("siteKeyPassphrase")->echoMode(), QLineEdit::Password);
    click(field<QCheckBox>("siteAgent"));
    press(QStringLiteral("OK"));

    EXPECT_EQ(read_text(sites_file()).find("Phrase-Distincte-5521"), std::string::npos);
    const Site saved = restart_store().sites()->front();
    EXPECT_EQ(saved.ssh_key_file, (folder.path() / "keys" / "id_test").string());
    EXPECT_EQ(saved.ssh_key_passphrase, "Phrase-Distincte-5521");
    EXPECT_TRUE(saved.ssh_agent);
}

TEST_F(SiteManagerTest, LocalFolderChooser) {
    std::filesystem::create_directories(folder.path() / "start" / "inner");
    write_sites({saved_site("A", "h")});
    open_manager();
    dialog->findChild<QTabWidget*>()->setCurrentIndex(1);
    fill("siteLocalDir", QString::fromStdString((folder.path() / "start").string()));
    click(field<QPushButton>("browseLocalDir"));
    QFileDialog* chooser = nullptr;
    ASSERT_TRUE(wait_until([&] { return (chooser = open_dialog<QFileDialog>(dialog.get())) != nullptr; }));
    EXPECT_EQ(chooser->windowTitle(), QStringLiteral("Dossier local"));
    EXPECT_EQ(chooser->directory().absolutePath(), QString::fromStdString((folder.path() / "start").string()));
    chooser->selectFile(QString::fromStdString((folder.path() / "start" / "inner").string()));
    static_cast<QDialog*>(chooser)->accept();  // the chooser's own button
    EXPECT_EQ(field<QLineEdit>("siteLocalDir")->text(), QString::fromStdString((folder.path() / "start" / "inner").string()));
}

TEST_F(SiteManagerTest, PasswordsShowOnlyWhenAsked) {
    Site site = saved_site("A", "h");
    site.password = "hidden-pw";
    write_sites({site});
    open_manager();
    QLineEdit* password = field<QLineEdit>("sitePassword");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    QAction* reveal = password->findChild<QAction*>(QStringLiteral("revealPassword"));
    ASSERT_NE(reveal, nullptr);
    reveal->trigger();
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    reveal->trigger();
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
}

}  // namespace
}  // namespace zuvex
