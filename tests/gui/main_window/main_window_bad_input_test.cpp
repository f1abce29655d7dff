// Bad input and failing servers met through the whole window, driven through its widgets: a wrong
// password, a host that cannot be reached, a server that dies while the user browses or downloads,
// a full local disk and a local folder the user may not write to. Each gives one clear French
// message (one box for a failed connection, one line for a failed transfer, none more), the GUI
// thread keeps answering, and no file appears under its final name unless it is whole.
//
// Root writes anywhere whatever the permission bits; this program drops that override before any
// thread starts (see main), so the read-only folder refuses the download as it does for a user.
// Its full disk is a small tmpfs mounted in the program's own mount namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "config/config_store.h"
#include "engine/zuvex_engine.h"
#include "gui/dialogs/gui_support.h"
#include "gui/support/gui_support.h"
#include "integration/engine/real_servers.h"
#include "main_window/main_window.h"
#include "main_window/quick_connect_bar.h"
#include "panes/local_pane.h"
#include "panes/remote_pane.h"
#include "queue/queue_manager.h"
#include "queue_view/queue_view.h"
#include "support/drop_privileges.h"
#include "theme/theme.h"
#include "unit/config/test_support.h"
#include "widgets/file_list.h"
#include "widgets/file_list_model.h"

