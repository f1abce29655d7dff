/*
 * Shows one local folder as a tree above a list and runs file operations on it. navigate() sets
 * the current folder, saves it in the settings, lists it through refresh() and makes the tree
 * follow. Moves, copies, renames, new folders and deletions go through _run_local() to the worker,
 * which reports back with a queued signal; _on_local_work_ended() then shows the failures and
 * lists the folder again. Until the first navigate() the current folder may be empty, and the
 * methods that need it return early. Transfers are only requested by signal, never made here.
 */
#include "panes/local_pane.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_map>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileIconProvider>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_constants.h"
#include "config/config_store.h"
#include "localfs/local_folder.h"
#include "localfs/local_ops.h"
#include "localfs/local_paths.h"
#include "localfs/local_worker.h"
#include "shell/shell.h"
#include "util/system_text.h"
#include "widgets/drop_trees.h"
#include "widgets/file_list.h"
#include "widgets/pane_parts.h"
#include "widgets/path_row.h"
#include "widgets/formatting.h"
#include "widgets/std_icon.h"

namespace zuvex {

namespace fs = std::filesystem;

namespace {

// How long after a navigation the folder tree keeps following the current folder while the
// model reads and sorts the folders on the way.
constexpr qint64 REVEAL_MS = 3000;

// More failures than this in one drop are summed up in one line rather than listed.
constexpr int LISTED_FAILURES = 10;

// A folder holding more entries than this is not opened in the folder tree by itself: Qt's
// file-system model reads and keeps every entry of a folder it opens, files too although it
// shows only folders, and does so on the GUI thread (seconds for 10,000 files). The user can
// still open it there.
constexpr std::size_t CROWDED_FOLDER = 2000;

// Both directions go through the UTF-8 bytes of std::string, which are the native form of a path
// on Linux.
fs::path to_path(const QString& text) { return fs::path(text.toStdString()); }
QString to_text(const fs::path& path) { return QString::fromStdString(path.string()); }

// "permission refusée : /a/b" for the user; the system's own words for other failures.
QString failure_text(const std::exception& error) {
    // filesystem_error derives from system_error, so it has to be tested first; the other way
    // round the path would be lost from the message.
    if (const auto* file_error = dynamic_cast<const fs::filesystem_error*>(&error)) {
        QString text = QString::fromStdString(french_file_error(file_error->code()));
        if (!file_error->path1().empty()) text += QStringLiteral(" : ") + to_text(file_error->path1());
        return text;
    }
    if (const auto* system_error = dynamic_cast<const std::system_error*>(&error)) {
        return QString::fromStdString(french_file_error(system_error->code()));
    }
    return QString::fromStdString(error.what());
}

// The same wording for calls that report through an error_code instead of throwing.
QString file_failure(std::error_code error, const fs::path& path) {
    return QString::fromStdString(french_file_error(error)) + QStringLiteral(" : ") + to_text(path);
}

// Runs one item of a batch: a failure is listed as "{what} : {reason}" and the batch goes on; a
// cancel ends the batch without being counted as a failure. False when the batch must stop.
template <class Step>
bool attempt(const LocalOpControl& control, QStringList& failures, const QString& what, Step step) {
    // An exception thrown once a cancel was asked for is taken as the effect of that cancel and
    // not listed. A step that succeeded still gives false if the cancel arrived while it ran, so
    // the next item is not started.
    try {
        step();
    } catch (const std::exception& failure) {
        if (control.cancel.cancelled()) return false;
        failures << what + QStringLiteral(" : ") + failure_text(failure);
    }
    return !control.cancel.cancelled();
}

FileRow local_row(const LocalEntry& entry) {
    FileRow row;
    row.kind = entry.is_dir ? RowKind::Folder : RowKind::File;
    row.name = QString::fromStdString(entry.name);
    row.size = entry.size;
    row.mtime = entry.mtime;
    row.type = QString::fromStdString(local_type_text(entry.name, entry.is_dir));
    row.is_link = entry.is_link;
    return make_entry_row(std::move(row));
}

// The desktop's icons by kind of file, looked up once per extension: a folder of 100,000 files
// asks the icon theme a handful of times, not once per painted row.
class LocalIcons {
public:
    // Looks at the text after the last dot, in lower case: "Photo.JPG" and "b.jpg" share the entry
    // "jpg", and "archive.tar.gz" counts as "gz". A name without a dot, or ending in one, has an
    // empty extension and gets the plain file icon.
    QIcon operator()(const FileRow& row) {
        if (row.is_folder()) return _provider.icon(QAbstractFileIconProvider::Folder);
        const qsizetype dot = row.name.lastIndexOf(QLatin1Char('.'));
        const QString extension = dot < 0 ? QString() : row.name.mid(dot + 1).toLower();
        auto found = _by_extension.find(extension);
        if (found == _by_extension.end()) {
            // The provider is asked about a made-up name such as "x.pdf", so the answer depends on
            // the extension and not on one particular file. A null icon is replaced before it is
            // stored, so an unknown extension is not looked up again for the next row.
            const QIcon icon = extension.isEmpty() ? _provider.icon(QAbstractFileIconProvider::File)
                                                   : _provider.icon(QFileInfo(QStringLiteral("x.") + extension));
            found = _by_extension.emplace(extension, icon.isNull() ? _provider.icon(QAbstractFileIconProvider::File) : icon).first;
        }
        return found->second;
    }

private:
    QFileIconProvider _provider;
    std::unordered_map<QString, QIcon> _by_extension;
};

}  // namespace

// The signal is emitted on the worker's thread; the queued connection brings the slot to the
// pane's own thread, where widgets may be touched. The layout has to be built before the drives
// are filled in, since they go into the path row's box.
LocalPane::LocalPane(ConfigStore& store, QWidget* parent)
    : QWidget(parent), _store(store), _worker(std::make_unique<LocalWorker>()) {
    connect(this, &LocalPane::local_work_ended, this, &LocalPane::_on_local_work_ended, Qt::QueuedConnection);
    _build_layout();
    _build_shortcuts();
    _fill_drives();
}

// The worker goes first: no operation may end on a half-destroyed pane.
LocalPane::~LocalPane() { _worker.reset(); }

void LocalPane::_build_layout() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    _path_row = new PathRow(QStringLiteral("Site local :"));
    layout->addWidget(_path_row);
    connect(_path_row, &PathRow::open_requested, this, [this](const QString& text) { navigate(text); });

