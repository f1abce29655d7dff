// Shows one dialog with sample data, themed as the program is, for screenshots under Xvfb
// (scripts/dialog_screenshots). Not a test: nothing is checked here.
//   dialog_gallery site-manager|site-manager-sftp|settings-0|settings-1|settings-2|file-exists|file-exists-long|diagnostics|settings-unreadable
// "diagnostics" starts a run at once against an in-memory server with paced reads, so that the
// window is caught in the middle of its throughput benchmark.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <QApplication>
#include <QComboBox>
#include <QTabWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "config/config_store.h"
#include "config/secure_store.h"
#include "dialogs/diagnostics_dialog.h"
#include "dialogs/file_exists_dialog.h"
#include "dialogs/settings_dialog.h"
#include "dialogs/site_manager_dialog.h"
#include "theme/theme.h"
#include "unit/engine/engine_harness.h"

namespace {

using namespace zuvex;

// The order matters: main selects entry 0 by default and entry 1 for a name ending in "sftp". No
// id is set here, so main reads the ids back from the store.
std::vector<Site> sample_sites() {
    std::vector<Site> sites(3);
    sites[0].name = "Serveur de l'équipe";
    sites[0].host = "files.exemple.com";
    sites[0].user = "bob";
    sites[0].password = "secret";
    sites[0].comments = "Sauvegardes nocturnes";
    sites[1].name = "NAS maison (SFTP)";
    sites[1].protocol = "sftp";
    sites[1].host = "192.168.1.20";
    sites[1].port = 2222;
    sites[1].user = "alice";
    sites[1].ssh_key_file = "/home/alice/.ssh/id_ed25519";
    sites[1].ssh_agent = true;
    sites[2].name = "Archives S3";
    sites[2].protocol = "s3";
    return sites;
}

// With long_paths only the two paths change; name, sizes and dates stay the same. The missing
// dst_mtime lets the dialog show a file whose date is unknown beside one whose date is known.
OverwriteRequest sample_request(bool long_paths) {
    OverwriteRequest request{.direction = Direction::download,
                             .name = "rapport annuel 2024.pdf",
                             .src_path = "/pub/rapports/rapport annuel 2024.pdf",
                             .dst_path = "/home/bob/Téléchargements/rapport annuel 2024.pdf",
                             .src_size = 15234567,
                             .dst_size = 1048576,
                             .src_mtime = 1709644029.0,
                             .dst_mtime = std::nullopt};
    if (long_paths) {
        request.src_path = "/srv/partage/projets/2024/clients/societe-exemple-international/livrables/"
                           "phase-3/documents-finaux/rapport annuel 2024 version définitive.pdf";
        request.dst_path = "/home/bob/Téléchargements/projets/clients/societe-exemple-international/"
                           "rapport annuel 2024 version définitive.pdf";
    }
    return request;
}

constexpr std::int64_t MiB = 1048576;

// An engine over an in-memory server whose reads are paced per connection, like a link that
// caps each flow: the benchmark has something to find.
struct PacedServer {
    // The settings are stored before the engine is built on the same store, so the engine never
    // works with the default benchmark hosts. The delay of 20000 microseconds holds each paced
    // read back by 20 ms, which keeps the run going long enough to be seen.
    explicit PacedServer(ConfigStore& store) {
        server->put_file("/home/tuser/images/debian-12.iso", testing_support::pattern_bytes(64 * MiB));
        faults->read_delay_us = 20000;
        Settings settings = *store.settings();
        settings.diag_speedtest_host = "127.0.0.1";  // never the public references
        settings.diag_mtu_reference = "127.0.0.1";
        store.set_settings(settings);
        engine = std::make_unique<ZuvexEngine>(
            store, [server = server, faults = faults](Site site, NetTuning tuning, LogFn log, TrustStore* trust) {
                // The lambda holds its own shared references to the server and the faults, so
                // every session reads the same files at the same pace. A session is handed over
                // already connected; trust is passed on as a plain pointer and not owned here.
                std::unique_ptr<RemoteSession> session = std::make_unique<testing_support::FaultSession>(
                    std::move(site), std::move(tuning), std::move(log), trust, server, faults);
                session->connect();
                return session;
            });
    }

