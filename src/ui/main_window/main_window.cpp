/*
 * Builds the main window and joins the store, engine, queue and remote browser to its panes, menus
 * and timers. A connection starts in connect_site; its answer arrives later in _on_connected or
 * _on_connect_failed, and counts only while its attempt number is the current one. Uploads and
 * folder downloads are planned by jobs in _builders, then posted to the GUI thread, where enqueue
 * hands them to the queue. Those jobs leave the widgets alone: they log, set dirty marks or post
 * queued calls, and tick shows the result. _finish_close stops everything once, in a fixed order,
 * whether closeEvent or the destructor calls it first.
 */
#include "main_window/main_window.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <cmath>
#include <functional>
#include <string_view>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "app_constants.h"
#include "bridges/overwrite_bridge.h"
#include "config/config_store.h"
#include "config/secure_store.h"
#include "dialogs/diagnostics_dialog.h"
#include "dialogs/file_exists_dialog.h"
#include "dialogs/key_change_boxes.h"
#include "dialogs/message_boxes.h"
#include "dialogs/settings_dialog.h"
#include "dialogs/site_manager_dialog.h"
#include "engine/zuvex_engine.h"
#include "main_window/about_box.h"
#include "main_window/quick_connect_bar.h"
#include "panes/local_pane.h"
#include "panes/remote_browser.h"
#include "panes/remote_pane.h"
#include "queue/queue_manager.h"
#include "queue_view/queue_view.h"
#include "security/redact.h"
#include "sessions/remote_session.h"
#include "sessions/factory/session_factory.h"
#include "transfers/transfer_plans.h"
#include "widgets/file_list.h"
#include "widgets/formatting.h"
#include "widgets/std_icon.h"