    _folders = new QFileSystemModel(this);
    // QDir::Files is left out, so the tree shows folders and drives only.
    QDir::Filters filters = QDir::Dirs | QDir::Drives | QDir::NoDotAndDotDot;
    if (_store.settings()->show_hidden_local) filters |= QDir::Hidden;
    _folders->setFilter(filters);
    _folders->setRootPath(QString());

    _splitter = new QSplitter(Qt::Vertical);
    // The tree gets a function and not the folder itself, so it reads the folder that is current
    // at the time it asks.
    _tree = new DropTreeView(_folders, [this] { return _cwd; });
    _tree->setHeaderHidden(true);
    // Column 0 holds the name; size, type and date are already shown by the list below.
    for (int column = 1; column < _folders->columnCount(); ++column) _tree->hideColumn(column);
    _list = new FileList(QStringLiteral("local"), {QStringLiteral("Nom de fichier"), QStringLiteral("Taille"),
                                                   QStringLiteral("Type de fichier"), QStringLiteral("Dernière modification")});
    _list->set_path_resolver([this](const QString& name) { return full(name); });
    // The cache sits behind a shared pointer, so copies of this callable fill and use the same
    // one.
    _list->file_model().set_icon_provider([icons = std::make_shared<LocalIcons>()](const FileRow& row) { return (*icons)(row); });
    keep_column_widths(*_list, _store, &Settings::local_columns);
    _splitter->addWidget(_tree);
    _splitter->addWidget(_list);
    // The starting split gives the tree 170 parts of 500, about a third of the height.
    _splitter->setSizes({170, 330});
    layout->addWidget(_splitter, 1);

