/*
 * Shows one remote folder as a tree and a list, and turns clicks, keys, menu choices and drops
 * into work for the browser's thread. navigate() is the central path: it queues a listing task,
 * and _show_listing() then updates the path, tree, rows and status from the result. Changes on the
 * server go through _operation(), which lists the folder again whatever the outcome. _cwd and
 * _listing describe the folder shown, and both are empty until the first listing of a connection
 * arrives. Callbacks hold a guarded pointer to the pane, and navigations also carry the
 * connection's epoch, so late answers do no harm.
 */
#include "panes/remote_pane.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSplitter>
#include <QVBoxLayout>

#include "app_constants.h"
#include "config/config_store.h"
#include "browse/remote_paths.h"
#include "panes/permissions_dialog.h"
#include "panes/remote_browser.h"
#include "widgets/drop_trees.h"
#include "widgets/file_list.h"
#include "widgets/pane_parts.h"
#include "widgets/path_row.h"
#include "widgets/formatting.h"
#include "widgets/std_icon.h"
#include "widgets/natural_order.h"
#include "widgets/roles.h"

namespace zuvex {

namespace {

const QString NOT_CONNECTED = QStringLiteral("Non connecté à un serveur");

QString utf8(const std::string& text) { return QString::fromStdString(text); }

// A node of the remote folder tree: its folder name, its absolute path in ROLE_DATA, and the
// natural order of names among its siblings.
class FolderNode final : public QTreeWidgetItem {
public:
    // The sort key is computed once here, because sorting siblings compares each node many times.
    FolderNode(const QString& name, const QString& path, const QIcon& icon)
        : QTreeWidgetItem(QStringList{name}, QTreeWidgetItem::UserType), _key(natural_key(name)) {
        setData(0, ROLE_DATA, path);
        setIcon(0, icon);
    }
    bool operator<(const QTreeWidgetItem& other) const override {
        // The type test has to come before the cast: only items created with UserType are taken to
        // be FolderNode.
        if (other.type() != QTreeWidgetItem::UserType) return QTreeWidgetItem::operator<(other);
        return _key < static_cast<const FolderNode&>(other)._key;
    }

private:
    std::string _key;
};


}  // namespace

RemotePane::RemotePane(RemoteBrowser& browser, LogFn log, QWidget* parent)
    : QWidget(parent), _browser(browser), _log(std::move(log)) {
    // Registers the list type with Qt's meta-type system at run time, which a queued connection
    // carrying download_requested would need.
    qRegisterMetaType<zuvex::RemoteEntries>();
    _build_layout();
    _build_shortcuts();
    set_connected(false);
}

// Callbacks that arrive after destruction see a null pointer and return before releasing their
// cursor, so cursors still pushed by running navigations are popped here. Otherwise the
// application would keep the busy cursor.
RemotePane::~RemotePane() {
    while (_busy_cursors > 0) _busy(false);
}

void RemotePane::_build_layout() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    _path_row = new PathRow(QStringLiteral("Site distant :"));
    layout->addWidget(_path_row);
    connect(_path_row, &PathRow::open_requested, this, [this](const QString& text) { navigate(text); });

    _splitter = new QSplitter(Qt::Vertical);
    // The tree receives a function rather than a path, so it reads the folder current at the
    // moment it asks.
    _tree = new DropRemoteTreeWidget([this] { return _cwd; });
    _tree->setHeaderHidden(true);
    _tree->setUniformRowHeights(true);
    _list = new FileList(QStringLiteral("remote"),
                         {QStringLiteral("Nom de fichier"), QStringLiteral("Taille"), QStringLiteral("Type de fichier"),
                          QStringLiteral("Dernière modification"), QStringLiteral("Droits"),
                          QStringLiteral("Propriétaire/Groupe")});
    _splitter->addWidget(_tree);
    _splitter->addWidget(_list);
    _splitter->setSizes({170, 330});
    layout->addWidget(_splitter, 1);

    _status = new QLabel;
    _status->setObjectName(QStringLiteral("paneStatus"));
    layout->addWidget(_status);

