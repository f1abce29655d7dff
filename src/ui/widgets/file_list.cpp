#include "widgets/file_list.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QMimeData>

#include "widgets/drag_payload.h"
#include "widgets/std_icon.h"
#include "widgets/roles.h"

namespace zuvex {

FileList::FileList(QString kind, QStringList headers, QWidget* parent)
    : QTreeView(parent), _kind(std::move(kind)), _model(new FileListModel(std::move(headers), this)) {
    _model->set_icons({std_icon(this, QStyle::SP_FileDialogToParent), std_icon(this, QStyle::SP_DirIcon),
                       std_icon(this, QStyle::SP_FileIcon), std_icon(this, QStyle::SP_DirLinkIcon),
                       std_icon(this, QStyle::SP_FileLinkIcon)});
    setModel(_model);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setAlternatingRowColors(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTextElideMode(Qt::ElideMiddle);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setIconSize(QSize(16, 16));
    // QHeaderView starts descending; the lists start by name, ascending.
    header()->setSortIndicator(COLUMN_NAME, Qt::AscendingOrder);
    header()->setStretchLastSection(true);
    header()->setSectionsMovable(false);
    setSortingEnabled(true);
}

SortSpec FileList::current_sort() const {
    const int column = header()->sortIndicatorSection();
    return {column >= 0 && column < _model->columnCount() ? column : COLUMN_NAME, header()->sortIndicatorOrder()};
}

void FileList::show_rows(std::vector<FileRow> rows, std::optional<SortSpec> sorted_by) {
    const SortSpec wanted = current_sort();
    if (sorted_by != wanted) sort_rows(rows, wanted);
    _model->set_rows(std::move(rows));
}

std::vector<const FileRow*> FileList::selected_rows() const {
    std::vector<const FileRow*> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows(COLUMN_NAME)) {
        const FileRow* row = _model->row_at(index.row());
        if (row != nullptr && (row->kind == RowKind::Folder || row->kind == RowKind::File)) rows.push_back(row);
    }
    return rows;
}

QStringList FileList::selected_names() const {
    QStringList names;
    for (const FileRow* row : selected_rows()) names.push_back(row->name);
    return names;
}

QMimeData* FileList::drag_mime() const {
    const QStringList names = selected_names();
    if (names.isEmpty()) return nullptr;
    return make_drag_mime(_kind, names, _path_resolver);
}

QString FileList::target_folder_at(const QPoint& viewport_position) const {
    const QModelIndex index = indexAt(viewport_position);
    const FileRow* row = index.isValid() ? _model->row_at(index.row()) : nullptr;
    return row != nullptr && row->kind == RowKind::Folder ? row->name : QString();
}

void FileList::startDrag(Qt::DropActions /*supported_actions*/) {
    QMimeData* mime = drag_mime();
    if (mime == nullptr) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    drag->setPixmap(std_icon(this, QStyle::SP_FileIcon).pixmap(32, 32));
    // Whatever the target does with the data, the source list changes nothing.
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
}

bool FileList::accepts(const QMimeData& mime, const QPoint& position) const {
    if (mime.hasFormat(QString::fromLatin1(ITEMS_MIME))) {
        const std::optional<QString> kind = payload_kind(mime.data(QString::fromLatin1(ITEMS_MIME)));
        if (!kind) return false;
        return *kind != _kind || !target_folder_at(position).isEmpty();
    }
    return mime.hasUrls() && !local_file_paths(mime).isEmpty();
}

void FileList::dragEnterEvent(QDragEnterEvent* event) {
    if (!accepts(*event->mimeData(), event->position().toPoint())) {
        event->ignore();
        return;
    }
    setState(DraggingState);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void FileList::dragMoveEvent(QDragMoveEvent* event) {
    // The base class draws the drop indicator and scrolls near the edges; the decision is ours.
    QTreeView::dragMoveEvent(event);
    if (accepts(*event->mimeData(), event->position().toPoint())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void FileList::dropEvent(QDropEvent* event) {
    stopAutoScroll();
    setState(NoState);
    viewport()->update();
    const QMimeData& mime = *event->mimeData();
    const QString target = target_folder_at(event->position().toPoint());
    if (mime.hasFormat(QString::fromLatin1(ITEMS_MIME))) {
        const std::optional<DragPayload> payload = decode_payload(mime.data(QString::fromLatin1(ITEMS_MIME)));
        if (!payload) {
            event->ignore();
            return;
        }
        if (payload->kind != _kind) {
            Q_EMIT dropped(payload->kind, payload->names, target);
        } else if (!target.isEmpty()) {
            Q_EMIT dropped(QStringLiteral("move"), payload->names, target);
        }
        event->setDropAction(Qt::CopyAction);
        event->accept();
        return;
    }
    const QStringList paths = local_file_paths(mime);
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    Q_EMIT dropped(QStringLiteral("explorer"), paths, target);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

}  // namespace zuvex