namespace zuvex {

namespace {

constexpr int TICK_MS = 250;
constexpr int KEEPALIVE_CHECK_MS = 5000;
constexpr std::size_t HISTORY_SIZE = 10;

// Seconds since the epoch with their fraction, which _refresh_dirty_panes needs to count quarter
// seconds.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

QString app_name() {
    return QString::fromUtf8(APP_NAME);
}

QString idle_title() {
    return QStringLiteral("%1 %2").arg(app_name(), QString::fromUtf8(APP_VERSION));
}

std::unique_ptr<ConfigStore> open_store(const std::optional<std::filesystem::path>& folder) {
    return folder ? std::make_unique<ConfigStore>(*folder) : std::make_unique<ConfigStore>();
}

// The limit itself is excluded: a file of exactly 5,242,880 bytes is too small, one byte more is
// enough.
constexpr std::int64_t BENCH_FILE_MIN_SIZE = 5 * 1024 * 1024;

bool bench_worthy(const RemoteEntry& entry) {
    return !entry.is_dir && entry.size > BENCH_FILE_MIN_SIZE;
}

// The file the throughput benchmark reads: the first selected large file, else the largest of
// the listing (the first listed among equals), else none.
std::optional<BenchFile> bench_file_of(const RemoteEntries& selected, const RemoteEntries& listing,
                                       const std::string& folder) {
    const RemoteEntry* chosen = nullptr;
    const auto selected_file = std::find_if(selected.begin(), selected.end(), bench_worthy);
    if (selected_file != selected.end()) {
        chosen = &*selected_file;
    } else {
        // The strict comparison keeps the earlier of two equal files: with sizes of 6, 9 and 9
        // MiB, the second entry is chosen.
        for (const RemoteEntry& entry : listing)
            if (bench_worthy(entry) && (!chosen || entry.size > chosen->size)) chosen = &entry;
    }
    if (!chosen) return std::nullopt;
    // `chosen` points into one of the caller's lists, so the result takes the name and size by
    // value. An empty folder stands for the root.
    return BenchFile{RemoteSession::join(folder.empty() ? "/" : folder, chosen->name), chosen->size};
}

// Whether a file written at `path` changes the listing of `folder` (both absolute, '/' between
// names): a file of the folder itself does, a file further down only when the folder does not
// list the subfolder it arrived in yet (`listed` tells, by name).
bool changes_listing(std::string folder, const std::string& path, const std::function<bool(const std::string&)>& listed) {
    if (folder.empty()) return false;
    // The closing slash keeps a neighbour with the same beginning out: "/home/ab/f" is not below
    // "/home/a/". The root already ends with one and is not doubled.
    if (!folder.ends_with('/')) folder += '/';
    if (!path.starts_with(folder)) return false;
    // For folder "/home/a" and path "/home/a/x/y.txt" this is "x/y.txt", so `listed` is asked
    // about "x". For "/home/a/y.txt" no slash is left, and the listing changes without asking.
    const std::string_view below = std::string_view(path).substr(folder.size());
    const std::size_t slash = below.find('/');
    return slash == std::string_view::npos || !listed(std::string(below.substr(0, slash)));
}

QString history_label(const QuickConnectEntry& entry) {
    QString text = QString::fromStdString(entry.protocol.empty() ? "ftp" : entry.protocol) + QStringLiteral("://");
    if (!entry.user.empty()) text += QString::fromStdString(entry.user) + QLatin1Char('@');
    text += QString::fromStdString(entry.host);
    if (entry.port != 0) text += QLatin1Char(':') + QString::number(entry.port);
    return text;
}

}  // namespace

MainWindow::MainWindow(std::optional<std::filesystem::path> config_folder, QWidget* parent)
    : QMainWindow(parent) {
    // The logger comes first because the objects below are given log_function(). Its second
    // function supplies the strings to hide: those the engine holds and those of the sites
    // connected to from this window.
    _safe_log = make_safe_logger(
        [this](std::string_view kind, std::string_view message) { _log_queue.push(kind, message); },
        [this] {
            // The engine does not exist yet when the logger is made, hence the test. It is asked
            // before the lock is taken, so no engine code runs while _secrets_lock is held. The
            // lock is needed because jobs log from their own threads while connect_site adds to
            // the list.
            std::vector<std::string> secrets = _engine ? _engine->secrets() : std::vector<std::string>{};
            std::lock_guard guard(_secrets_lock);
            secrets.insert(secrets.end(), _used_secrets.begin(), _used_secrets.end());
            return secrets;
        });
    // Each object is built on earlier ones: the engine takes the store and the bridge's question
    // function, and the queue and the browser take the engine. Keep this order.
    _store = open_store(config_folder);
    _bridge = new OverwriteBridge(this);
    _engine = std::make_unique<ZuvexEngine>(*_store, &create_session, log_function(), _bridge->ask_function());
    _queue = std::make_unique<QueueManager>(*_engine, log_function());
    _browser = std::make_unique<RemoteBrowser>(*_engine, log_function());
    _last_activity = now_seconds();

    setWindowTitle(idle_title());
    // The order is required: menus and toolbar add the actions, the central widget connects to
    // some of them, the status bar listens to the queue view made by _build_central, and
    // _connect_panes needs both panes.
    _build_actions();
    _build_menus();
    _build_toolbar();
    _build_central();
    _build_status_bar();
    _connect_panes();

    _tick_timer = new QTimer(this);
    connect(_tick_timer, &QTimer::timeout, this, &MainWindow::tick);
    _tick_timer->start(TICK_MS);
    _keepalive_timer = new QTimer(this);
    connect(_keepalive_timer, &QTimer::timeout, this, &MainWindow::keepalive_check);
    _keepalive_timer->start(KEEPALIVE_CHECK_MS);

    // These steps use the panes, splitters and labels built above, so they cannot move before the
    // building calls.
    _open_start_folder();
    _restore_geometry();
    _update_boost_label();
    _update_connected(false);
    _look_up_password_protection();
    // Configuration files the store could not read are reported here, once the log exists. With an
    // empty `moved_to` the message names the file itself, otherwise the place it was moved to.
    for (const auto& aside : _store->take_set_aside_files()) {
        log("error", aside.moved_to.empty()
                         ? fmt::format("Fichier de configuration illisible : {}", aside.file.string())
                         : fmt::format("Fichier de configuration illisible, mis de côté : {}", aside.moved_to.string()));
    }
    log("status", fmt::format("{} {} prêt - moteur ZuvexBoost {}", APP_NAME, APP_VERSION,
                              _engine->settings()->zuvex_enabled ? "activé" : "désactivé"));
}

MainWindow::~MainWindow() {
    // Covers a window destroyed without having been closed; after a normal close this call returns
    // at once.
    _finish_close();
    // The panes and the queue view use the browser, the queue and the engine: they go first.
    delete takeCentralWidget();
    // The browser was built on the engine, so it is released here by hand while the engine still
    // exists.
    _browser.reset();
}

void MainWindow::log(std::string_view kind, std::string_view message) {
    _safe_log(kind, message);
}

// The function holds a plain `this`, so whoever keeps it must not outlive the window. It may be
// called from a job's thread, as upload and download do.
LogFn MainWindow::log_function() {
    return [this](std::string_view kind, std::string_view message) { log(kind, message); };
}

// ---- building ---------------------------------------------------------------------------------

void MainWindow::_build_actions() {
    // The object name given here is the key that action() searches by, so renaming one breaks that
    // lookup. The window owns the action.
    const auto make = [this](const char* name, const QString& text, std::optional<QStyle::StandardPixmap> icon = {}) {
        auto* action = new QAction(text, this);
        action->setObjectName(QString::fromUtf8(name));
        if (icon) action->setIcon(std_icon(this, *icon));
        return action;
    };
    _site_manager_action = make("siteManagerAction", QStringLiteral("&Gestionnaire de sites..."), QStyle::SP_DriveNetIcon);
    _site_manager_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+S")));
    connect(_site_manager_action, &QAction::triggered, this, &MainWindow::open_site_manager);
    _save_site_action = make("saveSiteAction", QStringLiteral("Ajouter la connexion actuelle au gestionnaire de sites"));
    connect(_save_site_action, &QAction::triggered, this, &MainWindow::_save_current_site);
    _quit_action = make("quitAction", QStringLiteral("&Quitter"));
    _quit_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    // With the default context the shortcut would work just while this window is active; this one
    // also reaches it from the program's other windows.
    _quit_action->setShortcutContext(Qt::ApplicationShortcut);
    connect(_quit_action, &QAction::triggered, this, &QWidget::close);

    _settings_action = make("settingsAction", QStringLiteral("&Paramètres..."), QStyle::SP_FileDialogDetailedView);
    connect(_settings_action, &QAction::triggered, this, &MainWindow::open_settings);
    _clear_log_action = make("clearLogAction", QStringLiteral("Effacer le journal des messages"));

    _show_log_action = make("showLogAction", QStringLiteral("Journal des messages"));
    _show_log_action->setCheckable(true);
    _show_log_action->setChecked(true);
    _show_queue_action = make("showQueueAction", QStringLiteral("File d'attente des transferts"));
    _show_queue_action->setCheckable(true);
    _show_queue_action->setChecked(true);
    _refresh_action = make("refreshAction", QStringLiteral("Actualiser"));
    _refresh_action->setShortcut(QKeySequence(Qt::Key_F5));
    connect(_refresh_action, &QAction::triggered, this, &MainWindow::refresh_all);

    _process_action = make("processQueueAction", QStringLiteral("Traiter la file d'attente"), QStyle::SP_MediaPlay);
    connect(_process_action, &QAction::triggered, this, [this] { _queue->processing = true; });
    _cancel_all_action = make("cancelAllAction", QStringLiteral("Annuler toutes les opérations"), QStyle::SP_BrowserStop);
    connect(_cancel_all_action, &QAction::triggered, this, [this] { _queue->cancel_all(); });
    _boost_action = make("boostAction", QStringLiteral("ZuvexBoost activé"));
    _boost_action->setIcon(QApplication::windowIcon());
    _boost_action->setCheckable(true);
    // The mark is set before the signal is connected; the other way round, starting with the boost
    // on would run _set_boost, which saves the settings and logs a change nobody made.
    _boost_action->setChecked(_engine->settings()->zuvex_enabled);
    connect(_boost_action, &QAction::toggled, this, &MainWindow::_set_boost);

    _disconnect_action = make("disconnectAction", QStringLiteral("&Déconnecter"), QStyle::SP_DialogCloseButton);
    connect(_disconnect_action, &QAction::triggered, this, &MainWindow::disconnect);
    _reconnect_action = make("reconnectAction", QStringLiteral("&Reconnecter"), QStyle::SP_BrowserReload);
    connect(_reconnect_action, &QAction::triggered, this, [this] {
        // A copy is passed because connect_site begins by disconnecting, which empties _site: a
        // reference to it would point at a destroyed value.
        if (_site) connect_site(Site(*_site));
    });
    _diagnostics_action = make("diagnosticsAction", QStringLiteral("Diagnostic Zuvex (bridage & débit)..."),
                               QStyle::SP_ComputerIcon);
    connect(_diagnostics_action, &QAction::triggered, this, &MainWindow::open_diagnostics);
    _about_action = make("aboutAction", QStringLiteral("À propos de %1").arg(app_name()));
    connect(_about_action, &QAction::triggered, this, &MainWindow::_about);
}

QAction* MainWindow::action(const QString& object_name) const {
    return findChild<QAction*>(object_name);
}

void MainWindow::_build_menus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&Fichier"));
    file->addAction(_site_manager_action);
    file->addAction(_save_site_action);
    file->addSeparator();
    file->addAction(_quit_action);
    QMenu* edit = menuBar()->addMenu(QStringLiteral("É&dition"));
    edit->addAction(_settings_action);
    edit->addAction(_clear_log_action);
    QMenu* view = menuBar()->addMenu(QStringLiteral("&Affichage"));
    view->addAction(_show_log_action);
    view->addAction(_show_queue_action);
    view->addAction(_refresh_action);
    QMenu* transfer = menuBar()->addMenu(QStringLiteral("&Transfert"));
    transfer->addAction(_process_action);
    transfer->addAction(_cancel_all_action);
    transfer->addSeparator();
    transfer->addAction(_boost_action);
    QMenu* server = menuBar()->addMenu(QStringLiteral("&Serveur"));
    server->addAction(_disconnect_action);
    server->addAction(_reconnect_action);
    server->addSeparator();
    server->addAction(_diagnostics_action);
    QMenu* help = menuBar()->addMenu(QStringLiteral("A&ide"));
    help->addAction(_about_action);
}