    // Each node carries its absolute path, so opening one does not depend on the folder being
    // shown. Clicks and keyboard activation share this handler.
    auto open_node = [this](QTreeWidgetItem* node) {
        if (node != nullptr) navigate(node->data(0, ROLE_DATA).toString());
    };
    connect(_tree, &QTreeWidget::itemClicked, this, open_node);
    connect(_tree, &QTreeWidget::itemActivated, this, open_node);
    connect(_tree, &DropRemoteTreeWidget::dropped_on_dir, this, &RemotePane::_on_drop);
    connect(_list, &QAbstractItemView::activated, this, &RemotePane::_activate_row);
    connect(_list, &QWidget::customContextMenuRequested, this, &RemotePane::_open_context_menu);
    connect(_list, &FileList::dropped, this, &RemotePane::_on_list_drop);
    // Qt creates a new selection model whenever a view is given another model, so this connection
    // covers only the model the list has now.
    connect(_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &RemotePane::_update_status);
}

void RemotePane::_build_shortcuts() {
    auto add = [this](QList<QKeySequence> keys, std::function<void()> handler) { add_pane_shortcut(*this, keys, std::move(handler)); };
    add({QKeySequence::Refresh, QKeySequence(Qt::Key_F5)}, [this] { refresh(); });
    add({QKeySequence(Qt::Key_Delete)}, [this] { _delete_selected(); });
    add({QKeySequence(Qt::Key_F2)}, [this] { _rename_selected(); });
    add({QKeySequence(Qt::Key_Backspace), QKeySequence(Qt::ALT | Qt::Key_Up)}, [this] { _go_to_parent(); });
}

// ---- state ----

void RemotePane::set_connected(bool ok, const QString& home) {
    // Raised on every call, connecting or not. A listing requested at epoch 3 that arrives once
    // the epoch is 4 is discarded, so it cannot appear under another connection.
    ++_epoch;
    _connected = ok;
    _listing.reset();
    _tree->clear();
    _list->show_rows({});
    if (!ok) {
        _show_not_connected();
        return;
    }
    // _update_tree() starts its descent from this root, so it must exist before the first listing
    // is shown.
    auto* root = new FolderNode(QStringLiteral("/"), QStringLiteral("/"), std_icon(this, QStyle::SP_DriveNetIcon));
    _tree->addTopLevelItem(root);
    // No folder is shown until the first listing arrives: a folder of the previous server, or
    // none at all, must not become the target of a new folder or a drop meanwhile.
    _cwd.clear();
    // navigate() does nothing unless _connected is already true, which is why the flag is set at
    // the top.
    navigate(home.isEmpty() ? QStringLiteral("/") : home);
}

void RemotePane::_show_not_connected() {
    _cwd.clear();
    // Only the edit text is cleared; the paths kept in the box's list remain.
    _path_row->box()->setEditText(QString());
    _status->setText(NOT_CONNECTED);
    _list->show_rows({make_hint_row(NOT_CONNECTED)});
}

void RemotePane::remember_column_widths(ConfigStore& store) { keep_column_widths(*_list, store, &Settings::remote_columns); }

void RemotePane::set_status(const QString& text) { _status->setText(text); }

// Returns a reference in both cases, with a static empty list standing in while there is no
// listing. Do not keep the reference across a return to the event loop, since the next listing
// replaces what it points to.
const RemoteEntries& RemotePane::entries() const {
    static const RemoteEntries none;
    return _listing ? _listing->entries : none;
}

// The pointer belongs to the current listing. Work that outlives this call, such as a queued task,
// needs a copy of the entry or its path.
const RemoteEntry* RemotePane::entry(const QString& name) const { return _listing ? _listing->find(name.toStdString()) : nullptr; }

QComboBox* RemotePane::path_box() const { return _path_row->box(); }

QString RemotePane::full(const QString& name) const { return utf8(remote_child(_cwd.toStdString(), name.toStdString())); }

RemoteEntries RemotePane::selected_entries() const {
    RemoteEntries selected;
    for (const QString& name : _list->selected_names()) {
        // A selected name with no entry behind it is skipped, so callers receive real server
        // entries only.
        if (const RemoteEntry* found = entry(name)) selected.push_back(*found);
    }
    return selected;
}

// ---- listing ----

void RemotePane::_busy(bool on) {
    if (on) {
        QApplication::setOverrideCursor(Qt::BusyCursor);
        ++_busy_cursors;
    } else if (_busy_cursors > 0) {
        QApplication::restoreOverrideCursor();
        --_busy_cursors;
    }
}

