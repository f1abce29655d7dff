// The remote pane against real servers on loopback: vsftpd over explicit FTPS and OpenSSH over
// SFTP, with their stock settings. Awkward and hostile names, hidden files and links as a user
// sees them; a change made from the menu; and private servers killed, restarted or frozen while
// the pane browses them: one reconnection, then a clear report, and a window that keeps working.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <QComboBox>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QPushButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include "gui/panes/pane_fixture.h"
#include "gui/support/gui_support.h"
#include "integration/engine/real_servers.h"
#include "panes/remote_pane.h"
#include "widgets/file_list.h"

using namespace zuvex;
using namespace zuvex::guitest;
namespace fs = std::filesystem;

namespace {

fs::path test_run_dir() { return fs::path(qEnvironmentVariable("ZUVEX_TEST_RUN_DIR").toStdString()); }

std::string random_suffix() {
    std::random_device device;
    return std::to_string(device() % 1000000);
}


// Names a user may well have; and ones no listing may ever show.
const std::vector<std::string> AWKWARD_FILES = {
    "espace dans le nom.txt", "accentué été ÀÉ.txt", "quote's \"double\".txt", "dièse #1.txt", "pour%cent 100%.txt",
    std::string(200, 'L') + ".txt", ".fichier_cache", " blanc devant.txt"};

// Folder `root/name` filled with the awkward names, two folders, two links and hostile names.
fs::path make_fixture(const fs::path& root, const std::string& name) {
    const fs::path folder = root / name;
    fs::remove_all(folder);
    fs::create_directories(folder / "Dossier 9");
    fs::create_directories(folder / "Dossier 10");
    fs::create_directories(folder / "dossier été");
    for (const fs::path& dir : {folder, folder / "Dossier 9", folder / "Dossier 10", folder / "dossier été"}) it::chown_to_tuser(dir);
    for (const std::string& file : AWKWARD_FILES) it::write_file(folder / file, "contenu de " + file);
    it::write_file(folder / "Dossier 9" / "dedans.txt", "x");
    fs::create_symlink("Dossier 9", folder / "lien vers dossier");
    fs::create_symlink("espace dans le nom.txt", folder / "lien vers fichier");
    // Hostile: a line feed and a backslash inside names.
    it::write_file(folder / "mal\nvenu.txt", "x");
    it::write_file(folder / "anti\\slash.txt", "x");
    return folder;
}

QStringList shown(const FileList& list) {
    QStringList names;
    for (int r = 0; r < list.file_model().rowCount(); ++r) names << list.file_model().index(r, 0).data().toString();
    return names;
}

const FileRow* row_named(const FileList& list, const QString& name) {
    for (int r = 0; r < list.file_model().rowCount(); ++r) {
        if (list.file_model().row_at(r)->name == name) return list.file_model().row_at(r);
    }
    return nullptr;
}

Site site_for(const std::string& protocol, int port) {
    Site site;
    site.name = "test";
    site.protocol = protocol;
    site.host = "127.0.0.1";
    site.port = port;
    site.user = "tuser";
    site.password = "tpass";
    return site;
}

// Sends `signal` to every process below `root` and to `root` (vsftpd and sshd sessions run in
// sessions of their own, so the process group does not reach them).
void signal_descendants(pid_t root, int signal) {
    for (const pid_t child : it::descendants(root)) ::kill(child, signal);
    ::kill(root, signal);
}

}  // namespace

class RemoteServersTest : public QObject {
    Q_OBJECT

    std::unique_ptr<BrowserRig> rig;
    std::unique_ptr<RemotePane> pane;

