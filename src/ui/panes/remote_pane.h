#pragma once
// "Site distant": the path field with its history, the remote folder tree, the file list and a
// status line. Every server operation runs through the RemoteBrowser's worker; the pane shows the
// outcome when it arrives. Transfers are never started here: the pane asks the main window with
// `download_requested` and `upload_dropped`.
#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <QStringList>
#include <QWidget>

#include "panes/remote_listing.h"
#include "sessions/remote_entry.h"
#include "util/log.h"

class QAction;
class QComboBox;
class QLabel;
class QSplitter;
class QTreeWidgetItem;

namespace zuvex {

class ConfigStore;
class DropRemoteTreeWidget;
class FileList;
class PathRow;
class RemoteBrowser;
class RemoteSession;

using RemoteEntries = std::vector<RemoteEntry>;

class RemotePane final : public QWidget {
    Q_OBJECT
public:
    RemotePane(RemoteBrowser& browser, LogFn log, QWidget* parent = nullptr);
    ~RemotePane() override;

    // Connected: the root node appears and `home` ("/" when empty) is listed. Not connected: the
    // hint row, no folder.
    void set_connected(bool ok, const QString& home = QStringLiteral("/"));
    // Lists a folder (typed text: relative to the current folder, or absolute) and shows it.
    void navigate(const QString& path);
    // Lists the current folder again ("/" when there is none); nothing while not connected.
    void refresh();
    // Absolute path of `name` in the current folder.
    QString full(const QString& name) const;
    // The entries of the selected rows, in selection order.
    RemoteEntries selected_entries() const;
    // The entry of that name in the folder shown, or null.
    const RemoteEntry* entry(const QString& name) const;
    const RemoteEntries& entries() const;

    const QString& cwd() const { return _cwd; }
    bool connected() const { return _connected; }
    // The main window writes here while a connection is being opened.
    void set_status(const QString& text);
    // Restores the list's column widths from the settings of `store` and keeps them there.
    void remember_column_widths(ConfigStore& store);

    // For tests and the main window's layout.
    FileList* file_list() const { return _list; }
    DropRemoteTreeWidget* folder_tree() const { return _tree; }
    QComboBox* path_box() const;
    QLabel* status_label() const { return _status; }
    QSplitter* splitter() const { return _splitter; }

Q_SIGNALS:
    // Entries to download into `local_dir` (empty: the local pane's folder); `start` the queue.
    void download_requested(const zuvex::RemoteEntries& entries, const QString& local_dir, bool start);
    // Local names or paths to upload into the absolute remote folder `dest`.
    void upload_dropped(const QStringList& paths, const QString& dest);

private:
    void _build_layout();
    void _build_shortcuts();
    void _show_not_connected();
    void _show_listing(std::shared_ptr<RemoteListing> listing);
    QTreeWidgetItem* _tree_node(QTreeWidgetItem* parent, const QString& name, const QString& path);
    void _update_tree(const RemoteListing& listing);
    void _update_status();
    void _activate_row(const QModelIndex& index);
    void _go_to_parent();
    void _open_context_menu(const QPoint& position);
    void _on_list_drop(const QString& source, const QStringList& names, const QString& target);
    void _on_drop(const QString& source, const QStringList& names, const QString& dest);
    void _busy(bool on);

    // Server operations from the menu, labelled in the log.
    void _operation(const QString& label, std::function<void(RemoteSession&)> work);
    void _create_folder();
    void _create_file();
    void _delete_selected();
    void _rename_selected();
    void _copy_urls();
    void _change_permissions();

    RemoteBrowser& _browser;
    LogFn _log;
    QString _cwd;
    std::shared_ptr<const RemoteListing> _listing;
    bool _connected = false;
    int _epoch = 0;         // counts set_connected(): late results of an older connection are dropped
    int _busy_cursors = 0;  // override cursors pushed by navigations still running

    PathRow* _path_row = nullptr;
    QSplitter* _splitter = nullptr;
    DropRemoteTreeWidget* _tree = nullptr;
    FileList* _list = nullptr;
    QLabel* _status = nullptr;
};

}  // namespace zuvex

Q_DECLARE_METATYPE(zuvex::RemoteEntries)