// Returns at once; the folder shown does not change until the listing arrives, and a failed
// listing leaves it as it was while the session is still open.
void RemotePane::navigate(const QString& path) {
    if (!_connected) return;
    const std::string target = resolve_remote_path(_cwd.toStdString(), path.toStdString());
    _status->setText(QStringLiteral("Récupération du contenu du dossier..."));
    if (_log) _log("status", "Lecture du dossier « " + target + " »...");
    _busy(true);
    // Everything the worker needs is copied here on the GUI thread. The task must not touch the
    // pane or its widgets, so it gets the target, sort and log function by value, and only the two
    // callbacks use self.
    const int epoch = _epoch;
    const SortSpec sort = _list->current_sort();
    LogFn log = _log;
    QPointer<RemotePane> self(this);
    _browser.run(
        [target, sort, log](RemoteSession& session) -> std::any {
            std::vector<RemoteEntry> listed = session.listdir(target);
            // The folder reported by the session wins over the one requested; the target serves
            // only when the session reports none.
            std::string cwd = session.cwd.empty() ? target : session.cwd;
            return build_remote_listing(std::move(cwd), std::move(listed), sort, log);
        },
        [self, epoch](std::any result) {
            if (!self) return;
            // The cursor is released before the epoch test, because even a discarded result had
            // pushed one.
            self->_busy(false);
            if (epoch != self->_epoch || !self->_connected) return;
            // any_cast needs the exact stored type, the shared pointer to a non-const
            // RemoteListing returned by build_remote_listing(). Changing one side alone makes this
            // throw.
            self->_show_listing(std::any_cast<std::shared_ptr<RemoteListing>>(std::move(result)));
            if (self->_log) self->_log("status", "Contenu du dossier « " + self->_cwd.toStdString() + " » affiché avec succès");
        },
        [self, epoch, target](std::exception_ptr error) {
            if (!self) return;
            self->_busy(false);
            if (epoch != self->_epoch) return;
            const QString message = self->_browser.describe(error);
            if (self->_log) self->_log("error", "Impossible de lire le dossier « " + target + " » : " + message.toStdString());
            // A failure that also lost the session puts the pane in its disconnected state. The
            // error text is written afterwards because set_connected(false) writes its own status
            // and would hide it.
            if (!self->_browser.has_session()) self->set_connected(false);
            self->_status->setText(QStringLiteral("Erreur : ") + message);
        });
}

void RemotePane::refresh() {
    if (!_connected) return;
    // _cwd is empty when the first listing after connecting has failed, so a refresh then tries
    // the root.
    navigate(_cwd.isEmpty() ? QStringLiteral("/") : _cwd);
}

void RemotePane::_show_listing(std::shared_ptr<RemoteListing> listing) {
    // _cwd comes first because _update_tree() splits it and builds child paths through full().
    _cwd = utf8(listing->cwd);
    _path_row->remember(_cwd);
    _update_tree(*listing);
    _list->show_rows(std::move(listing->rows), listing->sorted_by);
    // The list now has the rows, so the listing keeps only its entries, index and totals for later
    // lookups.
    listing->rows = {};
    _listing = std::move(listing);
    // Called only after _listing is replaced, so that the totals and the entry lookups are those
    // of the new folder.
    _update_status();
}


// Finds the child by its full path or creates it in sorted position. Expanding the parent makes a
// new node visible.
QTreeWidgetItem* RemotePane::_tree_node(QTreeWidgetItem* parent, const QString& name, const QString& path) {
    for (int i = 0; i < parent->childCount(); ++i) {
        QTreeWidgetItem* child = parent->child(i);
        if (child->data(0, ROLE_DATA).toString() == path) return child;
    }
    auto* node = new FolderNode(name, path, std_icon(this, QStyle::SP_DirIcon));
    parent->addChild(node);
    parent->sortChildren(0, Qt::AscendingOrder);
    parent->setExpanded(true);
    return node;
}