void MainWindow::_build_toolbar() {
    QToolBar* bar = addToolBar(QStringLiteral("Barre d'outils"));
    bar->setObjectName(QStringLiteral("mainToolbar"));
    bar->setMovable(false);

    auto* sites = new QToolButton;
    sites->setObjectName(QStringLiteral("siteManagerButton"));
    sites->setIcon(std_icon(this, QStyle::SP_DriveNetIcon));
    sites->setToolTip(QStringLiteral("Ouvrir le gestionnaire de sites"));
    // The button has two parts: its face opens the site manager, its arrow the menu of saved
    // sites.
    sites->setPopupMode(QToolButton::MenuButtonPopup);
    _sites_menu = new QMenu(sites);
    sites->setMenu(_sites_menu);
    connect(sites, &QToolButton::clicked, this, &MainWindow::open_site_manager);
    // The menu is filled each time it opens, so it follows the store without being told of
    // changes.
    connect(_sites_menu, &QMenu::aboutToShow, this, &MainWindow::_fill_sites_menu);
    bar->addWidget(sites);
    bar->addSeparator();

    QAction* refresh = bar->addAction(std_icon(this, QStyle::SP_BrowserReload), QStringLiteral("Actualiser les listes de fichiers"));
    // The toolbar's own actions have other icons and texts but pass the click on to the menu's
    // action, so the behaviour is defined in one place.
    connect(refresh, &QAction::triggered, _refresh_action, &QAction::trigger);
    QAction* log_toggle = bar->addAction(std_icon(this, QStyle::SP_FileDialogContentsView), QStringLiteral("Afficher/masquer le journal"));
    // Toggling the checkable menu action, rather than the log itself, keeps the mark in the menu
    // and the log's visibility in step. The queue button below works the same way.
    connect(log_toggle, &QAction::triggered, _show_log_action, &QAction::toggle);
    QAction* queue_toggle = bar->addAction(std_icon(this, QStyle::SP_FileDialogListView), QStringLiteral("Afficher/masquer la file d'attente"));
    connect(queue_toggle, &QAction::triggered, _show_queue_action, &QAction::toggle);
    bar->addSeparator();
    bar->addAction(_process_action);
    bar->addAction(_cancel_all_action);
    bar->addSeparator();
    bar->addAction(_disconnect_action);
    bar->addAction(_reconnect_action);
    bar->addSeparator();
    auto* boost = new QToolButton;
    boost->setObjectName(QStringLiteral("zuvexButton"));
    // The button takes its text, icon and checked state from the action, so it agrees with the
    // menu whichever of them is used, and also when open_settings changes the state.
    boost->setDefaultAction(_boost_action);
    boost->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    bar->addWidget(boost);
    bar->addAction(_diagnostics_action);
}

void MainWindow::_build_central() {
    auto* central = new QWidget;
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(4, 2, 4, 2);
    column->setSpacing(3);

    _quick = new QuickConnectBar;
    connect(_quick, &QuickConnectBar::connect_requested, this, &MainWindow::quickconnect);
    _history_menu = new QMenu(_quick->history_button());
    _quick->history_button()->setMenu(_history_menu);
    connect(_history_menu, &QMenu::aboutToShow, this, &MainWindow::_fill_history);
    column->addWidget(_quick);

    _logview = new MessageLog;
    // The log's actions exist before the log does, so they are connected here and not in
    // _build_actions. The queue view's toggle is connected below for the same reason.
    connect(_clear_log_action, &QAction::triggered, _logview, &QPlainTextEdit::clear);
    connect(_show_log_action, &QAction::toggled, _logview, &QWidget::setVisible);

    _hsplit = new QSplitter(Qt::Horizontal);
    _hsplit->setObjectName(QStringLiteral("paneSplitter"));
    _local = new LocalPane(*_store);
    _remote = new RemotePane(*_browser, log_function());
    _remote->remember_column_widths(*_store);
    _hsplit->addWidget(_local);
    _hsplit->addWidget(_remote);
    // Each pane gets the share of the width its list needs: the remote list has two columns more
    // (permissions, owner), and with equal halves of a 1280-pixel window it would scroll
    // sideways. The splitter scales these to the window; a saved state replaces them.
    _hsplit->setSizes({_local->file_list()->natural_width(), _remote->file_list()->natural_width()});
    _queue_view = new QueueView(*_queue, *_engine);
    connect(_show_queue_action, &QAction::toggled, _queue_view, &QWidget::setVisible);

    _vsplit = new QSplitter(Qt::Vertical);
    _vsplit->setObjectName(QStringLiteral("mainSplitter"));
    _vsplit->addWidget(_logview);
    _vsplit->addWidget(_hsplit);
    _vsplit->addWidget(_queue_view);
    // Starting heights for log, panes and queue. The splitter shares out its real height in these
    // proportions, and _restore_geometry may replace them later.
    _vsplit->setSizes({130, 480, 220});
    column->addWidget(_vsplit, 1);
    // The window now owns the central widget and, through it, the bar, panes, log and queue view;
    // the destructor relies on this to delete them together.
    setCentralWidget(central);
}

