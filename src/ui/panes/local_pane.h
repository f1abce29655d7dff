#pragma once
// "Site local": the path field with its history and the drives, the folder tree, the file list
// and a status line. It browses the local disk itself and does the local file management (new
// folder, rename, recycle bin, moves and copies dropped on it); uploads and dropped downloads go
// to the main window as signals, which build the queue items.
#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QWidget>

class QComboBox;
class QFileSystemModel;
class QLabel;
class QSplitter;
class QTimer;
class QToolButton;

namespace zuvex {

class ConfigStore;
class DropTreeView;
class FileList;
class PathRow;
class LocalWorker;
struct LocalOpControl;

class LocalPane final : public QWidget {
    Q_OBJECT
public:
    // Reads `show_hidden_local` and writes `last_local_dir` through `store`. Shows nothing until
    // the first navigate().
    explicit LocalPane(ConfigStore& store, QWidget* parent = nullptr);
    ~LocalPane() override;

    // Opens a folder as typed ("~", $VAR, %VAR%, quotes from a shell, relative paths). A folder
    // that does not exist gives a warning and leaves the pane as it was; returns whether it opened.
    bool navigate(const QString& path);
    // Lists the current folder again.
    void refresh();
    // Absolute path of `name` in the current folder.
    QString full(const QString& name) const;

    const QString& cwd() const { return _cwd; }
    // Set by the main window: uploads are offered only while a server is connected.
    void set_remote_connected(bool connected) { _remote_connected = connected; }
    bool remote_connected() const { return _remote_connected; }

    // Copies, moves, renames, new folders and the recycle bin run on the pane's own worker thread,
    // one after the other; the status line shows the progress. Cancels them all (also Escape or the
    // status line's button); a cancelled operation leaves no half-copied file.
    void cancel_local_work();
    bool local_work_pending() const;

    // For tests and the main window's layout.
    FileList* file_list() const { return _list; }
    DropTreeView* folder_tree() const { return _tree; }
    QComboBox* path_box() const;
    QLabel* status_label() const { return _status; }
    QSplitter* splitter() const { return _splitter; }

Q_SIGNALS:
    // Absolute local paths to upload into the remote pane's folder, the queue started at once.
    void upload_requested(const QStringList& paths);
    // The same, added to the queue without starting it.
    void queue_requested(const QStringList& paths);
    // Names of entries of the remote pane's folder, to download into the local folder `dest`.
    void download_dropped(const QStringList& names, const QString& dest);
    // Emitted by the worker thread when one local operation ended (queued to the GUI thread):
    // the French failure lines, and whether it was cancelled.
    void local_work_ended(const QStringList& failures, bool cancelled);

private:
    using LocalWork = std::function<QStringList(const LocalOpControl&)>;

    void _build_layout();
    void _reveal_in_tree();
    void _run_local(const QString& activity, LocalWork work);
    void _show_progress();
    void _on_local_work_ended(const QStringList& failures, bool cancelled);
    void _build_shortcuts();
    void _fill_drives();
    void _update_status();
    void _activate_row(const QModelIndex& index);
    void _go_to_parent();
    void _open_context_menu(const QPoint& position);
    void _on_list_drop(const QString& source, const QStringList& names, const QString& target);
    void _on_drop(const QString& source, const QStringList& names, const QString& dest);
    void _move_here(const QStringList& names, const QString& dest);
    void _copy_here(const QStringList& paths, const QString& dest);
    QStringList _selected_paths() const;

    void _create_folder();
    void _rename_selected();
    void _trash_selected();
    void _show_in_file_manager();
    void _open_selected();
    void _warn_failures(const QStringList& failures);

    ConfigStore& _store;
    QString _cwd;
    bool _remote_connected = false;
    bool _crowded = false;  // the folder shown holds too many entries to open it in the tree

    PathRow* _path_row = nullptr;
    QSplitter* _splitter = nullptr;
    QFileSystemModel* _folders = nullptr;
    DropTreeView* _tree = nullptr;
    FileList* _list = nullptr;
    QLabel* _status = nullptr;
    QToolButton* _cancel = nullptr;
    QTimer* _progress_tick = nullptr;
    QTimer* _reveal = nullptr;
    QElapsedTimer _reveal_while;  // since the last navigation
    QString _activity;
    int _local_jobs = 0;  // handed to the worker and not reported back yet
    std::unique_ptr<LocalWorker> _worker;  // last: its thread ends before the widgets go
};

}  // namespace zuvex