void RemotePane::_update_tree(const RemoteListing& listing) {
    QTreeWidgetItem* node = _tree->topLevelItem(0);
    if (node == nullptr) return;
    QString so_far;
    // Walks down from the root, creating the levels still absent. For /var/www the paths are /var
    // and then /var/www; for / the loop does not run and the root itself is the node to fill.
    for (const QString& part : _cwd.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        so_far += QLatin1Char('/') + part;
        node = _tree_node(node, part, so_far);
    }
    // Existing children are kept and only new paths are added, so branches already opened below
    // them survive a refresh. The set avoids searching all children again for each folder name.
    QSet<QString> known;
    for (int i = 0; i < node->childCount(); ++i) known.insert(node->child(i)->data(0, ROLE_DATA).toString());
    const bool had_children = node->childCount() > 0;
    const QIcon folder_icon = std_icon(this, QStyle::SP_DirIcon);
    QList<QTreeWidgetItem*> added;
    for (const QString& name : listing.folders) {
        const QString path = full(name);
        if (!known.contains(path)) added.push_back(new FolderNode(name, path, folder_icon));
    }
    // The names come sorted; children already there need one sort after the merge.
    node->addChildren(added);
    if (had_children && !added.isEmpty()) node->sortChildren(0, Qt::AscendingOrder);
    node->setExpanded(true);
    // Making the node current does not start another navigation, since only clicks and activation
    // are connected to open_node.
    _tree->setCurrentItem(node);
}

void RemotePane::_update_status() {
    if (!_connected || !_listing) return;
    FolderTotals selected;
    bool any = false;
    // Rows without an entry are passed over, so selecting nothing but the parent row still shows
    // the totals of the whole folder.
    for (const FileRow* row : _list->selected_rows()) {
        const RemoteEntry* found = entry(row->name);
        if (found == nullptr) continue;
        any = true;
        if (found->is_dir) {
            ++selected.folders;
        } else {
            ++selected.files;
            selected.bytes += found->size;
        }
    }
    _status->setText(folder_summary(any, any ? selected : _listing->totals));
}

// ---- activation and keys ----

void RemotePane::_activate_row(const QModelIndex& index) {
    const FileRow* row = index.isValid() ? _list->file_model().row_at(index.row()) : nullptr;
    if (row == nullptr || !_connected) return;
    switch (row->kind) {
    case RowKind::Parent: _go_to_parent(); break;
    case RowKind::Folder: navigate(full(row->name)); break;
    case RowKind::File:
        // The empty local folder means the local pane's own, and true starts the queue straight
        // away.
        if (const RemoteEntry* found = entry(row->name)) Q_EMIT download_requested({*found}, QString(), true);
        break;
    case RowKind::Hint: break;
    }
}

void RemotePane::_go_to_parent() {
    // The root has no parent, and an empty _cwd means that no listing has arrived yet.
    if (!_connected || _cwd.isEmpty() || _cwd == QStringLiteral("/")) return;
    navigate(utf8(remote_parent(_cwd.toStdString())));
}

// ---- drops ----

void RemotePane::_on_list_drop(const QString& source, const QStringList& names, const QString& target) {
    if (!_connected || _cwd.isEmpty()) return;
    // An empty target means the drop was on the list itself; otherwise it names a folder of the
    // current listing and is made absolute.
    _on_drop(source, names, target.isEmpty() ? _cwd : full(target));
}

// The source decides the action: names from the local side are passed on as an upload request,
// while those from the remote side are moved on the server by renaming. Other sources are ignored.
void RemotePane::_on_drop(const QString& source, const QStringList& names, const QString& dest) {
    if (!_connected || names.isEmpty()) return;
    if (source == QStringLiteral("local") || source == QStringLiteral("explorer")) {
        if (_log) _log("status", "Envoi de " + std::to_string(names.size()) + " élément(s) vers « " + dest.toStdString() + " »");
        Q_EMIT upload_dropped(names, dest);
        return;
    }
    if (source != QStringLiteral("move") && source != QStringLiteral("remote")) return;
    // Dropping entries into the folder they are already in would change nothing.
    if (dest.isEmpty() || dest == _cwd) return;
    const std::string folder = dest.toStdString();
    for (const QString& name : names) {
        // Only entries of the folder shown move; a name from elsewhere (a forged drag) is ignored.
        if (entry(name) == nullptr) continue;
        const std::string from = full(name).toStdString();
        // The slash in the prefix test below matters: /a/b cannot move into /a/b/c, but it can
        // move into /a/bc, which merely begins with the same letters.
        const std::string to = remote_child(folder, name.toStdString());
        // Never into itself or one of its own subfolders.
        if (from == to || folder == from || folder.starts_with(from + "/")) continue;
        // Each name is an operation of its own, so one failed move does not stop the others, and
        // each is reported separately.
        _operation(QStringLiteral("Déplacement de %1 vers %2").arg(name, dest),
                   [from, to](RemoteSession& session) { session.rename(from, to); });
    }
}