    auto* status_row = new QHBoxLayout;
    _status = new QLabel;
    _status->setObjectName(QStringLiteral("paneStatus"));
    status_row->addWidget(_status, 1);
    _cancel = new QToolButton;
    _cancel->setObjectName(QStringLiteral("localCancel"));
    _cancel->setText(QStringLiteral("Annuler"));
    _cancel->setIcon(std_icon(this, QStyle::SP_DialogCancelButton));
    _cancel->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _cancel->setAutoRaise(true);
    _cancel->hide();
    status_row->addWidget(_cancel);
    layout->addLayout(status_row);
    connect(_cancel, &QToolButton::clicked, this, &LocalPane::cancel_local_work);
    _progress_tick = new QTimer(this);
    // Polls the worker's byte count four times a second while a job is pending. The worker itself
    // never has to send progress to the pane.
    _progress_tick->setInterval(250);
    connect(_progress_tick, &QTimer::timeout, this, &LocalPane::_show_progress);
    // The model reads folders in the background and sorts each one a moment after: every folder
    // read on the way down, and every re-sort, lets the tree go one level deeper towards the
    // current folder or moves it out of view. Until it settles the tree follows it.
    _reveal = new QTimer(this);
    _reveal->setSingleShot(true);
    _reveal->setInterval(40);
    connect(_reveal, &QTimer::timeout, this, &LocalPane::_reveal_in_tree);
    // Each start() restarts the 40 ms single shot, so a burst of model signals gives one reveal
    // after the last of them: signals at 0, 20 and 50 ms lead to one call at about 90 ms. Once
    // REVEAL_MS has passed since the navigation the tree is left alone, so later model changes do
    // not pull it away from where the user scrolled.
    auto follow = [this] {
        if (_reveal_while.isValid() && !_reveal_while.hasExpired(REVEAL_MS)) _reveal->start();
    };
    connect(_folders, &QFileSystemModel::directoryLoaded, this, follow);
    connect(_folders, &QAbstractItemModel::layoutChanged, this, follow);
    connect(_folders, &QAbstractItemModel::rowsInserted, this, follow);

    // Tied to clicks and not to changes of the current index: _reveal_in_tree() sets the current
    // index itself and would otherwise start a navigation.
    connect(_tree, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) navigate(_folders->filePath(index));
    });
    connect(_tree, &DropTreeView::dropped_on_dir, this, &LocalPane::_on_drop);
    connect(_list, &QAbstractItemView::activated, this, &LocalPane::_activate_row);
    connect(_list, &QWidget::customContextMenuRequested, this, &LocalPane::_open_context_menu);
    connect(_list, &FileList::dropped, this, &LocalPane::_on_list_drop);
    // A view gets a new selection model when its model is replaced, so this connection holds only
    // as long as the list keeps its model.
    connect(_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &LocalPane::_update_status);
}

void LocalPane::_build_shortcuts() {
    auto add = [this](QList<QKeySequence> keys, std::function<void()> handler) { add_pane_shortcut(*this, keys, std::move(handler)); };
    add({QKeySequence(Qt::Key_F5)}, [this] { refresh(); });
    add({QKeySequence(Qt::Key_Escape)}, [this] { cancel_local_work(); });
    add({QKeySequence(Qt::Key_Delete)}, [this] { _trash_selected(); });
    add({QKeySequence(Qt::Key_F2)}, [this] { _rename_selected(); });
    add({QKeySequence(Qt::Key_Backspace), QKeySequence(Qt::ALT | Qt::Key_Up)}, [this] { _go_to_parent(); });
}