void MainWindow::_build_status_bar() {
    _connection_label = new QLabel;
    _connection_label->setObjectName(QStringLiteral("connectionLabel"));
    _speed_label = new QLabel(QStringLiteral("▼ 0 o/s   ▲ 0 o/s"));
    _speed_label->setObjectName(QStringLiteral("speedLabel"));
    _boost_label = new QLabel;
    _boost_label->setObjectName(QStringLiteral("boostLabel"));
    _queue_label = new QLabel;
    _queue_label->setObjectName(QStringLiteral("queueLabel"));
    statusBar()->addWidget(_connection_label);
    statusBar()->addPermanentWidget(_speed_label);
    statusBar()->addPermanentWidget(_boost_label);
    statusBar()->addPermanentWidget(_queue_label);
    connect(_queue_view, &QueueView::status_changed, _queue_label, &QLabel::setText);
}

void MainWindow::_connect_panes() {
    const auto paths = [](const QStringList& list) {
        std::vector<std::filesystem::path> out;
        for (const QString& path : list) out.emplace_back(path.toStdString());
        return out;
    };
    // The local folder is read when a signal arrives, not when it is connected, so a transfer uses
    // the folder shown at that moment.
    const auto local_cwd = [this] { return std::filesystem::path(_local->cwd().toStdString()); };
    // The slots capture `paths` and `local_cwd` by value because both are locals of this method
    // and are gone when a signal comes. The last argument is the difference between the two upload
    // signals: true starts the transfers, false just queues them.
    connect(_local, &LocalPane::upload_requested, this, [=, this](const QStringList& list) {
        upload(paths(list), _remote->cwd().toStdString(), local_cwd(), true);
    });
    connect(_local, &LocalPane::queue_requested, this, [=, this](const QStringList& list) {
        upload(paths(list), _remote->cwd().toStdString(), local_cwd(), false);
    });
    connect(_local, &LocalPane::download_dropped, this, &MainWindow::_download_dropped);
    connect(_remote, &RemotePane::download_requested, this,
            [=, this](const RemoteEntries& entries, const QString& local_dir, bool start) {
                // An empty folder in the signal means the one the local pane shows.
                const std::filesystem::path target = local_dir.isEmpty() ? local_cwd() : std::filesystem::path(local_dir.toStdString());
                download(entries, _remote->cwd().toStdString(), target, start);
            });
    connect(_remote, &RemotePane::upload_dropped, this, [=, this](const QStringList& list, const QString& dest) {
        upload(paths(list), dest.toStdString(), local_cwd(), true);
    });
}

void MainWindow::_open_start_folder() {
    const QString last = QString::fromStdString(_store->settings()->last_local_dir);
    // The last folder may have been removed or unmounted since, so it is used only if it still
    // exists; the home folder is the fallback.
    _local->navigate(!last.isEmpty() && QDir(last).exists() ? last : QDir::homePath());
}

void MainWindow::_download_dropped(const QStringList& names, const QString& local_folder) {
    std::vector<RemoteEntry> entries;
    // The drop carries names alone, so each is looked up in the current remote listing. A name no
    // longer listed is skipped, and the entry is copied because the pointer belongs to the pane.
    for (const QString& name : names)
        if (const RemoteEntry* entry = _remote->entry(name)) entries.push_back(*entry);
    download(entries, _remote->cwd().toStdString(), local_folder.toStdString(), true);
}

void MainWindow::refresh_all() {
    _local->refresh();
    _remote->refresh();
}

// ---- quick connect and history -----------------------------------------------------------------

void MainWindow::_information(const QString& text) {
    show_message(this, QMessageBox::Information, app_name(), text);
}

void MainWindow::quickconnect() {
    QuickConnectInput input = _quick->take_input();
    // Without a site the input holds the refusal and its icon instead; nothing is remembered and
    // no connection starts.
    if (!input.site) {
        show_message(this, input.icon, app_name(), input.refusal);
        return;
    }
    // Remembered before the connection is tried, so a failed attempt can be picked from the
    // history again.
    _remember_history(*input.site);
    connect_site(*input.site);
}

void MainWindow::_remember_history(const Site& site) {
    Settings settings = *_store->settings();
    auto& history = settings.quickconnect_history;
    // Host and user alone identify an entry, so the newest port and protocol win: after bob@h on
    // port 21, connecting to bob@h on port 22 leaves just the second, at the top.
    std::erase_if(history, [&](const QuickConnectEntry& entry) { return entry.host == site.host && entry.user == site.user; });
    history.insert(history.begin(), QuickConnectEntry{site.host, site.user, site.port, site.protocol});
    // The size is tested first because resize would otherwise fill a short history with blank
    // entries. With ten others kept, the new one makes eleven and the last, the oldest, is
    // dropped.
    if (history.size() > HISTORY_SIZE) history.resize(HISTORY_SIZE);
    _store->set_settings(std::move(settings));
}

void MainWindow::_fill_history() {
    _history_menu->clear();
    const auto settings = _store->settings();
    if (settings->quickconnect_history.empty()) {
        _history_menu->addAction(QStringLiteral("(historique vide)"))->setEnabled(false);
        return;
    }
    for (const QuickConnectEntry& entry : settings->quickconnect_history) {
        // The entry is captured by value: the action stays in the menu after `settings`, which
        // holds the list, has gone out of scope.
        connect(_history_menu->addAction(history_label(entry)), &QAction::triggered, this,
                [this, entry] { _apply_history(entry); });
    }
    _history_menu->addSeparator();
    connect(_history_menu->addAction(QStringLiteral("Effacer l'historique")), &QAction::triggered, this, [this] {
        // settings() is read-only, so a change is made on a copy that set_settings then puts in
        // place. The other methods that edit settings do the same.
        Settings settings = *_store->settings();
        settings.quickconnect_history.clear();
        _store->set_settings(std::move(settings));
    });
}