// ---- operations ----

void RemotePane::_operation(const QString& label, std::function<void(RemoteSession&)> work) {
    if (_log) _log("status", label.toStdString());
    QPointer<RemotePane> self(this);
    _browser.run(
        [work = std::move(work)](RemoteSession& session) -> std::any {
            work(session);
            // The success callback ignores the result, so an empty one is enough.
            return {};
        },
        [self](std::any) {
            if (self) self->refresh();
        },
        [self, label](std::exception_ptr error) {
            if (!self) return;
            const QString message = self->_browser.describe(error);
            if (self->_log) self->_log("error", (label + QStringLiteral(" : échec - ") + message).toStdString());
            warn_box(self, label + QStringLiteral("\n\n") + message);
            // Work covering several paths may have done part of its job before failing, so the
            // folder is listed again here too.
            self->refresh();
        });
}

void RemotePane::_create_folder() {
    ask_text(this, QStringLiteral("remoteInputDialog"), QStringLiteral("Créer un dossier"), QStringLiteral("Nom du nouveau dossier :"), QStringLiteral("Nouveau dossier"),
              [this](const QString& name) {
                  // The state is tested when the answer arrives, because the connection may have
                  // ended while the question was open. An empty _cwd would give no folder to
                  // create in.
                  if (name.isEmpty() || !_connected || _cwd.isEmpty()) return;
                  const std::string path = full(name).toStdString();
                  _operation(QStringLiteral("Création du dossier %1").arg(name), [path](RemoteSession& s) { s.mkdir(path); });
              });
}

void RemotePane::_create_file() {
    ask_text(this, QStringLiteral("remoteInputDialog"), QStringLiteral("Créer un fichier"), QStringLiteral("Nom du nouveau fichier :"), QStringLiteral("nouveau.txt"),
              [this](const QString& name) {
                  if (name.isEmpty() || !_connected || _cwd.isEmpty()) return;
                  const std::string path = full(name).toStdString();
                  _operation(QStringLiteral("Création du fichier %1").arg(name), [path](RemoteSession& s) {
                      // Opening for writing at offset 0 and closing without sending data is what
                      // produces the empty file. The explicit close lets a failure it throws reach
                      // the error path of _operation().
                      std::unique_ptr<WriteStream> stream = s.open_write(path, {.offset = 0, .truncate = true});
                      stream->close();
                  });
              });
}

// The question is shown with open(), which returns immediately, so the deletion itself is queued
// from the finished signal.
void RemotePane::_delete_selected() {
    const RemoteEntries selected = selected_entries();
    if (!_connected || selected.empty()) return;
    const int count = static_cast<int>(selected.size());
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Confirmation"),
                                QStringLiteral("Supprimer définitivement %1 élément(s) du serveur ?").arg(count),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("deleteConfirmation"));
    // With No as the default, pressing Enter by reflex deletes nothing.
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Paths are taken now, from the folder shown when the user chose the entries.
    std::vector<std::pair<std::string, bool>> targets;  // path, delete as a folder tree
    // A link to a folder is deleted as a single file, so the contents of the folder it points to
    // are not walked.
    for (const RemoteEntry& found : selected) targets.emplace_back(full(utf8(found.name)).toStdString(), found.is_dir && !found.is_link);
    connect(box, &QMessageBox::finished, this, [this, box, targets, count](int) {
        // Any way of closing the box other than the Yes button, including Escape, leaves the
        // server untouched.
        if (box->clickedButton() != box->button(QMessageBox::Yes)) return;
        _operation(QStringLiteral("Suppression de %1 élément(s)").arg(count), [targets](RemoteSession& session) {
            // All targets share one task and run in order. An exception stops the loop: if the
            // second of three fails, the first stays deleted and the third is not tried.
            for (const auto& [path, is_tree] : targets) {
                if (is_tree) {
                    delete_tree(session, path);
                } else {
                    session.delete_file(path);
                }
            }
        });
    });
    box->open();
}