// The Linux "drives": the root and the user's home folder.
void LocalPane::_fill_drives() {
    // When the home folder is the root itself, the second pass finds the text already there and
    // adds nothing. The match is case-sensitive, as Linux paths are.
    for (const QString& drive : {QDir::rootPath(), QDir::homePath()}) {
        if (QDir(drive).exists() && _path_row->box()->findText(drive, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) {
            _path_row->box()->addItem(std_icon(this, QStyle::SP_DriveHDIcon), drive);
        }
    }
}

// ---- navigation ----

QComboBox* LocalPane::path_box() const { return _path_row->box(); }

// Joining with "/" keeps the right side alone when it is an absolute path, so an absolute name
// comes back unchanged and not below the current folder.
QString LocalPane::full(const QString& name) const { return to_text(to_path(_cwd) / to_path(name)); }

// On failure the user is told and the current folder, the settings and the list stay as they were.
// On success the order counts: refresh() works out _crowded, which _reveal_in_tree() reads, and
// the clock must be running before the tree is expanded, so that the model signals this causes are
// followed.
bool LocalPane::navigate(const QString& path) {
    const fs::path folder = expand_local_path(path.toStdString(), fs::current_path());
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        warn_box(this, QStringLiteral("Dossier introuvable :\n") + to_text(folder));
        return false;
    }
    _cwd = to_text(folder);
    // The settings are copied, changed in one field and handed back whole, which keeps the other
    // settings as they are.
    Settings settings = *_store.settings();
    settings.last_local_dir = folder.string();
    _store.set_settings(std::move(settings));
    _path_row->remember(_cwd);
    refresh();
    _reveal_while.start();
    _reveal_in_tree();
    return true;
}

// Selects, shows and opens the current folder's node, expanding its ancestors.
void LocalPane::_reveal_in_tree() {
    const QModelIndex node = _folders->index(_cwd);
    // The model may not know the node yet; a later signal from it brings another try through the
    // _reveal timer.
    if (!node.isValid()) return;
    for (QModelIndex up = node.parent(); up.isValid(); up = up.parent()) _tree->expand(up);
    _tree->setCurrentIndex(node);
    _tree->scrollTo(node);
    // Opening the node makes the model read all its entries, which is what CROWDED_FOLDER avoids.
    // The folder is still selected and scrolled to.
    if (!_crowded) _tree->expand(node);
}


// Lists the folder on the calling thread and replaces the rows in one go. The parent row goes
// first and is added before the outcome of the reading is known, so a folder that cannot be read
// still offers the way up.
void LocalPane::refresh() {
    if (_cwd.isEmpty()) return;
    const fs::path folder = to_path(_cwd);
    std::vector<FileRow> rows;
    if (parent_folder(folder)) rows.push_back(make_parent_row());
    LocalFolder listed = read_local_folder(folder, _store.settings()->show_hidden_local);
    // The comparison is strict: 2000 entries still open in the tree, 2001 do not. Hidden entries
    // count only when the setting has them listed.
    _crowded = listed.entries.size() > CROWDED_FOLDER;
    if (listed.error) {
        _list->show_rows(std::move(rows));
        _status->setText(QStringLiteral("Erreur : ") + QString::fromStdString(french_file_error(listed.error)));
        return;
    }
    rows.reserve(rows.size() + listed.entries.size());
    for (const LocalEntry& entry : listed.entries) rows.push_back(local_row(entry));
    _list->show_rows(std::move(rows));
    _update_status();
}

// Sums up the selection, or the whole list when nothing is selected. It runs on each selection
// change and at the end of a successful refresh(), and so replaces whatever text the status line
// held.
void LocalPane::_update_status() {
    if (_cwd.isEmpty()) return;
    const bool selection = _list->selectionModel()->hasSelection();
    FolderTotals totals;
    if (selection) {
        for (const FileRow* row : _list->selected_rows()) totals.add(*row);
    } else {
        for (const FileRow& row : _list->file_model().rows()) totals.add(row);
    }
    _status->setText(folder_summary(selection, totals));
}

void LocalPane::_activate_row(const QModelIndex& index) {
    // The pointer leads into the model's rows, which navigate() replaces. full() builds a string
    // of its own first, and `row` must not be read after the switch.
    const FileRow* row = index.isValid() ? _list->file_model().row_at(index.row()) : nullptr;
    if (row == nullptr) return;
    switch (row->kind) {
    case RowKind::Parent: _go_to_parent(); break;
    case RowKind::Folder: navigate(full(row->name)); break;
    case RowKind::File:
        // Without a connection, activating a file does nothing; it is not opened locally.
        if (_remote_connected) Q_EMIT upload_requested({full(row->name)});
        break;
    case RowKind::Hint: break;
    }
}