void MainWindow::_apply_history(const QuickConnectEntry& entry) {
    _quick->apply_history(entry);
}

// ---- connection ------------------------------------------------------------------------------

void MainWindow::connect_site(const Site& site) {
    // The earlier connection is ended first, which also gives back its wait cursor and outdates
    // its pending answer. `site` must not refer to _site, since this call empties it.
    if (_site) disconnect();
    {
        std::lock_guard guard(_secrets_lock);
        // The secrets are listed before the connection starts, so that its first messages can
        // already be filtered. They stay after a disconnection because late messages may still
        // quote them.
        for (std::string& secret : site.secrets()) _used_secrets.push_back(std::move(secret));
    }
    _site = site;
    setWindowTitle(QStringLiteral("%1 - %2 - %3")
                       .arg(QString::fromStdString(site.name), QString::fromStdString(site.display()), app_name()));
    _update_connected(false);
    _remote->set_status(QStringLiteral("Connexion en cours..."));
    // Override cursors stack, so each one set needs one restore. The flag tells whether this
    // window has one pending.
    if (!_connect_cursor) QApplication::setOverrideCursor(Qt::WaitCursor);
    _connect_cursor = true;
    // Both answers carry this number and are dropped when it is no longer current: if attempt 3 is
    // running and the user disconnects, the counter becomes 4 and the answer to 3 does nothing.
    const int attempt = ++_connect_attempt;
    _browser->connect_to(
        site,
        [this, attempt, site](std::any home) {
            // The browser's result must hold a std::string, the home folder; any other type would
            // throw here.
            if (attempt == _connect_attempt) _on_connected(site, std::any_cast<std::string>(home));
        },
        [this, attempt, site](std::exception_ptr error) {
            if (attempt == _connect_attempt) _on_connect_failed(site, _browser->describe(error), key_change_of(error));
        });
}

void MainWindow::_on_connected(const Site& site, const std::string& home) {
    // Reads and clears the flag in one step, so the cursor is restored once however many of the
    // ending paths run.
    if (std::exchange(_connect_cursor, false)) QApplication::restoreOverrideCursor();
    _update_connected(true);
    // The site's own remote folder comes first, then the home folder the server reported, then the
    // root.
    const std::string start = !site.remote_dir.empty() ? site.remote_dir : !home.empty() ? home : "/";
    _remote->set_connected(true, QString::fromStdString(start));
    const QString local = QString::fromStdString(site.local_dir);
    if (!local.isEmpty() && QDir(local).exists()) _local->navigate(local);
}

void MainWindow::_on_connect_failed(const Site& site, const QString& message, const std::optional<KeyChange>& change) {
    if (std::exchange(_connect_cursor, false)) QApplication::restoreOverrideCursor();
    log("error", fmt::format("Impossible d'établir une connexion au serveur : {}", message.toStdString()));
    // Forgetting the site must come before _update_connected, which keeps Reconnect enabled as
    // long as _site has a value.
    _site.reset();
    _update_connected(false);
    _remote->set_connected(false);
    const QString host = QString::fromStdString(site.host);
    // Without a key change the failure is just shown. With one, the user is asked about the new
    // key instead of getting the plain error.
    if (!change) {
        show_message(this, QMessageBox::Critical, app_name(),
                     QStringLiteral("Connexion impossible à %1 :\n\n%2").arg(host, message));
        return;
    }
    // The site and the change are copied because the box is answered after this method has
    // returned. The fingerprint is stored before the new attempt, so that attempt is checked
    // against the key just accepted.
    show_key_change(this, host, *change, [this, site, change = *change] {
        _store->trust_fingerprint(change.trust_key, change.presented);
        log("status", fmt::format("Nouvelle empreinte de {} enregistrée à votre demande : {}", change.trust_key,
                                  change.presented));
        connect_site(site);
    });
}

void MainWindow::disconnect() {
    ++_connect_attempt;  // an attempt still running is answered by nobody
    if (std::exchange(_connect_cursor, false)) QApplication::restoreOverrideCursor();
    _browser->disconnect_from_server();
    _site.reset();
    _update_connected(false);
    _remote->set_connected(false);
    setWindowTitle(idle_title());
}

void MainWindow::_update_connected(bool ok) {
    _disconnect_action->setEnabled(ok);
    _diagnostics_action->setEnabled(ok);
    _save_site_action->setEnabled(ok);
    // Reconnect is also offered during an attempt, when `ok` is false but the site is set, so a
    // slow one can be started again.
    _reconnect_action->setEnabled(ok || _site.has_value());
    _local->set_remote_connected(ok);
    const auto session = _browser->session();
    // The label needs a live session as well as the site, because the session tells whether the
    // link is encrypted. If either is missing it reads as not connected, and the empty style
    // removes the previous colour.
    if (!ok || !session || !_site) {
        _connection_label->setText(QStringLiteral("Non connecté"));
        _connection_label->setStyleSheet(QString());
        return;
    }
    const QString host = QString::fromStdString(_site->host);
    if (session->secure) {
        _connection_label->setText(QStringLiteral("🔒 Connexion chiffrée - %1").arg(host));
        _connection_label->setStyleSheet(QStringLiteral("color:#1a7f37;"));
    } else {
        _connection_label->setText(QStringLiteral("⚠ Connexion non chiffrée - %1").arg(host));
        _connection_label->setStyleSheet(QStringLiteral("color:#b36b00;"));
    }
}

// ---- sites and settings -------------------------------------------------------------------------

void MainWindow::_fill_sites_menu() {
    _sites_menu->clear();
    const auto sites = _store->sites();
    if (sites->empty()) _sites_menu->addAction(QStringLiteral("(aucun site enregistré)"))->setEnabled(false);
    for (const Site& site : *sites) {
        QAction* entry = _sites_menu->addAction(std_icon(this, QStyle::SP_DriveNetIcon), QString::fromStdString(site.name));
        // The site is captured by value, since the store's list may have been replaced by the time
        // the entry is clicked.
        connect(entry, &QAction::triggered, this, [this, site] { connect_site(site.copy()); });
    }
}