    bool connect_pane(const Site& site, const QString& folder) {
        bool done = false;
        bool ok = false;
        rig->browser->connect_to(site, [&](std::any) {
            pane->set_connected(true, folder);
            done = ok = true;
        }, [&](std::exception_ptr error) {
            qWarning("%s", qPrintable(rig->browser->describe(error)));
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, 30000)) return false;
        return ok && rig->settle(60000);
    }

private Q_SLOTS:
    void init() {
        rig = std::make_unique<BrowserRig>();
        pane = std::make_unique<RemotePane>(*rig->browser, rig->log.fn());
        pane->resize(1000, 700);
        pane->show();
        QVERIFY(QTest::qWaitForWindowExposed(pane.get()));
    }
    void cleanup() {
        close_windows<QMessageBox>();
        close_windows<QDialog>();
        pane.reset();
        rig.reset();
    }

    void browsing_shows_every_safe_name_data() {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("root");    // the server's root folder on this machine
        QTest::addColumn<QString>("prefix");  // how the server names that folder
        const fs::path run = test_run_dir();
        QTest::newRow("vsftpd FTPES") << "ftps_explicit" << 2122 << QString::fromStdString((run / "ftproot/vsftpd").string()) << "";
        const QString sftp_root = QString::fromStdString((run / "openssh/data").string());
        QTest::newRow("OpenSSH SFTP") << "sftp" << 2222 << sftp_root << sftp_root;
    }
    void browsing_shows_every_safe_name() {
        QFETCH(QString, protocol);
        QFETCH(int, port);
        QFETCH(QString, root);
        QFETCH(QString, prefix);
        const std::string name = "gui-browse-" + random_suffix();
        const fs::path folder = make_fixture(root.toStdString(), name);
        const QString remote = prefix + "/" + QString::fromStdString(name);
        QVERIFY2(connect_pane(site_for(protocol.toStdString(), port), remote), rig->log.dump().c_str());
        QCOMPARE(pane->cwd(), remote);

        const QStringList names = shown(*pane->file_list());
        qDebug() << names;
        QStringList expected_files;
        for (const std::string& file : AWKWARD_FILES) expected_files << QString::fromStdString(file);
        for (const QString& file : expected_files) QVERIFY2(names.contains(file), qPrintable(file + " missing: " + names.join(" | ")));
        // Folders first, natural order: "Dossier 9" before "Dossier 10"; ".." on top.
        QCOMPARE(names.mid(0, 4), (QStringList{"..", "Dossier 9", "Dossier 10", "dossier été"}));
        // Hostile names are neither shown nor kept, and the log says so.
        for (const QString& bad : names) QVERIFY2(!bad.contains('\n') && !bad.contains('\\'), qPrintable(bad));
        QVERIFY2(rig->log.has("Tentative de Path Traversal détectée dans le nom distant : 'anti"), rig->log.dump().c_str());
        // Links are shown as links; the one to a folder opens on request.
        const FileRow* file_link = row_named(*pane->file_list(), "lien vers fichier");
        QVERIFY(file_link != nullptr);
        QVERIFY(file_link->is_link);
        const FileRow* dir_link = row_named(*pane->file_list(), "lien vers dossier");
        QVERIFY(dir_link != nullptr);
        QVERIFY(dir_link->is_link);
        if (protocol == "sftp") {
            // SFTP says where a link leads; FTP's LIST says it only when the target ends in "/".
            QCOMPARE(dir_link->kind, RowKind::Folder);
            pane->navigate(pane->full("lien vers dossier"));
            QVERIFY(rig->settle(60000));
            QVERIFY2(shown(*pane->file_list()).contains("dedans.txt"), qPrintable(shown(*pane->file_list()).join(" | ")));
            pane->navigate("..");
            QVERIFY(rig->settle(60000));
        }
        // The long name is whole in the model and in its tool tip.
        const QString long_name = QString(200, 'L') + ".txt";
        const int long_row = names.indexOf(long_name);
        QCOMPARE(pane->file_list()->file_model().index(long_row, 0).data(Qt::ToolTipRole).toString(), long_name);

        // A change through the menu reaches the server: rename an awkward name, then delete a folder.
        pane->file_list()->selectionModel()->select(pane->file_list()->file_model().index(names.indexOf("dièse #1.txt"), 0),
                                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        pane->file_list()->setFocus();
        QTest::keyClick(pane->file_list(), Qt::Key_F2);
        auto* dialog = wait_for_window<QInputDialog>();
        QVERIFY(dialog != nullptr);
        dialog->findChild<QLineEdit*>()->selectAll();
        type_text(dialog->findChild<QLineEdit*>(), "renommé 50% #2.txt");
        QTest::keyClick(dialog->findChild<QLineEdit*>(), Qt::Key_Return);
        QVERIFY(rig->settle(60000));
        QVERIFY(fs::exists(folder / "renommé 50% #2.txt"));
        QVERIFY(shown(*pane->file_list()).contains("renommé 50% #2.txt"));
        // The window manager gives the focus back to the window once the dialog is gone.
        pane->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(pane.get()));
        pane->file_list()->setFocus();

        const QStringList now = shown(*pane->file_list());
        pane->file_list()->selectionModel()->select(pane->file_list()->file_model().index(now.indexOf("Dossier 9"), 0),
                                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QTest::keyClick(pane->file_list(), Qt::Key_Delete);
        auto* box = wait_for_window<QMessageBox>();
        QVERIFY(box != nullptr);
        box->button(QMessageBox::Yes)->click();
        QVERIFY(rig->settle(60000));
        QVERIFY(!fs::exists(folder / "Dossier 9"));
        QVERIFY(fs::exists(folder / "dossier été"));
        fs::remove_all(folder);
    }

    void a_restarted_server_is_reconnected_once_then_a_dead_one_reported_data() {
        QTest::addColumn<QString>("protocol");
        QTest::newRow("vsftpd FTPES") << "ftps_explicit";
        QTest::newRow("OpenSSH SFTP") << "sftp";
    }
    void a_restarted_server_is_reconnected_once_then_a_dead_one_reported() {
        QFETCH(QString, protocol);
        const bool ftp = protocol == "ftps_explicit";
        const fs::path run = test_run_dir();
        const std::string pki = (run / "pki").string();
        std::unique_ptr<it::PrivateVsftpd> vsftpd;
        std::unique_ptr<it::PrivateSshd> sshd;
        QString folder;
        if (ftp) {
            vsftpd = std::make_unique<it::PrivateVsftpd>(
                "gui-restart", 2181, 32000, 32099,
                std::vector<std::string>{"ssl_enable=YES", "force_local_logins_ssl=YES", "force_local_data_ssl=YES",
                                         "require_ssl_reuse=YES", "rsa_cert_file=" + pki + "/cert.pem",
                                         "rsa_private_key_file=" + pki + "/key.pem"});
            vsftpd->start();
            make_fixture(vsftpd->root(), "pane");
            folder = "/pane";
        } else {
            sshd = std::make_unique<it::PrivateSshd>("gui-restart", 2182);
            sshd->start();
            const fs::path root = it::run_dir() / "sshd-gui-restart-data";
            fs::create_directories(root);
            it::chown_to_tuser(root);
            fs::remove_all(root / "pane");
            make_fixture(root, "pane");
            folder = QString::fromStdString((root / "pane").string());
        }
        auto restart = [&] {
            if (ftp) {
                vsftpd->stop();
                vsftpd->start();
            } else {
                sshd->stop();
                sshd->start();
            }
        };
        QVERIFY2(connect_pane(site_for(protocol.toStdString(), ftp ? 2181 : 2182), folder), rig->log.dump().c_str());
        QVERIFY(shown(*pane->file_list()).contains("Dossier 10"));

        // Killed and started again between two listings: one "Connexion perdue", then the folder.
        restart();
        rig->log.clear();
        pane->refresh();
        QVERIFY(rig->settle(60000));
        QVERIFY2(rig->log.count("error: Connexion perdue (") == 1, rig->log.dump().c_str());
        QVERIFY(pane->connected());
        QVERIFY(rig->log.has("Contenu du dossier « " + folder.toStdString() + " » affiché avec succès"));

        // Killed for good: one reconnection attempt, then the report and the not-connected state,
        // while the window keeps running its timers.
        if (ftp) vsftpd->stop(); else sshd->stop();
        rig->log.clear();
        Heartbeat heartbeat;
        pane->refresh();
        QVERIFY(rig->settle(60000));
        QVERIFY(heartbeat.beats() > 0);
        QVERIFY2(rig->log.count("error: Connexion perdue (") == 1, rig->log.dump().c_str());
        QVERIFY(rig->log.has("error: Impossible de lire le dossier « " + folder.toStdString() + " » : "));
        QVERIFY(!pane->connected());
        QVERIFY2(pane->status_label()->text().startsWith("Erreur : "), qPrintable(pane->status_label()->text()));
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    void a_frozen_server_ends_in_a_report_and_the_window_stays_usable() {
        const fs::path run = test_run_dir();
        const std::string pki = (run / "pki").string();
        it::PrivateVsftpd vsftpd("gui-frozen", 2183, 32000, 32099,
                                 {"ssl_enable=YES", "force_local_logins_ssl=YES", "force_local_data_ssl=YES",
                                  "require_ssl_reuse=YES", "rsa_cert_file=" + pki + "/cert.pem",
                                  "rsa_private_key_file=" + pki + "/key.pem"});
        vsftpd.start();
        make_fixture(vsftpd.root(), "pane");
        rig->set_timeout(2);
        QVERIFY2(connect_pane(site_for("ftps_explicit", 2183), "/pane"), rig->log.dump().c_str());

        // The server stops answering (its processes frozen, connections left open).
        const pid_t listener = [&] {
            // The listener is the vsftpd started with this test's own configuration file.
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const std::string pid_text = entry.path().filename();
                if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
                std::ifstream cmdline(entry.path() / "cmdline");
                std::string command((std::istreambuf_iterator<char>(cmdline)), {});
                if (command.find("vsftpd-gui-frozen") != std::string::npos) return static_cast<pid_t>(std::stol(pid_text));
            }
            return pid_t{-1};
        }();
        QVERIFY(listener > 0);
        signal_descendants(listener, SIGSTOP);
        rig->log.clear();
        Heartbeat heartbeat;
        pane->navigate("/pane/Dossier 10");
        // While the listing waits, the window answers: its timers tick and the path field edits.
        QTest::qWait(500);
        QVERIFY(heartbeat.beats() > 5);
        QCOMPARE(pane->status_label()->text(), QStringLiteral("Récupération du contenu du dossier..."));
        QTest::keyClicks(pane->path_box(), "x");
        QVERIFY(pane->path_box()->currentText().endsWith("x"));
        QVERIFY(rig->settle(60000));
        signal_descendants(listener, SIGCONT);
        QVERIFY2(rig->log.has("error: Impossible de lire le dossier « /pane/Dossier 10 » : "), rig->log.dump().c_str());
        QVERIFY2(pane->status_label()->text().startsWith("Erreur : "), qPrintable(pane->status_label()->text()));
        QCOMPARE(QApplication::overrideCursor(), nullptr);

        // Closing the window while a listing waits on a frozen server ends that wait at once.
        rig->set_timeout(30);
        QVERIFY2(connect_pane(site_for("ftps_explicit", 2183), "/pane"), rig->log.dump().c_str());
        signal_descendants(listener, SIGSTOP);
        pane->navigate("/pane/Dossier 10");
        QTest::qWait(300);
        QElapsedTimer closing;
        closing.start();
        pane.reset();
        rig.reset();
        QVERIFY2(closing.elapsed() < 3000, qPrintable(QString::number(closing.elapsed())));
        signal_descendants(listener, SIGCONT);
    }
};

QTEST_MAIN(RemoteServersTest)
#include "remote_servers_test.moc"