void LocalPane::_go_to_parent() {
    if (_cwd.isEmpty()) return;
    // parent_folder() gives nothing where there is no way up, and the call then has no effect.
    if (const std::optional<fs::path> parent = parent_folder(to_path(_cwd))) navigate(to_text(*parent));
}

// ---- drops ----

void LocalPane::_on_list_drop(const QString& source, const QStringList& names, const QString& target) {
    // An empty target means the drop landed on no particular folder row, so it goes to the folder
    // being shown.
    _on_drop(source, names, target.isEmpty() ? _cwd : full(target));
}

// The source tag picks the action: "remote" asks the window for a download, "move" moves entries
// of this pane, "explorer" copies files from outside. Another tag is ignored.
void LocalPane::_on_drop(const QString& source, const QStringList& names, const QString& dest) {
    if (names.isEmpty() || dest.isEmpty()) return;
    if (source == QStringLiteral("remote")) {
        Q_EMIT download_dropped(names, dest);
    } else if (source == QStringLiteral("move")) {
        _move_here(names, dest);
    } else if (source == QStringLiteral("explorer")) {
        _copy_here(names, dest);
    }
}

void LocalPane::_move_here(const QStringList& names, const QString& dest) {
    std::error_code error;
    if (!fs::is_directory(to_path(dest), error)) return;
    std::vector<fs::path> sources;
    // Names become full paths now, on the GUI thread; by the time the job runs the user may have
    // gone to another folder.
    for (const QString& name : names) sources.push_back(to_path(full(name)));
    _run_local(QStringLiteral("Déplacement"), [sources, target = to_path(dest)](const LocalOpControl& control) {
        QStringList failures;
        for (const fs::path& source : sources) {
            // An entry dropped on the folder it already lives in is passed over without a failure:
            // /a/x moved to /a gives /a/x again. Both sides are normalised, so a "." or ".." in
            // one of them does not hide the match.
            if ((target / source.filename()).lexically_normal() == source.lexically_normal()) continue;
            if (!attempt(control, failures, to_text(source.filename()), [&] { move_into(source, target, control); })) break;
        }
        return failures;
    });
}

void LocalPane::_copy_here(const QStringList& paths, const QString& dest) {
    std::error_code error;
    if (!fs::is_directory(to_path(dest), error)) return;
    std::vector<fs::path> sources;
    // Made absolute and normalised so that the parent can be compared with the target: /a/b/../x
    // becomes /a/x, whose parent /a is recognised as the same folder and skipped.
    for (const QString& path : paths) sources.push_back(fs::absolute(to_path(path)).lexically_normal());
    _run_local(QStringLiteral("Copie"), [sources, target = to_path(dest).lexically_normal()](const LocalOpControl& control) {
        QStringList failures;
        for (const fs::path& source : sources) {
            if (source.parent_path() == target) continue;
            if (!attempt(control, failures, to_text(source), [&] { copy_into(source, target, control); })) break;
        }
        return failures;
    });
}

// ---- the local worker ----

void LocalPane::_run_local(const QString& activity, LocalWork work) {
    _activity = activity;
    ++_local_jobs;
    _status->setText(activity + QStringLiteral(" en cours…"));
    _cancel->show();
    _progress_tick->start();
    _worker->run([this, work = std::move(work)](const CancelToken& cancel, std::atomic<std::int64_t>& bytes) {
        // The count is atomic because the worker adds to it while the GUI thread's timer reads it.
        LocalOpControl control{cancel, [&bytes](std::int64_t more) { bytes += more; }};
        QStringList failures;
        try {
            failures = work(control);
        } catch (const std::exception& failure) {
            // Catches what escapes `work` itself, for example outside attempt(); the job then
            // still ends with a signal and the pane does not stay busy.
            failures << failure_text(failure);
        }
        Q_EMIT local_work_ended(failures, cancel.cancelled());
    });
}

