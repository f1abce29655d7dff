#pragma once
// The main window owns the running program: the configuration store, the engine, the queue and
// the bridge that lets transfer threads ask the user about an existing file. Every thread logs
// through log(); the GUI thread's 250 ms tick shows the log, the queue's events and the status
// bar, and a 5 s timer keeps the browsing connection alive. The GUI thread never waits for the
// network or a transfer: work runs on the core's threads and comes back through queued calls.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include "config/settings.h"
#include "config/site.h"
#include "dialogs/key_change_boxes.h"
#include "engine/transfer_request.h"
#include "sessions/remote_entry.h"
#include "main_window/message_log.h"
#include "transfers/build_threads.h"
#include "util/log.h"

class QAction;
class QLabel;
class QMenu;
class QSplitter;
class QTimer;
class QToolButton;

namespace zuvex {

class ConfigStore;
class LocalPane;
class OverwriteBridge;
class QueueManager;
class QuickConnectBar;
class QueueView;
class RemoteBrowser;
class RemotePane;
class ZuvexEngine;
struct ItemSnapshot;
struct QuickConnectEntry;

class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    // `config_folder`: where settings, sites and pins live; the user's configuration folder when
    // absent (tests give a temporary one).
    explicit MainWindow(std::optional<std::filesystem::path> config_folder = std::nullopt, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Any thread; only queues the message (masked of every password the program knows).
    void log(std::string_view kind, std::string_view message);
    LogFn log_function();

    void quickconnect();
    void connect_site(const Site& site);
    void disconnect();
    // Uploads local files and folders into `remote_folder`; relative paths count from
    // `local_base`. Folders are expanded on a background thread; their items join the queue later.
    void upload(const std::vector<std::filesystem::path>& paths, const std::string& remote_folder,
                const std::filesystem::path& local_base, bool start = true);
    // Downloads entries of `remote_folder` into `local_folder`: files join the queue at once,
    // folders are walked on a background thread with a session of their own.
    void download(const std::vector<RemoteEntry>& entries, const std::string& remote_folder,
                  const std::filesystem::path& local_folder, bool start = true);
    // Adds transfers to the queue and starts it when `start`.
    void enqueue(const std::vector<TransferRequest>& requests, bool start);
    // The local pane, then the remote pane when connected, list their folders again.
    void refresh_all();
    // The diagnostics window for the browsing site (else the current one), with the benchmark
    // file taken from the remote pane's selection or listing.
    void open_diagnostics();

    ConfigStore& store() { return *_store; }
    ZuvexEngine& engine() { return *_engine; }
    QueueManager& queue() { return *_queue; }
    OverwriteBridge& overwrite_bridge() { return *_bridge; }
    RemoteBrowser& browser() { return *_browser; }
    QuickConnectBar* quick_connect_bar() const { return _quick; }
    LocalPane* local_pane() const { return _local; }
    RemotePane* remote_pane() const { return _remote; }
    QueueView* queue_view() const { return _queue_view; }
    MessageLog* message_log() const { return _logview; }
    const std::optional<Site>& current_site() const { return _site; }
    QLabel* connection_label() const { return _connection_label; }
    QLabel* speed_label() const { return _speed_label; }
    QLabel* boost_label() const { return _boost_label; }
    QLabel* queue_label() const { return _queue_label; }
    QSplitter* vertical_splitter() const { return _vsplit; }
    QSplitter* horizontal_splitter() const { return _hsplit; }
    QMenu* history_menu() const { return _history_menu; }
    QAction* action(const QString& object_name) const;

    // The periodic work, public for tests that do not want to wait for the timers.
    void tick();
    void keepalive_check();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_actions();
    void _build_menus();
    void _build_toolbar();
    void _build_central();
    void _build_status_bar();
    void _fill_history();
    void _apply_history(const QuickConnectEntry& entry);
    void _remember_history(const Site& site);
    void _fill_sites_menu();
    void _save_current_site();
    void open_site_manager();
    void open_settings();
    void _set_boost(bool on);
    void _update_boost_label();
    void _update_connected(bool ok);
    void _connect_panes();
    void _open_start_folder();
    void _on_connected(const Site& site, const std::string& home);
    // A changed server key gets its own box, from which the user may trust the new key.
    void _on_connect_failed(const Site& site, const QString& message, const std::optional<KeyChange>& change);
    void _download_dropped(const QStringList& names, const QString& local_folder);
    void _refresh_dirty_panes();
    void _take_queue_events();
    void _mark_changed_pane(const ItemSnapshot& item);
    void _about();
    QString _protection_text() const;
    void _update_about_box();
    void _look_up_password_protection();
    void _apply_default_geometry();
    struct RememberedSplitter {
        QSplitter* splitter;
        std::string Settings::*state;  // Base64 of QSplitter::saveState()
    };
    // Every splitter whose sizes the next start restores, with the setting that keeps them.
    std::vector<RememberedSplitter> _remembered_splitters() const;
    void _restore_geometry();
    void _store_geometry();
    void _finish_close();
    void _information(const QString& text);
    // The site transfers go to; absent (the user has been told) when none is current.
    std::optional<Site> _require_site();
    // From a builder thread: the requests join the queue on the GUI thread.
    void _post_items(std::vector<TransferRequest> requests, bool start);

    // First: every thread below logs until it ends.
    LogQueue _log_queue;
    LogFn _safe_log;
    mutable std::mutex _secrets_lock;
    std::vector<std::string> _used_secrets;  // of every site connected to in this run

    std::unique_ptr<ConfigStore> _store;
    OverwriteBridge* _bridge = nullptr;  // child of the window
    std::unique_ptr<ZuvexEngine> _engine;
    std::unique_ptr<QueueManager> _queue;
    // Browses on its own thread and session; it ends before the engine it opens sessions with.
    std::unique_ptr<RemoteBrowser> _browser;
    // Last: the threads that build transfers use the engine, so they end before it.
    BuildThreads _builders;

    std::optional<Site> _site;
    int _connect_attempt = 0;  // outcomes of an attempt replaced since are dropped
    bool _connect_cursor = false;
    std::atomic<double> _last_activity{0};
    std::atomic<bool> _local_dirty{false};
    std::atomic<bool> _remote_dirty{false};
    bool _close_confirmed = false;
    bool _closed = false;

    struct Protection {
        std::mutex lock;
        bool known = false;
        std::optional<std::string> holder;
    };
    std::shared_ptr<Protection> _protection = std::make_shared<Protection>();

    QuickConnectBar* _quick = nullptr;
    MessageLog* _logview = nullptr;
    QSplitter* _vsplit = nullptr;
    QSplitter* _hsplit = nullptr;
    LocalPane* _local = nullptr;
    RemotePane* _remote = nullptr;
    QueueView* _queue_view = nullptr;
    QLabel* _connection_label = nullptr;
    QLabel* _speed_label = nullptr;
    QLabel* _boost_label = nullptr;
    QLabel* _queue_label = nullptr;
    QPointer<QMessageBox> _about_box;
    QMenu* _history_menu = nullptr;
    QMenu* _sites_menu = nullptr;
    QTimer* _tick_timer = nullptr;
    QTimer* _keepalive_timer = nullptr;

    QAction* _site_manager_action = nullptr;
    QAction* _save_site_action = nullptr;
    QAction* _quit_action = nullptr;
    QAction* _settings_action = nullptr;
    QAction* _clear_log_action = nullptr;
    QAction* _show_log_action = nullptr;
    QAction* _show_queue_action = nullptr;
    QAction* _refresh_action = nullptr;
    QAction* _process_action = nullptr;
    QAction* _cancel_all_action = nullptr;
    QAction* _boost_action = nullptr;
    QAction* _disconnect_action = nullptr;
    QAction* _reconnect_action = nullptr;
    QAction* _diagnostics_action = nullptr;
    QAction* _about_action = nullptr;
};

}  // namespace zuvex