    std::shared_ptr<fakes::MemoryServer> server = std::make_shared<fakes::MemoryServer>();
    std::shared_ptr<testing_support::Faults> faults = std::make_shared<testing_support::Faults>();
    // Declared last, so it is destroyed first, while this struct still holds the server and the
    // faults.
    std::unique_ptr<ZuvexEngine> engine;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    apply_theme(app);
    const QString which = argc > 1 ? QString::fromUtf8(argv[1]) : QStringLiteral("site-manager");
    // Holds both the key file and the configuration, so nothing touches the user's own. It is
    // declared before the store and therefore removed after it.
    QTemporaryDir scratch;
    std::vector<std::unique_ptr<MasterKeyHolder>> holders;
    holders.push_back(make_key_file_holder(std::filesystem::path(scratch.path().toStdString()) / "master.key"));
    // The key holder must be in place before the store is created and given a site with a
    // password.
    use_key_holders(std::move(holders));
    const std::filesystem::path config = std::filesystem::path(scratch.path().toStdString()) / "config";
    if (which.endsWith(QStringLiteral("unreadable"))) {
        std::filesystem::create_directories(config);
        // The JSON stops after a colon, so it cannot be parsed. It has to be on disk before
        // ConfigStore is constructed.
        std::ofstream(config / "settings.json") << R"({"retries": 9, "timeout": )";
    }
    ConfigStore store(config);
    store.set_sites(sample_sites());

    std::unique_ptr<PacedServer> paced;  // outlives the window
    std::unique_ptr<QDialog> dialog;
    if (which.startsWith(QStringLiteral("site-manager"))) {
        const auto sites = store.sites();
        const std::string select = which.endsWith(QStringLiteral("sftp")) ? (*sites)[1].id : (*sites)[0].id;
        dialog = std::make_unique<SiteManagerDialog>(store, select);
    } else if (which.startsWith(QStringLiteral("settings"))) {
        dialog = std::make_unique<SettingsDialog>(store);
        // The last character picks the tab: "settings-2" gives 2. For "settings-unreadable"
        // digitValue() returns -1 for the "e", and max() turns that into the first tab.
        dialog->findChild<QTabWidget*>()->setCurrentIndex(std::max(0, which.back().digitValue()));
    } else if (which == QStringLiteral("diagnostics")) {
        paced = std::make_unique<PacedServer>(store);
        // Path and size must match the file that PacedServer puts on its server, 64 MiB or
        // 67108864 bytes.
        DiagnosticRequest request{.bench_file = BenchFile{"/home/tuser/images/debian-12.iso", 64 * MiB}};
        dialog = std::make_unique<DiagnosticsDialog>(*paced->engine, paced->server->site(), request);
        // A zero timer fires only once the event loop runs, so the click comes after show(). With
        // the dialog as context, the call is dropped if the dialog is destroyed first.
        QTimer::singleShot(0, dialog.get(), [&dialog] { dialog->findChild<QPushButton*>(QStringLiteral("start"))->click(); });
    } else if (which.startsWith(QStringLiteral("file-exists"))) {
        dialog = std::make_unique<FileExistsDialog>(sample_request(which.endsWith(QStringLiteral("long"))));
    } else {
        std::fprintf(stderr, "unknown dialog\n");
        return 2;
    }
    dialog->show();
    QObject::connect(dialog.get(), &QDialog::finished, &app, &QApplication::quit);
    const int status = QApplication::exec();
    // The dialog goes first, so no new run can be started from it during the wait. Only then do
    // locals such as the engine get destroyed, on return.
    dialog.reset();
    DiagnosticRunner::wait_idle(std::chrono::seconds(10));  // the engine outlives every run
    return status;
}