void LocalPane::_show_progress() {
    const std::int64_t bytes = _worker->bytes_done();
    // Until bytes are counted, as in a rename, only the activity is shown, without a size.
    QString text = _activity + QStringLiteral(" en cours…");
    if (bytes > 0) text += QStringLiteral(" ") + human_size(static_cast<double>(bytes));
    _status->setText(text + QStringLiteral(" (Échap pour annuler)"));
}

void LocalPane::_on_local_work_ended(const QStringList& failures, bool cancelled) {
    // With two jobs pending the first end brings the count to 1, so the timer and the cancel
    // button stay; the second brings it to 0 and puts them away.
    const bool idle = --_local_jobs == 0;
    if (idle) {
        _progress_tick->stop();
        _cancel->hide();
    }
    _warn_failures(failures);
    // Comes before the status text below, because refresh() rewrites the status line. It also runs
    // after failures or a cancel, since part of the batch may have been done.
    refresh();
    if (cancelled) _status->setText(QStringLiteral("Opération annulée. ") + _status->text());
    else if (!idle) _show_progress();
}

void LocalPane::cancel_local_work() { _worker->cancel(); }

// Stays true until the queued end signal has been handled, a moment longer than the work itself
// takes.
bool LocalPane::local_work_pending() const { return _local_jobs > 0; }

// ---- context menu and its operations ----

QStringList LocalPane::_selected_paths() const {
    QStringList paths;
    for (const QString& name : _list->selected_names()) paths << full(name);
    return paths;
}

void LocalPane::_open_context_menu(const QPoint& position) {
    if (_cwd.isEmpty()) return;
    const QStringList names = _list->selected_names();
    const bool some = !names.isEmpty();
    // popup() returns at once, so the menu lives on the heap and deletes itself on closing.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Captures by reference, which holds only because it is called within this function; the
    // handlers outlive it and therefore capture by value.
    auto add = [&](const QString& text, std::optional<QStyle::StandardPixmap> icon, bool enabled, auto handler) {
        QAction* action = menu->addAction(text);
        if (icon) action->setIcon(std_icon(this, *icon));
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, handler);
    };
    // Both transfer actions send the paths selected when the menu opened. The other handlers read
    // the selection again when triggered.
    const QStringList paths = _selected_paths();
    add(QStringLiteral("Envoyer"), QStyle::SP_ArrowUp, some && _remote_connected, [this, paths] { Q_EMIT upload_requested(paths); });
    add(QStringLiteral("Ajouter les fichiers à la file d'attente"), std::nullopt, some && _remote_connected,
        [this, paths] { Q_EMIT queue_requested(paths); });
    menu->addSeparator();
    add(QStringLiteral("Ouvrir"), std::nullopt, names.size() == 1, [this] { _open_selected(); });
    add(QStringLiteral("Afficher dans l'Explorateur"), std::nullopt, true, [this] { _show_in_file_manager(); });
    menu->addSeparator();
    add(QStringLiteral("Créer un dossier"), QStyle::SP_FileDialogNewFolder, true, [this] { _create_folder(); });
    add(QStringLiteral("Renommer"), std::nullopt, names.size() == 1, [this] { _rename_selected(); });
    add(QStringLiteral("Supprimer (Corbeille)"), QStyle::SP_TrashIcon, some, [this] { _trash_selected(); });
    menu->addSeparator();
    add(QStringLiteral("Actualiser"), QStyle::SP_BrowserReload, true, [this] { refresh(); });
    menu->popup(_list->viewport()->mapToGlobal(position));
}

void LocalPane::_open_selected() {
    const QStringList paths = _selected_paths();
    // Checked again here because the selection may have changed since the action was enabled.
    if (paths.size() == 1) open_with_default_application(paths.front());
}

void LocalPane::_show_in_file_manager() {
    const QStringList paths = _selected_paths();
    show_in_file_manager(paths.isEmpty() ? QString() : paths.front(), _cwd);
}

