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
#include <QVBoxLayout>

#include "app_constants.h"
#include "config/config_store.h"
#include "localfs/local_folder.h"
#include "localfs/local_ops.h"
#include "localfs/local_paths.h"
#include "shell/shell.h"
#include "util/system_text.h"
#include "widgets/drop_trees.h"
#include "widgets/file_list.h"
#include "widgets/formatting.h"
#include "widgets/std_icon.h"

namespace zuvex {

namespace fs = std::filesystem;

namespace {

// More failures than this in one drop are summed up in one line rather than listed.
constexpr int LISTED_FAILURES = 10;

fs::path to_path(const QString& text) { return fs::path(text.toStdString()); }
QString to_text(const fs::path& path) { return QString::fromStdString(path.string()); }

// "permission refusée : /a/b" for the user; the system's own words for other failures.
QString failure_text(const std::exception& error) {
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

struct Totals {
    int files = 0;
    int folders = 0;
    std::int64_t bytes = 0;

    void add(const FileRow& row) {
        if (row.kind == RowKind::Folder) {
            ++folders;
        } else if (row.kind == RowKind::File) {
            ++files;
            bytes += row.size;
        }
    }
};

QString summary(const QString& prefix, const Totals& totals) {
    return QStringLiteral("%1%2 fichier(s) et %3 dossier(s). Taille totale : %4")
        .arg(prefix)
        .arg(totals.files)
        .arg(totals.folders)
        .arg(human_size(static_cast<double>(totals.bytes)));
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
    QIcon operator()(const FileRow& row) {
        if (row.is_folder()) return _provider.icon(QAbstractFileIconProvider::Folder);
        const qsizetype dot = row.name.lastIndexOf(QLatin1Char('.'));
        const QString extension = dot < 0 ? QString() : row.name.mid(dot + 1).toLower();
        auto found = _by_extension.find(extension);
        if (found == _by_extension.end()) {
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

LocalPane::LocalPane(ConfigStore& store, QWidget* parent) : QWidget(parent), _store(store) {
    _build_layout();
    _build_shortcuts();
    _fill_drives();
}

LocalPane::~LocalPane() = default;

void LocalPane::_build_layout() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    auto* path_row = new QHBoxLayout;
    path_row->addWidget(new QLabel(QStringLiteral("Site local :")));
    _path = new QComboBox;
    _path->setEditable(true);
    _path->setInsertPolicy(QComboBox::NoInsert);
    _path->setDuplicatesEnabled(true);
    _path->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _path->setCompleter(nullptr);
    path_row->addWidget(_path, 1);
    layout->addLayout(path_row);
    connect(_path->lineEdit(), &QLineEdit::returnPressed, this, [this] {
        const QString text = _path->lineEdit()->text();
        const int known = _path->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (known >= 0) _path->setCurrentIndex(known);
        navigate(text);
    });
    connect(_path, &QComboBox::activated, this, [this](int index) { navigate(_path->itemText(index)); });

    _folders = new QFileSystemModel(this);
    QDir::Filters filters = QDir::Dirs | QDir::Drives | QDir::NoDotAndDotDot;
    if (_store.settings()->show_hidden_local) filters |= QDir::Hidden;
    _folders->setFilter(filters);
    _folders->setRootPath(QString());

    _splitter = new QSplitter(Qt::Vertical);
    _tree = new DropTreeView(_folders, [this] { return _cwd; });
    _tree->setHeaderHidden(true);
    for (int column = 1; column < _folders->columnCount(); ++column) _tree->hideColumn(column);
    _list = new FileList(QStringLiteral("local"), {QStringLiteral("Nom de fichier"), QStringLiteral("Taille"),
                                                   QStringLiteral("Type de fichier"), QStringLiteral("Dernière modification")});
    _list->set_path_resolver([this](const QString& name) { return full(name); });
    _list->file_model().set_icon_provider([icons = std::make_shared<LocalIcons>()](const FileRow& row) { return (*icons)(row); });
    _list->setColumnWidth(COLUMN_NAME, 230);
    _list->setColumnWidth(COLUMN_SIZE, 80);
    _list->setColumnWidth(COLUMN_TYPE, 110);
    _splitter->addWidget(_tree);
    _splitter->addWidget(_list);
    _splitter->setSizes({170, 330});
    layout->addWidget(_splitter, 1);

    _status = new QLabel;
    _status->setObjectName(QStringLiteral("paneStatus"));
    layout->addWidget(_status);

    connect(_tree, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) navigate(_folders->filePath(index));
    });
    connect(_tree, &DropTreeView::dropped_on_dir, this, &LocalPane::_on_drop);
    connect(_list, &QAbstractItemView::activated, this, &LocalPane::_activate_row);
    connect(_list, &QWidget::customContextMenuRequested, this, &LocalPane::_open_context_menu);
    connect(_list, &FileList::dropped, this, &LocalPane::_on_list_drop);
    connect(_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &LocalPane::_update_status);
}

void LocalPane::_build_shortcuts() {
    auto add = [this](QList<QKeySequence> keys, auto handler) {
        auto* action = new QAction(this);
        action->setShortcuts(keys);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(action, &QAction::triggered, this, handler);
        addAction(action);
    };
    add({QKeySequence(Qt::Key_F5)}, [this] { refresh(); });
    add({QKeySequence(Qt::Key_Delete)}, [this] { _trash_selected(); });
    add({QKeySequence(Qt::Key_F2)}, [this] { _rename_selected(); });
    add({QKeySequence(Qt::Key_Backspace), QKeySequence(Qt::ALT | Qt::Key_Up)}, [this] { _go_to_parent(); });
}

// The Linux "drives": the root and the user's home folder.
void LocalPane::_fill_drives() {
    for (const QString& drive : {QDir::rootPath(), QDir::homePath()}) {
        if (QDir(drive).exists() && _path->findText(drive, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) {
            _path->addItem(std_icon(this, QStyle::SP_DriveHDIcon), drive);
        }
    }
}

// ---- navigation ----

QString LocalPane::full(const QString& name) const { return to_text(to_path(_cwd) / to_path(name)); }

bool LocalPane::navigate(const QString& path) {
    const fs::path folder = expand_local_path(path.toStdString(), fs::current_path());
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        _warn(QStringLiteral("Dossier introuvable :\n") + to_text(folder));
        return false;
    }
    _cwd = to_text(folder);
    Settings settings = *_store.settings();
    settings.last_local_dir = folder.string();
    _store.set_settings(std::move(settings));
    _remember_path(_cwd);
    const QModelIndex node = _folders->index(_cwd);
    if (node.isValid()) {
        _tree->setCurrentIndex(node);
        _tree->scrollTo(node);
        _tree->expand(node);
    }
    refresh();
    return true;
}

void LocalPane::_remember_path(const QString& path) {
    int index = _path->findText(path, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        _path->insertItem(0, path);
        index = 0;
    }
    _path->setCurrentIndex(index);
    _path->setEditText(path);
}

void LocalPane::refresh() {
    if (_cwd.isEmpty()) return;
    const fs::path folder = to_path(_cwd);
    std::vector<FileRow> rows;
    if (parent_folder(folder)) rows.push_back(make_parent_row());
    LocalFolder listed = read_local_folder(folder, _store.settings()->show_hidden_local);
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

void LocalPane::_update_status() {
    if (_cwd.isEmpty()) return;
    const bool selection = _list->selectionModel()->hasSelection();
    Totals totals;
    if (selection) {
        for (const FileRow* row : _list->selected_rows()) totals.add(*row);
    } else {
        for (const FileRow& row : _list->file_model().rows()) totals.add(row);
    }
    _status->setText(summary(selection ? QStringLiteral("Sélection : ") : QString(), totals));
}

void LocalPane::_activate_row(const QModelIndex& index) {
    const FileRow* row = index.isValid() ? _list->file_model().row_at(index.row()) : nullptr;
    if (row == nullptr) return;
    switch (row->kind) {
    case RowKind::Parent: _go_to_parent(); break;
    case RowKind::Folder: navigate(full(row->name)); break;
    case RowKind::File:
        if (_remote_connected) Q_EMIT upload_requested({full(row->name)});
        break;
    case RowKind::Hint: break;
    }
}

void LocalPane::_go_to_parent() {
    if (_cwd.isEmpty()) return;
    if (const std::optional<fs::path> parent = parent_folder(to_path(_cwd))) navigate(to_text(*parent));
}

// ---- drops ----

void LocalPane::_on_list_drop(const QString& source, const QStringList& names, const QString& target) {
    _on_drop(source, names, target.isEmpty() ? _cwd : full(target));
}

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
    QStringList failures;
    for (const QString& name : names) {
        const fs::path source = to_path(full(name));
        if ((to_path(dest) / source.filename()).lexically_normal() == source.lexically_normal()) continue;
        try {
            move_into(source, to_path(dest));
        } catch (const std::exception& failure) {
            failures << name + QStringLiteral(" : ") + failure_text(failure);
        }
    }
    _warn_failures(failures);
    refresh();
}

void LocalPane::_copy_here(const QStringList& paths, const QString& dest) {
    std::error_code error;
    if (!fs::is_directory(to_path(dest), error)) return;
    const fs::path target = to_path(dest).lexically_normal();
    QStringList failures;
    for (const QString& path : paths) {
        const fs::path source = fs::absolute(to_path(path)).lexically_normal();
        if (source.parent_path() == target) continue;
        try {
            copy_into(source, target);
        } catch (const std::exception& failure) {
            failures << path + QStringLiteral(" : ") + failure_text(failure);
        }
    }
    _warn_failures(failures);
    refresh();
}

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
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto add = [&](const QString& text, std::optional<QStyle::StandardPixmap> icon, bool enabled, auto handler) {
        QAction* action = menu->addAction(text);
        if (icon) action->setIcon(std_icon(this, *icon));
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, handler);
    };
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
    if (paths.size() == 1) open_with_default_application(paths.front());
}

void LocalPane::_show_in_file_manager() {
    const QStringList paths = _selected_paths();
    show_in_file_manager(paths.isEmpty() ? QString() : paths.front(), _cwd);
}

void LocalPane::_ask_text(const QString& title, const QString& prompt, const QString& proposed,
                          std::function<void(const QString&)> then) {
    auto* dialog = new QInputDialog(this);
    dialog->setObjectName(QStringLiteral("localInputDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->setLabelText(prompt);
    dialog->setTextValue(proposed);
    connect(dialog, &QInputDialog::textValueSelected, this, std::move(then));
    dialog->open();
}

void LocalPane::_create_folder() {
    const QString folder = _cwd;
    _ask_text(QStringLiteral("Créer un dossier"), QStringLiteral("Nom du nouveau dossier :"), QStringLiteral("Nouveau dossier"),
              [this, folder](const QString& name) {
                  if (name.isEmpty()) return;
                  const fs::path path = to_path(folder) / to_path(name);
                  std::error_code error;
                  if (fs::exists(fs::symlink_status(path, error))) {
                      error = std::make_error_code(std::errc::file_exists);
                  } else {
                      fs::create_directories(path, error);
                  }
                  if (error) _warn(QString::fromStdString(french_file_error(error)) + QStringLiteral(" : ") + to_text(path));
                  refresh();
              });
}

void LocalPane::_rename_selected() {
    const QStringList names = _list->selected_names();
    if (names.size() != 1) return;
    const QString old_name = names.front();
    const QString folder = _cwd;
    _ask_text(QStringLiteral("Renommer"), QStringLiteral("Nouveau nom :"), old_name, [this, old_name, folder](const QString& name) {
        if (name.isEmpty() || name == old_name) return;
        const fs::path from = to_path(folder) / to_path(old_name);
        const fs::path to = to_path(folder) / to_path(name);
        std::error_code error;
        // rename(2) would silently replace an existing file of the new name.
        if (fs::exists(fs::symlink_status(to, error))) {
            error = std::make_error_code(std::errc::file_exists);
        } else {
            fs::rename(from, to, error);
        }
        if (error) _warn(QString::fromStdString(french_file_error(error)) + QStringLiteral(" : ") + to_text(to));
        refresh();
    });
}

void LocalPane::_trash_selected() {
    const QStringList names = _list->selected_names();
    if (names.isEmpty()) return;
    const QString folder = _cwd;
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Supprimer"),
                                QStringLiteral("Envoyer %1 élément(s) à la Corbeille ?").arg(names.size()),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("trashConfirmation"));
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box, names, folder](int) {
        if (box->clickedButton() != box->button(QMessageBox::Yes)) return;
        QStringList failures;
        for (const QString& name : names) {
            if (!move_to_trash(to_text(to_path(folder) / to_path(name)))) failures << QStringLiteral("Impossible de supprimer %1").arg(name);
        }
        _warn_failures(failures);
        refresh();
    });
    box->open();
}

void LocalPane::_warn(const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(APP_NAME), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// One box for all the failures of one action: a drop of 10,000 unreadable files must not open
// 10,000 windows.
void LocalPane::_warn_failures(const QStringList& failures) {
    if (failures.isEmpty()) return;
    QStringList lines = failures.mid(0, LISTED_FAILURES);
    if (failures.size() > LISTED_FAILURES) lines << QStringLiteral("... et %1 autre(s) échec(s)").arg(failures.size() - LISTED_FAILURES);
    _warn(lines.join(QLatin1Char('\n')));
}

}  // namespace zuvex
