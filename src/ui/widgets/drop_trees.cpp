/*
 * Both trees treat a drag alike: enter and move events are judged by the offered formats alone,
 * and a drop finds the folder under the pointer, reads the payload and emits dropped_on_dir. They
 * differ in how a position becomes a folder: one asks the file-system model, the other reads the
 * path stored in the node.
 */
#include "widgets/drop_trees.h"

#include <QDragEnterEvent>
#include <QFileSystemModel>
#include <QMimeData>

#include "widgets/drag_payload.h"
#include "widgets/roles.h"

namespace zuvex {

namespace {

void configure_drops(QAbstractItemView& view) {
    view.setAcceptDrops(true);
    view.viewport()->setAcceptDrops(true);
    view.setDropIndicatorShown(true);
    // DropOnly also turns off dragging, so folders cannot be dragged out of the trees.
    view.setDragDropMode(QAbstractItemView::DropOnly);
    view.setDefaultDropAction(Qt::CopyAction);
}

// Runs on every pointer move, so it does not decode the payload. A drag accepted here can still be
// refused at the drop.
void accept_or_ignore(QDropEvent* event) {
    if (tree_accepts(*event->mimeData())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

}  // namespace

bool tree_accepts(const QMimeData& mime) { return mime.hasFormat(QString::fromLatin1(ITEMS_MIME)) || mime.hasUrls(); }

// The panes' own format is tried first because a drag from the local list carries file URLs as
// well and must be reported under its own kind, not as "explorer". If that format is present but
// unreadable, the URLs are not used in its place.
std::optional<TreeDrop> tree_drop_of(const QMimeData& mime) {
    if (mime.hasFormat(QString::fromLatin1(ITEMS_MIME))) {
        std::optional<DragPayload> payload = decode_payload(mime.data(QString::fromLatin1(ITEMS_MIME)));
        if (!payload) return std::nullopt;
        return TreeDrop{payload->kind, payload->names};
    }
    QStringList paths = local_file_paths(mime);
    if (paths.isEmpty()) return std::nullopt;
    return TreeDrop{QStringLiteral("explorer"), paths};
}

// ---- local tree ----

DropTreeView::DropTreeView(QFileSystemModel* model, std::function<QString()> current_dir, QWidget* parent)
    : QTreeView(parent), _fs_model(model), _current_dir(std::move(current_dir)) {
    setModel(model);
    configure_drops(*this);
}

// A pointer over empty space, or over an index without a path, falls back to the pane's current
// folder. The callback is tested first because calling an empty std::function throws.
QString DropTreeView::destination_at(const QPoint& viewport_position) const {
    const QModelIndex index = indexAt(viewport_position);
    if (index.isValid()) {
        const QString path = _fs_model->filePath(index);
        if (!path.isEmpty()) return path;
    }
    return _current_dir ? _current_dir() : QString();
}

namespace {

// Accepts or ignores a drop on a folder tree. Returns the pane's own drop to announce; a drop of
// the panes' format that cannot be read, or one without a folder under it, is ignored; any other
// payload is accepted as a copy with nothing to announce.
std::optional<TreeDrop> settle_tree_drop(QDropEvent& event, const QString& dest) {
    if (dest.isEmpty()) {
        event.ignore();
        return std::nullopt;
    }
    std::optional<TreeDrop> drop = tree_drop_of(*event.mimeData());
    // A missing drop alone does not tell why: an unreadable payload of the panes is refused here,
    // while something like a web link passes on and is accepted without a signal.
    if (!drop && event.mimeData()->hasFormat(QString::fromLatin1(ITEMS_MIME))) {
        event.ignore();
        return std::nullopt;
    }
    event.setDropAction(Qt::CopyAction);
    event.accept();
    return drop;
}

}  // namespace

void DropTreeView::dragEnterEvent(QDragEnterEvent* event) {
    accept_or_ignore(event);
    // The base class handler is not called, so the dragging state it would set is set here;
    // dropEvent resets it.
    if (event->isAccepted()) setState(DraggingState);
}

void DropTreeView::dragMoveEvent(QDragMoveEvent* event) {
    // The base class draws the drop indicator and scrolls near the edges, but also gives its own
    // verdict on the event. It must run first so that accept_or_ignore has the last word.
    QTreeView::dragMoveEvent(event);
    accept_or_ignore(event);
}

void DropTreeView::dropEvent(QDropEvent* event) {
    // The base class handler is not called here either, so its cleanup is done by hand: without
    // these three steps the view could keep scrolling, stay in the dragging state or leave the
    // drop indicator painted.
    stopAutoScroll();
    setState(NoState);
    viewport()->update();
    const QString dest = destination_at(event->position().toPoint());
    if (const std::optional<TreeDrop> drop = settle_tree_drop(*event, dest)) {
        Q_EMIT dropped_on_dir(drop->source, drop->names, dest);
    }
}

// ---- remote tree ----

DropRemoteTreeWidget::DropRemoteTreeWidget(std::function<QString()> current_dir, QWidget* parent)
    : QTreeWidget(parent), _current_dir(std::move(current_dir)) {
    configure_drops(*this);
}

// Tries the node's stored path, then the pane's current folder, then "/". Unlike the local tree's
// version it never returns an empty string.
QString DropRemoteTreeWidget::destination_at(const QPoint& viewport_position) const {
    if (const QTreeWidgetItem* node = itemAt(viewport_position)) {
        const QString path = node->data(0, ROLE_DATA).toString();
        if (!path.isEmpty()) return path;
    }
    const QString current = _current_dir ? _current_dir() : QString();
    return current.isEmpty() ? QStringLiteral("/") : current;
}

void DropRemoteTreeWidget::dragEnterEvent(QDragEnterEvent* event) {
    accept_or_ignore(event);
    if (event->isAccepted()) setState(DraggingState);
}

void DropRemoteTreeWidget::dragMoveEvent(QDragMoveEvent* event) {
    QTreeWidget::dragMoveEvent(event);
    // Comes after the base class for the same reason as in the local tree: the last verdict on the
    // event counts.
    accept_or_ignore(event);
}

void DropRemoteTreeWidget::dropEvent(QDropEvent* event) {
    stopAutoScroll();
    setState(NoState);
    viewport()->update();
    const QString dest = destination_at(event->position().toPoint());
    // `dest` is never empty here, so a drop is refused only when it has the panes' format but
    // cannot be decoded.
    if (const std::optional<TreeDrop> drop = settle_tree_drop(*event, dest)) {
        Q_EMIT dropped_on_dir(drop->source, drop->names, dest);
    }
}

}  // namespace zuvex