void MainWindow::_save_current_site() {
    if (!_site) return;
    std::vector<Site> sites = *_store->sites();
    const std::string key = _site->key();
    // Sites are compared by key(), not by name, so renaming a saved site does not let it be added
    // twice.
    if (std::any_of(sites.begin(), sites.end(), [&](const Site& saved) { return saved.key() == key; })) {
        _information(QStringLiteral("Ce site existe déjà dans le gestionnaire."));
        return;
    }
    sites.push_back(_site->copy());
    _store->set_sites(std::move(sites));
    try {
        // A failed write arrives as an exception. The user is warned and the method leaves, so the
        // message of success below is logged only after a write that worked.
        _store->save_sites();
    } catch (const std::exception& error) {
        show_warning(this, QString::fromStdString(error.what()));
        return;
    }
    log("status", fmt::format("Site « {} » ajouté au gestionnaire de sites", _site->name));
}

void MainWindow::open_site_manager() {
    // Without a current site the id is empty, matches nothing, and the dialog falls back to its
    // first site.
    auto* dialog = new SiteManagerDialog(*_store, _site ? _site->id : std::string(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &SiteManagerDialog::connect_requested, this, [this](const Site& site) { connect_site(site); });
    dialog->open();
}

void MainWindow::open_diagnostics() {
    // The browser's own site is preferred, and _site is used if it has none. With neither there is
    // nothing to diagnose.
    std::optional<Site> site = _browser->site();
    if (!site) site = _site;
    if (!site) return;
    const std::string folder = _remote->cwd().toStdString();
    DiagnosticRequest request;
    request.bench_file = bench_file_of(_remote->selected_entries(), _remote->entries(), folder);
    // Left unset when the remote pane shows no folder, so the request does not name an empty path.
    if (!folder.empty()) request.writable_dir = folder;
    auto* dialog = new DiagnosticsDialog(*_engine, std::move(*site), std::move(request), this);
    dialog->setObjectName(QStringLiteral("diagnosticsDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void MainWindow::open_settings() {
    auto* dialog = new SettingsDialog(*_store, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The engine takes the stored settings first, so the value read next is the new one. If it
    // differs from the action's mark, setChecked emits toggled and _set_boost runs, storing the
    // same value again.
    connect(dialog, &QDialog::accepted, this, [this] {
        _engine->apply_settings();
        const bool enabled = _engine->settings()->zuvex_enabled;
        if (_boost_action->isChecked() != enabled) _boost_action->setChecked(enabled);
        // Needed even when the switch did not move, because the label also shows the number of
        // segments.
        _update_boost_label();
    });
    dialog->open();
}

void MainWindow::_set_boost(bool on) {
    Settings settings = *_store->settings();
    settings.zuvex_enabled = on;
    // The new value is in the store before the file is written. A failed write is just logged, and
    // the label, which reads the store, still follows the switch.
    _store->set_settings(std::move(settings));
    try {
        _store->save_settings();
    } catch (const std::exception& error) {
        log("error", error.what());
    }
    _update_boost_label();
    log("status", on ? "ZuvexBoost activé" : "ZuvexBoost désactivé");
}

void MainWindow::_update_boost_label() {
    const auto settings = _store->settings();
    if (settings->zuvex_enabled) {
        _boost_label->setText(QStringLiteral("⚡ ZuvexBoost x%1").arg(settings->zuvex_max_segments));
        _boost_label->setStyleSheet(QStringLiteral("color:#ff5a1f;font-weight:bold;"));
    } else {
        _boost_label->setText(QStringLiteral("ZuvexBoost désactivé"));
        _boost_label->setStyleSheet(QStringLiteral("color:#888;"));
    }
}

// ---- transfers ---------------------------------------------------------------------------------

std::optional<Site> MainWindow::_require_site() {
    if (!_site) {
        _information(QStringLiteral("Connectez-vous d'abord à un serveur."));
        return std::nullopt;
    }
    if (std::optional<Site> browsing = _browser->site()) return browsing;
    return _site;
}

// Hands planned files from a job's thread to the GUI thread, where enqueue must run because it
// changes _last_activity and the queue. The call is queued, so the job does not wait for it.
void MainWindow::_post_items(std::vector<TransferRequest> requests, bool start) {
    QMetaObject::invokeMethod(
        this,
        [this, requests = std::move(requests), start] {
            // Tested when the call runs, not when it is posted: the window may have closed in
            // between, and its queue is then shut down.
            if (!_closed) enqueue(requests, start);
        },
        Qt::QueuedConnection);
}

void MainWindow::upload(const std::vector<std::filesystem::path>& paths, const std::string& remote_folder,
                        const std::filesystem::path& local_base, bool start) {
    const std::optional<Site> site = _require_site();
    if (!site || paths.empty()) return;
    const std::string target = remote_folder.empty() ? "/" : remote_folder;
    // The job runs on another thread after this method has returned, so the site, paths and
    // folders are captured by value and no widget is read from inside it.
    _builders.start([this, site = *site, paths, target, local_base, start](const CancelToken& cancel) {
        const LogFn log = log_function();
        UploadPlan plan = plan_upload(site, paths, local_base, target, cancel, log);
        // Said when every pick was unreadable or empty: otherwise the drop would end in silence.
        if (plan.files.empty() && plan.empty_folders.empty() && !cancel.cancelled()) log("status", "Aucun fichier à envoyer.");
        // A folder without files gives no transfer that could create it, so such folders are made
        // here over a session of their own. An error ends this step alone: the files found are
        // still queued below.
        if (!plan.empty_folders.empty()) {
            try {
                auto session = _engine->new_session(site, {}, cancel);
                for (const std::string& folder : plan.empty_folders) session->mkdirs(folder);
                session->close();
                // Sets a mark rather than refreshing, since this is not the GUI thread; tick does
                // the refresh.
                _remote_dirty = true;
            } catch (const std::exception& error) {
                log("error", fmt::format("Création des dossiers vides : {}", error.what()));
            }
        }
        _post_items(std::move(plan.files), start);
    });
}

void MainWindow::download(const std::vector<RemoteEntry>& entries, const std::string& remote_folder,
                          const std::filesystem::path& local_folder, bool start) {
    const std::optional<Site> site = _require_site();
    if (!site || entries.empty()) return;
    // Single files need no further listing and are queued at once. Folders must first be walked on
    // the server, which may take long, so they go to a job.
    std::vector<TransferRequest> files;
    std::vector<RemoteEntry> folders;
    for (const RemoteEntry& entry : entries) {
        if (entry.is_dir) folders.push_back(entry);
        else files.push_back(download_request(*site, entry, remote_folder, local_folder));
    }
    // Does nothing when just folders were picked, as enqueue ignores an empty list.
    enqueue(files, start);
    if (folders.empty()) return;
    log("status", fmt::format("Analyse récursive de {} dossier(s) distant(s)...", folders.size()));
    _builders.start([this, site = *site, folders, remote_folder, local_folder, start](const CancelToken& cancel) {
        const LogFn log = log_function();
        std::unique_ptr<RemoteSession> session;
        try {
            // The walk has its own session, so browsing in the remote pane does not wait for it.
            session = _engine->new_session(site, {}, cancel);
        } catch (const std::exception& error) {
            log("error", fmt::format("Analyse des dossiers impossible : {}", error.what()));
            return;
        }
        DownloadPlan plan = plan_download_tree(*session, site, folders, remote_folder, local_folder, cancel, log);
        session->close();
        // An error during the walk is logged but does not discard the plan: the files found up to
        // then are queued all the same.
        if (!plan.error.empty()) log("error", fmt::format("Erreur pendant l'analyse : {}", plan.error));
        _local_dirty = true;
        _post_items(std::move(plan.files), start);
    });
}

void MainWindow::enqueue(const std::vector<TransferRequest>& requests, bool start) {
    // Keeps a message about zero files out of the log when a plan turns out empty.
    if (requests.empty()) return;
    std::vector<ItemPtr> items;
    items.reserve(requests.size());
    double total = 0;
    for (const TransferRequest& request : requests) {
        items.push_back(std::make_shared<QueueItem>(request));
        total += static_cast<double>(request.size);
    }
    _queue->add(items, start);
    log("status", fmt::format("{} fichier(s) ajouté(s) à la file d'attente ({})", items.size(),
                              human_size(total).toStdString()));
    // New transfers count as activity, so the next keep-alive is put off.
    _last_activity = now_seconds();
}

// ---- timers ------------------------------------------------------------------------------------

void MainWindow::tick() {
    // Messages from every thread gather in the log queue and reach the widget here, on the GUI
    // thread.
    _logview->flush(_log_queue);
    const Rates rates = _queue_view->tick();
    const auto speed = [](double rate) {
        // human_speed may give an empty text, which would leave a bare arrow in the status bar.
        const QString text = human_speed(rate);
        return text.isEmpty() ? QStringLiteral("0 o/s") : text;
    };
    _speed_label->setText(QStringLiteral("▼ %1   ▲ %2").arg(speed(rates.down), speed(rates.up)));
    // Events come before the refresh, so a file that finished since the last tick can show in its
    // pane during this one.
    _take_queue_events();
    _refresh_dirty_panes();
}

void MainWindow::_refresh_dirty_panes() {
    // While transfers run, refreshes wait for one quarter second in six, about every 1.5 s. At
    // 1000.30 s the count is 4001, which leaves 5, so nothing happens; at 1000.50 s it is 4002,
    // which divides evenly, and the panes may refresh. The marks stay set meanwhile, and an idle
    // queue is not held back.
    const auto quarter_seconds = static_cast<long long>(std::floor(now_seconds() * 4));
    if (_queue->running_count() > 0 && quarter_seconds % 6 != 0) return;
    // The mark is read and cleared in one step, before the refresh, so a job that sets it during
    // the listing causes another refresh instead of being lost.
    if (_local_dirty.exchange(false)) _local->refresh();
    // The connection is tested first, so without one the remote mark is kept rather than spent on
    // a refresh that cannot happen.
    if (_remote->connected() && _remote_dirty.exchange(false)) _remote->refresh();
}

void MainWindow::_take_queue_events() {
    for (const QueueEvent& event : _queue->take_events()) {
        _last_activity = now_seconds();
        if (event.kind == QueueEventKind::done && event.item) {
            _mark_changed_pane(*event.item->snapshot());
        } else if (event.kind == QueueEventKind::queue_empty) {
            // The overwrite answers given for the whole queue end with it, so the next batch asks
            // again.
            _engine->clear_queue_overwrite_rules();
            log("status", "File d'attente traitée.");
            // Asks the desktop to draw attention to the window, which has no effect if it is
            // already active.
            QApplication::alert(this);
        }
    }
}

// A pane lists its folder again (at the next refresh) only for a file that changes what it
// shows: hundreds of files arriving in a subfolder it already lists change nothing there.
void MainWindow::_mark_changed_pane(const ItemSnapshot& item) {
    // A download writes on this computer, so it concerns the local pane; an upload concerns the
    // remote one. Each is compared with the folder its pane shows now, which may no longer be the
    // one the transfer began from.
    if (item.direction == Direction::download) {
        const auto& rows = _local->file_list()->file_model().rows();
        const auto listed = [&](const std::string& name) {
            const QString text = QString::fromStdString(name);
            return std::any_of(rows.begin(), rows.end(), [&](const FileRow& row) { return row.name == text; });
        };
        if (changes_listing(_local->cwd().toStdString(), item.local_path.string(), listed)) _local_dirty = true;
    } else {
        const auto listed = [this](const std::string& name) { return _remote->entry(QString::fromStdString(name)) != nullptr; };
        if (changes_listing(_remote->cwd().toStdString(), item.remote_path, listed)) _remote_dirty = true;
    }
}

void MainWindow::keepalive_check() {
    const int interval = _engine->settings()->keepalive_interval;
    // An interval of 0 turns keep-alives off. With 30, nothing is sent at exactly 30 s of quiet,
    // and since the check runs every 5 s the signal goes out somewhere between 30 and 35 s.
    if (interval == 0 || !_site || now_seconds() - _last_activity <= interval) return;
    // Reset before sending, so the next keep-alive waits a full interval instead of going out at
    // the next check.
    _last_activity = now_seconds();
    _browser->keepalive();
}

// ---- about -------------------------------------------------------------------------------------

void MainWindow::_look_up_password_protection() {
    // The Secret Service may take seconds to answer: asked once, off the GUI thread. An about box
    // opened meanwhile says what the answer is when it comes. (The window outlives the thread: its
    // builders are joined before it goes.)
    _builders.start([this, protection = _protection](const CancelToken&) {
        // Asked before the lock is taken: _protection_text takes the same lock on the GUI thread
        // and would freeze the window for as long as the service is silent.
        std::optional<std::string> holder = sealing_key_holder();
        {
            std::lock_guard guard(protection->lock);
            protection->known = true;
            protection->holder = std::move(holder);
        }
        // Posted to the GUI thread because it may rewrite an open box, and after the answer is
        // stored, so the box reads the new text.
        QMetaObject::invokeMethod(this, [this] { _update_about_box(); }, Qt::QueuedConnection);
    });
}

QString MainWindow::_protection_text() const {
    // Both fields are read under one lock, so `known` cannot be seen as true beside a holder not
    // yet written.
    std::lock_guard guard(_protection->lock);
    return password_protection_text(_protection->known, _protection->holder);
}

void MainWindow::_about() {
    // The box is remembered so that the answer on the key, if it comes while the box is open, can
    // replace its text.
    _about_box = show_about(this, _protection_text());
}

void MainWindow::_update_about_box() {
    if (_about_box) update_about(_about_box, _protection_text());
}

// ---- geometry and closing ----------------------------------------------------------------------

namespace {

// Qt's saved states are raw bytes, while the settings hold strings; base64 carries them through a
// text file unchanged. to_base64 is the reverse.
QByteArray from_base64(const std::string& text) {
    return QByteArray::fromBase64(QByteArray::fromStdString(text));
}

std::string to_base64(const QByteArray& bytes) {
    return bytes.toBase64().toStdString();
}

}  // namespace

void MainWindow::_apply_default_geometry() {
    // The preferred size, but never larger than the screen's free area: on a 1280x800 screen a
    // taller window would put its status bar below the screen's edge. Room is left for the frame
    // the window manager adds around it.
    constexpr QSize PREFERRED(1280, 860);
    constexpr QSize FRAME_ALLOWANCE(16, 48);
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    // With no screen to measure, the preferred size is used and the position is left to the window
    // system.
    if (!screen) {
        resize(PREFERRED);
        return;
    }
    const QRect free_area = screen->availableGeometry();
    // A free area of 1280x800 less the allowance is 1264x752, so the window opens at that size
    // instead of 1280x860. The minimum size is applied last and wins on a very small screen, where
    // a smaller window would squash its content.
    const QSize size = PREFERRED.boundedTo(free_area.size() - FRAME_ALLOWANCE).expandedTo(minimumSizeHint());
    resize(size);
    move(free_area.center() - QPoint(size.width() / 2, size.height() / 2));
}

// Pairs each splitter with the settings field that holds its state. Restoring and storing both
// walk this list, so a new splitter needs just one row here.
std::vector<MainWindow::RememberedSplitter> MainWindow::_remembered_splitters() const {
    return {{_vsplit, &Settings::window_state},
            {_hsplit, &Settings::window_panes_state},
            {_local->splitter(), &Settings::local_pane_state},
            {_remote->splitter(), &Settings::remote_pane_state}};
}

void MainWindow::_restore_geometry() {
    const auto settings = _store->settings();
    // The default applies both on a first start, when nothing is saved, and when Qt refuses the
    // saved bytes.
    if (settings->window_geometry.empty() || !restoreGeometry(from_base64(settings->window_geometry)))
        _apply_default_geometry();
    // A state missing (a settings file from before it was kept) or unreadable leaves the splitter
    // as first built.
    for (const auto& [splitter, field] : _remembered_splitters()) {
        const std::string& state = settings.get()->*field;
        if (!state.empty()) splitter->restoreState(from_base64(state));
    }
}

void MainWindow::_store_geometry() {
    // Starts from the current settings, so that the fields not touched here are written back as
    // they were.
    Settings settings = *_store->settings();
    settings.window_geometry = to_base64(saveGeometry());
    for (const auto& [splitter, field] : _remembered_splitters()) settings.*field = to_base64(splitter->saveState());
    _store->set_settings(std::move(settings));
    // Caught so that an unwritable settings file cannot stop the window from closing; the layout
    // of this session is then not kept.
    try {
        _store->save_settings();
    } catch (const std::exception& error) {
        log("error", error.what());
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // With transfers running, this close is refused and the question opens without blocking. Yes
    // sets the flag and calls close() again, which comes back here and passes the test; any other
    // answer leaves the window open.
    if (!_close_confirmed && _queue->running_count() > 0) {
        event->ignore();
        QMessageBox* box = show_message(this, QMessageBox::Question, app_name(),
                                        QStringLiteral("Des transferts sont en cours. Quitter quand même ?\n"
                                                       "(Les téléchargements pourront être repris.)"),
                                        QMessageBox::Yes | QMessageBox::No);
        box->setObjectName(QStringLiteral("closeQuestion"));
        box->button(QMessageBox::Yes)->setText(QStringLiteral("Oui"));
        box->button(QMessageBox::No)->setText(QStringLiteral("Non"));
        // Enter alone then keeps the program running, so a hasty key press does not stop the
        // transfers.
        box->setDefaultButton(QMessageBox::No);
        connect(box, &QMessageBox::finished, this, [this](int answer) {
            if (answer != QMessageBox::Yes) return;
            _close_confirmed = true;
            close();
        });
        return;
    }
    // Taken before the shutdown, while the window and its splitters still have the shape the user
    // left.
    _store_geometry();
    _finish_close();
    event->accept();
}

void MainWindow::_finish_close() {
    // closeEvent and the destructor both come here, and the second call must not shut the same
    // objects down again.
    if (_closed) return;
    // Set before anything stops, so file lists that jobs have already posted are dropped by
    // _post_items instead of reaching a queue that is shut down.
    _closed = true;
    // A connection still being made gets an outdated number, so its answer no longer changes the
    // window.
    ++_connect_attempt;
    if (std::exchange(_connect_cursor, false)) QApplication::restoreOverrideCursor();
    // The timers stop before the queue and engine do, so no tick or keep-alive uses them once they
    // are shut down.
    _tick_timer->stop();
    _keepalive_timer->stop();
    // Transfers first: cancelled, they keep their resume states. Only then is an open file-exists
    // question closed, so a transfer waiting on it ends as cancelled, not as a skipped file.
    _queue->shutdown();
    _engine->shutdown();
    // Jobs still planning are told to stop through their cancel token, which the planning and
    // session calls receive.
    _builders.cancel_all();
    _bridge->shut();
}

}  // namespace zuvex