void LocalPane::_create_folder() {
    // The folder is remembered from before the question, so the new one appears where the user
    // asked for it even if the pane has moved on.
    const QString folder = _cwd;
    ask_text(this, QStringLiteral("localInputDialog"), QStringLiteral("Créer un dossier"), QStringLiteral("Nom du nouveau dossier :"), QStringLiteral("Nouveau dossier"),
              [this, folder](const QString& name) {
                  if (name.isEmpty()) return;
                  _run_local(QStringLiteral("Création"), [path = to_path(folder) / to_path(name)](const LocalOpControl&) {
                      std::error_code error;
                      // symlink_status() looks at the link itself, so a dangling link also counts
                      // as an existing name. The test is needed because create_directories()
                      // reports no error for a folder that is already there.
                      if (fs::exists(fs::symlink_status(path, error))) {
                          error = std::make_error_code(std::errc::file_exists);
                      } else {
                          // Creates the levels in between too: "a/b" gives both folders. The call
                          // also resets `error`, which the status query may have set for the
                          // missing path.
                          fs::create_directories(path, error);
                      }
                      return error ? QStringList{file_failure(error, path)} : QStringList{};
                  });
              });
}

void LocalPane::_rename_selected() {
    const QStringList names = _list->selected_names();
    if (names.size() != 1) return;
    const QString old_name = names.front();
    const QString folder = _cwd;
    ask_text(this, QStringLiteral("localInputDialog"), QStringLiteral("Renommer"), QStringLiteral("Nouveau nom :"), old_name, [this, old_name, folder](const QString& name) {
        // Keeping the name offered in the dialog is no rename; without this test it would be
        // refused as an existing file.
        if (name.isEmpty() || name == old_name) return;
        const fs::path from = to_path(folder) / to_path(old_name);
        const fs::path to = to_path(folder) / to_path(name);
        _run_local(QStringLiteral("Renommage"), [from, to](const LocalOpControl&) {
            std::error_code error;
            // rename(2) would silently replace an existing file of the new name.
            if (fs::exists(fs::symlink_status(to, error))) {
                error = std::make_error_code(std::errc::file_exists);
            } else {
                // On success this clears the "not found" that symlink_status() may have left in
                // `error`, so the return below judges the rename alone.
                fs::rename(from, to, error);
            }
            return error ? QStringList{file_failure(error, to)} : QStringList{};
        });
    });
}

void LocalPane::_trash_selected() {
    const QStringList names = _list->selected_names();
    if (names.isEmpty()) return;
    // The box does not block, so names and folder are copied now: the question and the deletion
    // then concern the same entries whatever is selected later.
    const QString folder = _cwd;
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Supprimer"),
                                QStringLiteral("Envoyer %1 élément(s) à la Corbeille ?").arg(names.size()),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("trashConfirmation"));
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box, names, folder](int) {
        // Goes on only for the Yes button; No, Escape and closing the box all end here.
        if (box->clickedButton() != box->button(QMessageBox::Yes)) return;
        _run_local(QStringLiteral("Suppression"), [names, folder](const LocalOpControl& control) {
            QStringList failures;
            for (const QString& name : names) {
                // Checked before each entry. Those already in the trash stay there, and the ones
                // not reached are not reported as failures.
                if (control.cancel.cancelled()) break;
                // move_to_trash() only says whether it worked, so the message names the entry
                // without a reason.
                if (!move_to_trash(to_text(to_path(folder) / to_path(name)))) failures << QStringLiteral("Impossible de supprimer %1").arg(name);
            }
            return failures;
        });
    });
    box->open();
}

// One box for all the failures of one action: a drop of 10,000 unreadable files must not open
// 10,000 windows.
void LocalPane::_warn_failures(const QStringList& failures) {
    if (failures.isEmpty()) return;
    // With 13 failures the box shows the first 10 and a line for the other 3; with exactly 10
    // there is no extra line.
    QStringList lines = failures.mid(0, LISTED_FAILURES);
    if (failures.size() > LISTED_FAILURES) lines << QStringLiteral("... et %1 autre(s) échec(s)").arg(failures.size() - LISTED_FAILURES);
    warn_box(this, lines.join(QLatin1Char('\n')));
}

}  // namespace zuvex