namespace zuvex {
namespace {

namespace fs = std::filesystem;
using namespace gui_testing;
using guitest::action_named;
using guitest::drop_on;
using guitest::open_menu;
using testing_support::ScratchFolder;

constexpr std::int64_t MiB = 1 << 20;

// Set by main: whether mounts stay inside this process (its own mount namespace).
bool g_private_mounts = false;

// Texts of the C library and of the SSH and TLS libraries that must never reach the user as
// they are: the program says these things in French.
bool speaks_english(const QString& text) {
    static const char* const ENGLISH[] = {
        "Connection refused", "Network is unreachable", "No route to host", "Permission denied", "No space left",
        "Read-only file system", "Broken pipe", "Connection reset", "timed out", "Operation not permitted",
        "No such file", "Input/output error", "Unable to", "Failure", "failed", "Socket", "socket", "Error",
        "error:", "Timeout", "Unknown", "unknown", "EOF", "disconnect", "Disconnect"};
    return std::any_of(std::begin(ENGLISH), std::end(ENGLISH),
                       [&](const char* english) { return text.contains(QLatin1String(english)); });
}

int count(const QString& text, const QString& needle) { return text.count(needle); }

// The line of `log` that contains `needle`, or empty.
QString line_with(const QString& log, const QString& needle) {
    for (const QString& line : log.split(QLatin1Char('\n')))
        if (line.contains(needle)) return line;
    return {};
}

void write_plain(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Whether this network namespace has a route towards `address` (a UDP connect sends nothing).
bool routable(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    ::inet_pton(AF_INET, address, &target.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    ::close(fd);
    return ok;
}

// A small tmpfs owned by this process's user, mounted for the life of the object.
class SmallDisk {
public:
    SmallDisk(fs::path where, const char* size) : _path(std::move(where)) {
        fs::create_directories(_path);
        const std::string options = std::string("size=") + size + ",mode=0755,uid=" + std::to_string(::geteuid()) +
                                    ",gid=" + std::to_string(::getegid());
        mounted = g_private_mounts && ::mount("tmpfs", _path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) ::umount2(_path.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    const fs::path& path() const { return _path; }
    bool mounted = false;

private:
    fs::path _path;
};

// How late the GUI thread runs a 20 ms timer, at worst.
class Heartbeat {
public:
    Heartbeat() {
        _timer.setInterval(20);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = _clock.elapsed();
            if (_last >= 0) _worst = std::max(_worst, now - _last - 20);
            _last = now;
        });
        _clock.start();
        _timer.start();
    }
    qint64 worst_ms() const { return _worst; }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = -1;
    qint64 _worst = 0;
};

struct Server {
    const char* name;
    const char* protocol_label;
    int port;
    bool sftp;
};

// A window on a fresh configuration folder. The user allows one retry per transfer and a short
// wait through an outage, so that a dead server ends a transfer in seconds, not minutes.
class BadInputWindow : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        {
            ConfigStore store(config());
            Settings settings = *store.settings();
            settings.retries = 1;
            settings.network_wait_seconds = 2;
            store.set_settings(settings);
            store.save_settings();
        }
        window = std::make_unique<MainWindow>(config());
        window->resize(1280, 800);
        window->show();
        heartbeat = std::make_unique<Heartbeat>();
    }
    void TearDown() override {
        if (!window) return;
        std::printf("[ heartbeat ] %s: worst lateness of the GUI thread %lld ms\n", GetParam().name,
                    static_cast<long long>(heartbeat->worst_ms()));
        // The GUI thread answered all along; the bound is loose for a loaded machine.
        EXPECT_LT(heartbeat->worst_ms(), 3000) << "the window stopped answering";
        for (QMessageBox* box : window->findChildren<QMessageBox*>()) box->close();
        window->close();
        window.reset();
    }

    fs::path config() const { return scratch.path() / "config"; }
    RemotePane* remote() const { return window->remote_pane(); }
    LocalPane* local() const { return window->local_pane(); }
    bool connected() const { return window->action(QStringLiteral("disconnectAction"))->isEnabled(); }

    QString log() {
        window->tick();
        return window->message_log()->toPlainText();
    }
    // The log written after `mark` (a length of log()).
    QString log_since(qsizetype mark) { return log().mid(mark); }

    std::vector<QMessageBox*> boxes() const {
        std::vector<QMessageBox*> visible;
        for (QMessageBox* box : window->findChildren<QMessageBox*>())
            if (box->isVisible()) visible.push_back(box);
        return visible;
    }

    void fill_bar(const QString& host, int port, const QString& password) {
        QuickConnectBar* bar = window->quick_connect_bar();
        retype(bar->host_field(), host);
        retype(bar->user_field(), QStringLiteral("tuser"));
        retype(bar->password_field(), password);
        type_number(bar->port_box(), QString::number(port));
        choose(bar->protocol_box(), QString::fromUtf8(GetParam().protocol_label));
    }
    void connect_with(const QString& host, int port, const QString& password) {
        fill_bar(host, port, password);
        click(window->quick_connect_bar()->connect_button());
    }
    void connect_for_real() {
        connect_with(QStringLiteral("127.0.0.1"), GetParam().port, QStringLiteral("tpass"));
        ASSERT_TRUE(wait_until([&] { return connected() && !remote()->cwd().isEmpty(); }, std::chrono::seconds(30)))
            << log().right(3000).toStdString();
        EXPECT_EQ(window->connection_label()->text(), QStringLiteral("🔒 Connexion chiffrée - 127.0.0.1"));
    }

    // The failed connection's box, read and closed with its button as a user does; with the
    // seconds it took to come.
    QString take_connection_box(double* seconds) {
        QElapsedTimer clock;
        clock.start();
        QMessageBox* box = nullptr;
        wait_until([&] { return !boxes().empty(); }, std::chrono::seconds(60));
        *seconds = static_cast<double>(clock.elapsed()) / 1000;
        if (boxes().empty()) return {};
        // A second box would come with the first.
        QTest::qWait(300);
        EXPECT_EQ(boxes().size(), 1u) << "more than one box";
        box = boxes().front();
        const QString text = box->text();
        click(box->button(QMessageBox::Ok));
        EXPECT_TRUE(wait_until([&] { return boxes().empty(); }));
        return text;
    }

    void navigate_remote(const QString& path) {
        QComboBox* box = remote()->path_box();
        retype(box->lineEdit(), path);
        QTest::keyClick(box->lineEdit(), Qt::Key_Return);
        ASSERT_TRUE(wait_until([&] { return remote()->cwd() == path; }, std::chrono::seconds(30)))
            << log().right(2000).toStdString();
    }
    void open_local(const fs::path& folder) {
        QComboBox* path = local()->path_box();
        retype(path->lineEdit(), QString::fromStdString(folder.string()));
        QTest::keyClick(path->lineEdit(), Qt::Key_Return);
        ASSERT_TRUE(wait_until([&] { return local()->cwd() == QString::fromStdString(folder.string()); }));
    }

    QModelIndex row_of(FileList* list, const QString& name) {
        for (int row = 0; row < list->file_model().rowCount(); ++row) {
            const QModelIndex index = list->file_model().index(row, 0);
            if (index.data().toString() == name) return index;
        }
        return {};
    }
    void wait_for_remote_row(const QString& name) {
        ASSERT_TRUE(wait_until([&] { return row_of(remote()->file_list(), name).isValid(); }, std::chrono::seconds(30)))
            << log().right(2000).toStdString();
    }
    void double_click_remote(const QString& name) {
        FileList* list = remote()->file_list();
        const QModelIndex index = row_of(list, name);
        ASSERT_TRUE(index.isValid()) << name.toStdString();
        list->scrollTo(index);
        guitest::double_click(list->viewport(), list->visualRect(index).center());
    }
    // `name` dragged from the remote list onto the empty space of the local one.
    void drag_down(const QString& name) {
        FileList* from = remote()->file_list();
        const QModelIndex index = row_of(from, name);
        ASSERT_TRUE(index.isValid()) << name.toStdString();
        QTest::mouseClick(from->viewport(), Qt::LeftButton, Qt::NoModifier, from->visualRect(index).center());
        std::unique_ptr<QMimeData> mime(from->drag_mime());
        ASSERT_TRUE(mime);
        FileList* to = local()->file_list();
        ASSERT_TRUE(drop_on(to->viewport(), QPoint(5, to->viewport()->height() - 5), *mime).dropped);
    }

    // The one item of the queue, once it is there.
    ItemPtr the_item() {
        ItemPtr item;
        wait_until(
            [&] {
                const auto pending = window->queue().pending();
                const auto finished = window->queue().finished_items();
                item = !pending.empty() ? pending.front() : !finished.empty() ? finished.front() : nullptr;
                return item != nullptr;
            },
            std::chrono::seconds(30));
        return item;
    }
    // Waits for `item` to end; the seconds it took.
    double wait_for_end(const ItemPtr& item, std::chrono::seconds limit) {
        QElapsedTimer clock;
        clock.start();
        const bool ended = wait_until(
            [&] {
                const auto finished = window->queue().finished_items();
                return std::find(finished.begin(), finished.end(), item) != finished.end();
            },
            limit);
        EXPECT_TRUE(ended) << "still " << item->snapshot()->done << " / " << item->snapshot()->size << "\n"
                           << log().right(3000).toStdString();
        return static_cast<double>(clock.elapsed()) / 1000;
    }

    // The failed list's row of `file_name`: one row, reason in French, as the item's error.
    void expect_failed_row(const QString& file_name, const std::string& error) {
        window->tick();
        auto* failed = window->queue_view()->findChild<QTreeView*>(QStringLiteral("failedList"));
        ASSERT_NE(failed, nullptr);
        int rows = 0;
        for (int row = 0; row < failed->model()->rowCount(); ++row) {
            if (!failed->model()->index(row, 0).data().toString().endsWith(file_name)) continue;
            ++rows;
            EXPECT_EQ(failed->model()->index(row, 5).data().toString().toStdString(), error);
        }
        EXPECT_EQ(rows, 1);
    }

    // One clear French report of a failed transfer: its line in the log, no box.
    void expect_one_transfer_report(const QString& since, const std::string& error) {
        EXPECT_EQ(count(since, QStringLiteral("Échec du transfert de ")), 1) << since.toStdString();
        const QString line = line_with(since, QStringLiteral("Échec du transfert de "));
        EXPECT_TRUE(line.endsWith(QString::fromStdString(error))) << line.toStdString();
        EXPECT_FALSE(speaks_english(QString::fromStdString(error))) << error;
        EXPECT_TRUE(boxes().empty()) << "a box for a failed transfer";
    }

    ScratchFolder scratch;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<Heartbeat> heartbeat;
};

// ---- the suite's servers ------------------------------------------------------------------------

using SharedServers = BadInputWindow;

TEST_P(SharedServers, AWrongPasswordIsOneFrenchBoxAndTheRightOneThenConnects) {
    const qsizetype mark = log().size();
    connect_with(QStringLiteral("127.0.0.1"), GetParam().port, QStringLiteral("Pas-le-bon-7#"));
    double seconds = 0;
    const QString text = take_connection_box(&seconds);
    EXPECT_LT(seconds, 20) << "a refused log-in was tried again";
    ASSERT_TRUE(text.startsWith(QStringLiteral("Connexion impossible à 127.0.0.1 :\n\n"))) << text.toStdString();
    // SFTP says it in its own words; vsftpd's reply ("530 Login incorrect.") is the server's own
    // text, quoted as it came.
    if (GetParam().sftp) {
        EXPECT_TRUE(text.endsWith(QStringLiteral("Authentification SFTP refusée : le serveur refuse la méthode password "
                                                 "(méthodes encore possibles : password)")))
            << text.toStdString();
    } else {
        EXPECT_TRUE(text.endsWith(QStringLiteral("\n\n530 Login incorrect."))) << text.toStdString();
    }
    EXPECT_FALSE(speaks_english(text)) << text.toStdString();
    const QString since = log_since(mark);
    EXPECT_EQ(count(since, QStringLiteral("Impossible d'établir une connexion au serveur : ")), 1) << since.toStdString();
    EXPECT_FALSE(since.contains(QStringLiteral("Pas-le-bon-7#")));
    EXPECT_FALSE(connected());
    EXPECT_EQ(window->connection_label()->text(), QStringLiteral("Non connecté"));
    EXPECT_EQ(remote()->status_label()->text(), QStringLiteral("Non connecté à un serveur"));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // The same window, the right password.
    connect_for_real();
}

TEST_P(SharedServers, AnUnreachableHostIsOneFrenchBoxAtOnce) {
    struct Case {
        const char* host;
        int port;  // 0: the server's
        const char* reason;
    };
    const Case cases[] = {
        {"127.0.0.1", 2199, "connexion refusée"},        // nothing listens there
        {"10.254.254.1", 0, "réseau injoignable"},       // no route in this network namespace
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        if (c.port == 0 && routable(c.host)) {
            std::printf("%s is routable here: run through ztest (own network namespace) to try it\n", c.host);
            continue;
        }
        const qsizetype mark = log().size();
        connect_with(QString::fromLatin1(c.host), c.port != 0 ? c.port : GetParam().port, QStringLiteral("tpass"));
        double seconds = 0;
        const QString text = take_connection_box(&seconds);
        EXPECT_LT(seconds, 10) << "an unreachable host was tried again";
        EXPECT_TRUE(text.startsWith(QStringLiteral("Connexion impossible à %1 :\n\n").arg(QString::fromLatin1(c.host))))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.reason))) << text.toStdString();
        EXPECT_FALSE(speaks_english(text)) << text.toStdString();
        EXPECT_EQ(count(log_since(mark), QStringLiteral("Impossible d'établir une connexion au serveur : ")), 1);
        EXPECT_FALSE(connected());
    }
    connect_for_real();
}