void RemotePane::_rename_selected() {
    const RemoteEntries selected = selected_entries();
    if (!_connected || selected.size() != 1) return;
    const QString old_name = utf8(selected.front().name);
    const std::string from = full(old_name).toStdString();
    // The folder is remembered with the source path, so both ends of the rename stay in the same
    // folder even if the pane shows another one when the user answers.
    const QString folder = _cwd;
    ask_text(this, QStringLiteral("remoteInputDialog"), QStringLiteral("Renommer"), QStringLiteral("Nouveau nom :"), old_name, [this, old_name, from, folder](const QString& name) {
        // Confirming the old name unchanged counts as a cancel and sends nothing to the server.
        if (name.isEmpty() || name == old_name || !_connected) return;
        const std::string to = remote_child(folder.toStdString(), name.toStdString());
        _operation(QStringLiteral("Renommage %1 -> %2").arg(old_name, name), [from, to](RemoteSession& s) { s.rename(from, to); });
    });
}

void RemotePane::_copy_urls() {
    const std::optional<Site> site = _browser.site();
    if (!site) return;
    QStringList lines;
    for (const RemoteEntry& found : selected_entries()) lines << utf8(remote_url(*site, full(utf8(found.name)).toStdString()));
    // With nothing selected the clipboard keeps its previous content.
    if (!lines.isEmpty()) QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
}

void RemotePane::_change_permissions() {
    const RemoteEntries selected = selected_entries();
    if (!_connected || selected.empty()) return;
    const QString name = selected.size() == 1 ? utf8(selected.front().name) : QStringLiteral("%1 éléments").arg(selected.size());
    // The dialog starts from the permissions of the first selected entry, but the mode chosen
    // there is applied to every one of them.
    auto* dialog = new PermissionsDialog(name, utf8(selected.front().perms), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Paths are fixed before the dialog opens, so navigating or changing the selection meanwhile
    // does not alter what is modified.
    std::vector<std::string> paths;
    for (const RemoteEntry& found : selected) paths.push_back(full(utf8(found.name)).toStdString());
    connect(dialog, &QDialog::accepted, this, [this, dialog, paths] {
        // The value is read while the dialog still exists; only the number travels to the worker.
        const int mode = dialog->value();
        _operation(QStringLiteral("Modification des droits (%1)").arg(octal_text(mode)), [paths, mode](RemoteSession& session) {
            for (const std::string& path : paths) session.chmod(path, mode);
        });
    });
    dialog->open();
}

// The two download actions keep the selection as it was when the menu opened, whereas rename,
// delete, URL copy and permissions read it again when triggered.
void RemotePane::_open_context_menu(const QPoint& position) {
    if (!_connected) return;
    const RemoteEntries selected = selected_entries();
    const bool some = !selected.empty();
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto add = [&](const QString& text, std::optional<QStyle::StandardPixmap> icon, bool enabled, auto handler) {
        QAction* action = menu->addAction(text);
        if (icon) action->setIcon(std_icon(this, *icon));
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, handler);
        return action;
    };
    add(QStringLiteral("Télécharger"), QStyle::SP_ArrowDown, some, [this, selected] { Q_EMIT download_requested(selected, QString(), true); });
    add(QStringLiteral("Ajouter les fichiers à la file d'attente"), std::nullopt, some,
        [this, selected] { Q_EMIT download_requested(selected, QString(), false); });
    menu->addSeparator();
    // Creating needs a known folder, so both actions stay disabled between connecting and the
    // first listing. Refresh remains available because it falls back to the root.
    const bool shown = !_cwd.isEmpty();
    add(QStringLiteral("Créer un dossier"), QStyle::SP_FileDialogNewFolder, shown, [this] { _create_folder(); });
    add(QStringLiteral("Créer un nouveau fichier vide"), std::nullopt, shown, [this] { _create_file(); });
    add(QStringLiteral("Actualiser"), QStyle::SP_BrowserReload, true, [this] { refresh(); });
    menu->addSeparator();
    add(QStringLiteral("Supprimer"), QStyle::SP_TrashIcon, some, [this] { _delete_selected(); });
    add(QStringLiteral("Renommer"), std::nullopt, selected.size() == 1, [this] { _rename_selected(); });
    add(QStringLiteral("Copier les URL dans le presse-papier"), std::nullopt, some, [this] { _copy_urls(); });
    add(QStringLiteral("Droits d'accès au fichier..."), std::nullopt, some, [this] { _change_permissions(); });
    // The view reports the position in viewport coordinates, so the viewport has to do the
    // mapping; using the list itself would shift the menu by the header's height. popup() does not
    // block, which is why the menu deletes itself on closing.
    menu->popup(_list->viewport()->mapToGlobal(position));
}

}  // namespace zuvex