INSTANTIATE_TEST_SUITE_P(Servers, SharedServers,
                         ::testing::Values(Server{"vsftpd_explicit_ftps", "FTPS explicite", 2122, false},
                                           Server{"openssh_sftp", "SFTP (SSH)", 2222, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- private servers, killed at will ------------------------------------------------------------

// One server of this test alone (vsftpd over explicit FTPS, or OpenSSH), with a folder of files
// the user may read.
class PrivateServer {
public:
    explicit PrivateServer(bool sftp, int port) : _sftp(sftp) {
        const std::string pki = (testing_support::run_dir() / "pki").string();
        std::random_device seed;
        if (sftp) {
            _sshd = std::make_unique<it::PrivateSshd>("gui-bad-input", port);
            _data = it::run_dir() / ("sshd-gui-bad-input-" + std::to_string(seed()));
            fs::create_directories(_data);
        } else {
            _vsftpd = std::make_unique<it::PrivateVsftpd>(
                "gui-bad-input", port, 32140, 32159,
                std::vector<std::string>{"ssl_enable=YES", "force_local_logins_ssl=YES", "force_local_data_ssl=YES",
                                         "require_ssl_reuse=YES", "rsa_cert_file=" + pki + "/cert.pem",
                                         "rsa_private_key_file=" + pki + "/key.pem",
                                         // Slow at the source: the rest of a file the test cuts
                                         // short is not already on its way in socket buffers.
                                         "local_max_rate=1500000"});
            // tuser's chroot; this process writes into it without root's override.
            fs::permissions(_vsftpd->root(), fs::perms::all);
            _data = _vsftpd->root() / ("donnees-" + std::to_string(seed()));
            fs::create_directories(_data);
        }
        start();
    }
    ~PrivateServer() {
        stop();
        std::error_code ignored;
        fs::remove_all(_data, ignored);
    }
    void start() { _sftp ? _sshd->start() : _vsftpd->start(); }
    void stop() { _sftp ? _sshd->stop() : _vsftpd->stop(); }
    void kill_sessions() { _sftp ? _sshd->kill_sessions() : _vsftpd->kill_sessions(); }
    // Where the files are on this machine, and how the server names that folder.
    const fs::path& data() const { return _data; }
    QString remote_data() const {
        return QString::fromStdString(_sftp ? _data.string() : "/" + _data.filename().string());
    }

private:
    bool _sftp;
    std::unique_ptr<it::PrivateVsftpd> _vsftpd;
    std::unique_ptr<it::PrivateSshd> _sshd;
    fs::path _data;
};

class PrivateServers : public BadInputWindow {
protected:
    void SetUp() override {
        BadInputWindow::SetUp();
        server = std::make_unique<PrivateServer>(GetParam().sftp, GetParam().port);
    }
    void TearDown() override {
        BadInputWindow::TearDown();
        server.reset();
    }
    // Connected, the data folder shown.
    void connect_to_data() {
        connect_for_real();
        if (HasFatalFailure()) return;
        navigate_remote(server->remote_data());
    }
    std::unique_ptr<PrivateServer> server;
};

TEST_P(PrivateServers, ADroppedBrowsingConnectionIsTakenUpAgainThenADeadServerReportedOnce) {
    fs::create_directories(server->data() / "dossier");
    write_plain(server->data() / "dossier" / "dedans.txt", "x");
    connect_to_data();
    ASSERT_FALSE(HasFatalFailure());
    wait_for_remote_row(QStringLiteral("dossier"));

    // The session's process dies; the listener lives: one line, then the folder.
    qsizetype mark = log().size();
    server->kill_sessions();
    double_click_remote(QStringLiteral("dossier"));
    ASSERT_TRUE(wait_until([&] { return remote()->cwd().endsWith(QStringLiteral("/dossier")); }, std::chrono::seconds(30)))
        << log_since(mark).toStdString();
    wait_for_remote_row(QStringLiteral("dedans.txt"));
    QString since = log_since(mark);
    EXPECT_EQ(count(since, QStringLiteral("Connexion perdue (")), 1) << since.toStdString();
    EXPECT_FALSE(speaks_english(line_with(since, QStringLiteral("Connexion perdue ("))))
        << line_with(since, QStringLiteral("Connexion perdue (")).toStdString();
    EXPECT_TRUE(connected());
    EXPECT_TRUE(boxes().empty());

    // The whole server dies: one report, the pane not connected, no box.
    mark = log().size();
    server->stop();
    double_click_remote(QStringLiteral(".."));
    ASSERT_TRUE(wait_until([&] { return log_since(mark).contains(QStringLiteral("Impossible de lire le dossier « ")); },
                           std::chrono::seconds(60)))
        << log_since(mark).toStdString();
    QTest::qWait(500);
    since = log_since(mark);
    const QString report = line_with(since, QStringLiteral("Impossible de lire le dossier « "));
    EXPECT_EQ(count(since, QStringLiteral("Impossible de lire le dossier « ")), 1) << since.toStdString();
    EXPECT_FALSE(speaks_english(report)) << report.toStdString();
    EXPECT_FALSE(remote()->connected());
    EXPECT_TRUE(remote()->status_label()->text().startsWith(QStringLiteral("Erreur : ")))
        << remote()->status_label()->text().toStdString();
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // Back again: "Reconnecter" takes the same site up.
    server->start();
    QAction* reconnect = window->action(QStringLiteral("reconnectAction"));
    ASSERT_TRUE(reconnect->isEnabled());
    reconnect->trigger();
    ASSERT_TRUE(wait_until([&] { return connected() && remote()->connected(); }, std::chrono::seconds(30)))
        << log().right(2000).toStdString();
}

TEST_P(PrivateServers, AServerDyingMidDownloadFailsTheItemOnceKeepsThePartialAndARetryFinishesIt) {
    const std::string bytes = testing_support::pattern_bytes(32 * MiB, 31);
    write_plain(server->data() / "gros.bin", bytes);
    {
        // About five seconds for the whole file, far more than socket buffers hold.
        Settings settings = *window->store().settings();
        settings.speed_limit_down_kbs = 6000;
        window->store().set_settings(settings);
        window->engine().apply_settings();
    }
    connect_to_data();
    ASSERT_FALSE(HasFatalFailure());
    wait_for_remote_row(QStringLiteral("gros.bin"));
    const fs::path target_folder = scratch.path() / "reçus";
    fs::create_directories(target_folder);
    open_local(target_folder);
    const fs::path target = target_folder / "gros.bin";
    const qsizetype mark = log().size();
    drag_down(QStringLiteral("gros.bin"));
    ItemPtr item = the_item();
    ASSERT_TRUE(item);
    ASSERT_TRUE(wait_until([&] { return item->snapshot()->done > 3 * MiB; }, std::chrono::seconds(60)))
        << log_since(mark).toStdString();

    server->stop();
    const double seconds = wait_for_end(item, std::chrono::seconds(90));
    EXPECT_LT(seconds, 60) << "a dead server was waited for";
    ASSERT_EQ(item->state(), TransferState::failed) << log_since(mark).toStdString();
    const std::string error = item->snapshot()->error;
    expect_one_transfer_report(log_since(mark), error);
    expect_failed_row(QStringLiteral("gros.bin"), error);
    EXPECT_FALSE(fs::exists(target)) << "an unfinished file under its final name";
    EXPECT_TRUE(fs::exists(target.string() + ".zuvexpart"));

    // The server is back: retried from the failed list, the file ends whole.
    server->start();
    auto* failed = window->queue_view()->findChild<QTreeView*>(QStringLiteral("failedList"));
    window->queue_view()->setCurrentWidget(failed);
    QModelIndex row;
    for (int r = 0; r < failed->model()->rowCount(); ++r)
        if (failed->model()->index(r, 0).data().toString().endsWith(QStringLiteral("gros.bin"))) row = failed->model()->index(r, 0);
    ASSERT_TRUE(row.isValid());
    const QPoint at = failed->visualRect(row).center();
    QTest::mouseClick(failed->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, failed->viewport()->mapToGlobal(at));
    QApplication::sendEvent(failed->viewport(), &event);
    QMenu* menu = open_menu();
    ASSERT_NE(menu, nullptr);
    QAction* retry = action_named(menu, QStringLiteral("Réessayer / reprendre"));
    ASSERT_TRUE(retry != nullptr && retry->isEnabled());
    retry->trigger();
    menu->close();
    wait_for_end(item, std::chrono::seconds(90));
    EXPECT_EQ(item->state(), TransferState::done) << item->snapshot()->error;
    EXPECT_EQ(it::sha256_of_file(target), it::sha256_of(bytes));
    EXPECT_FALSE(fs::exists(target.string() + ".zuvexpart"));
}

TEST_P(PrivateServers, AFullLocalDiskEndsTheDownloadAtOnceNamingThePath) {
    const SmallDisk disk(scratch.path() / "petit disque", "8m");
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs of our own (needs root)";
    write_plain(server->data() / "gros.bin", testing_support::pattern_bytes(24 * MiB, 32));
    connect_to_data();
    ASSERT_FALSE(HasFatalFailure());
    wait_for_remote_row(QStringLiteral("gros.bin"));
    open_local(disk.path());
    const qsizetype mark = log().size();
    drag_down(QStringLiteral("gros.bin"));
    ItemPtr item = the_item();
    ASSERT_TRUE(item);
    EXPECT_LT(wait_for_end(item, std::chrono::seconds(60)), 20) << "a full disk was written to again";
    ASSERT_EQ(item->state(), TransferState::failed);
    const std::string error = item->snapshot()->error;
    EXPECT_TRUE(error.starts_with("Espace disque local saturé : '" + disk.path().string() + "/")) << error;
    expect_one_transfer_report(log_since(mark), error);
    expect_failed_row(QStringLiteral("gros.bin"), error);
    EXPECT_FALSE(fs::exists(disk.path() / "gros.bin")) << "an unfinished file under its final name";
}

TEST_P(PrivateServers, AFolderWithoutWritePermissionRefusesTheDownloadAtOnce) {
    write_plain(server->data() / "petit.txt", "quelques octets");
    const fs::path folder = scratch.path() / "lecture seule";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    {
        // The fault is real for this process (root's override was dropped in main).
        const int probe = ::open((folder / "essai").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_LT(probe, 0) << "this process still writes into a read-only folder";
    }
    connect_to_data();
    ASSERT_FALSE(HasFatalFailure());
    wait_for_remote_row(QStringLiteral("petit.txt"));
    open_local(folder);
    const qsizetype mark = log().size();
    drag_down(QStringLiteral("petit.txt"));
    ItemPtr item = the_item();
    ASSERT_TRUE(item);
    EXPECT_LT(wait_for_end(item, std::chrono::seconds(60)), 20) << "a refused folder was tried again";
    ASSERT_EQ(item->state(), TransferState::failed);
    const std::string error = item->snapshot()->error;
    EXPECT_TRUE(error.starts_with("Accès refusé sur le fichier local '" + folder.string() + "/")) << error;
    expect_one_transfer_report(log_since(mark), error);
    expect_failed_row(QStringLiteral("petit.txt"), error);
    EXPECT_TRUE(fs::is_empty(folder));
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
}

INSTANTIATE_TEST_SUITE_P(Servers, PrivateServers,
                         ::testing::Values(Server{"vsftpd_explicit_ftps", "FTPS explicite", 2184, false},
                                           Server{"openssh_sftp", "SFTP (SSH)", 2185, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvex

int main(int argc, char** argv) {
    // Both before any thread starts: mounts of this process stay its own, and root's file-access
    // override goes for every thread to come.
    zuvex::g_private_mounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!zuvex::testing_support::drop_file_permission_override()) {
        std::fprintf(stderr, "cannot drop the file-access override\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    zuvex::apply_theme(app);
    return RUN_ALL_TESTS();
}
