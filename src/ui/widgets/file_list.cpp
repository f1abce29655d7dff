#include "widgets/file_list.h"

#include <QDateTime>
#include <QDrag>
#include <QTimer>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QScopedValueRollback>
#include <QStyleOptionHeader>

#include "config/config_store.h"
#include "widgets/drag_payload.h"
#include "widgets/formatting.h"
#include "widgets/std_icon.h"
#include "widgets/roles.h"

namespace zuvex {

namespace {

// What the columns commonly hold, in the lists' column order: the widest of each decides its
// width. Only the local disk holds the partial files of segmented downloads; only servers give
// permissions and owners.
QList<QStringList> typical_texts(const QString& kind) {
    QStringList types{QStringLiteral("Dossier de fichiers"), QStringLiteral("Fichier JPEG")};
    if (kind == QStringLiteral("local")) types << QStringLiteral("Téléchargement Zuvex partiel");
    return {{QStringLiteral("rapport annuel 2026.pdf")},
            {human_size(1023.9 * 1024 * 1024 * 1024)},
            types,
            {fmt_time(QDateTime(QDate(2088, 8, 28), QTime(8, 8, 8)).toSecsSinceEpoch())},
            {QStringLiteral("drwxr-xr-x"), QStringLiteral("-rw-r--r--")},
            {QStringLiteral("www-data www-data")}};
}

}  // namespace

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
    connect(header(), &QHeaderView::sectionResized, this, [this](int column) {
        // The last column follows the view's width, which is not the user's choice.
        if (_sizing_columns || column >= _model->columnCount() - 1) return;
        _widths_from_user = true;
        Q_EMIT column_widths_changed();
    });
    connect(header(), &QHeaderView::sortIndicatorChanged, this, [this] {
        // The sort arrow takes room in its column's header: it moved, so do the widths.
        if (!_widths_from_user) fit_columns(_typical);
    });
    fit_columns(typical_texts(_kind));
}

void FileList::changeEvent(QEvent* event) {
    QTreeView::changeEvent(event);
    if ((event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) && !_widths_from_user) {
        fit_columns(_typical);
    }
}

bool FileList::viewportEvent(QEvent* event) {
    const bool handled = QTreeView::viewportEvent(event);
    if (event->type() == QEvent::Resize) give_name_the_rest();
    return handled;
}

// The room a column's title needs. Qt's size for a title keeps room for the sort arrow in every
// column; six columns each keeping room for an arrow they do not show would not fit half a
// 1280-pixel window. Only the sorted column gets it.
int FileList::title_width(int column) const {
    QHeaderView* titles = header();
    if (titles->sortIndicatorSection() == column) return titles->sectionSizeHint(column);
    QStyleOptionHeader option;
    option.initFrom(titles);
    option.section = column;
    option.orientation = Qt::Horizontal;
    option.text = _model->headerData(column, Qt::Horizontal).toString();
    option.sortIndicator = QStyleOptionHeader::None;
    return titles->style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), titles).width();
}

void FileList::fit_columns(const QList<QStringList>& typical) {
    _typical = typical;
    const QScopedValueRollback sizing(_sizing_columns, true);
    const QFontMetrics metrics = fontMetrics();
    // The item's text margins on both sides and a little air.
    const int margins = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1) + 4;
    const int icon = iconSize().width() + style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, this) + 4;
    _natural.assign(static_cast<std::size_t>(_model->columnCount()), 0);
    for (int column = 0; column < _model->columnCount(); ++column) {
        int widest = title_width(column);
        for (const QString& text : typical.value(column)) {
            widest = std::max(widest, metrics.horizontalAdvance(text) + margins + (column == COLUMN_NAME ? icon : 0));
        }
        _natural[static_cast<std::size_t>(column)] = widest;
        // The last column fills the rest of the view by itself.
        if (column > COLUMN_NAME && column < _model->columnCount() - 1) setColumnWidth(column, widest);
    }
    _name_floor = title_width(COLUMN_NAME);
    give_name_the_rest();
}

// Until the user sizes the columns, the name column takes what the others leave of the view, and
// the last column keeps just its own width: names, the column that varies most, get all the room
// there is. Never narrower than its title; only then does the list scroll sideways.
void FileList::give_name_the_rest() {
    if (_widths_from_user || _natural.empty()) return;
    const QScopedValueRollback sizing(_sizing_columns, true);
    int others = 0;
    for (std::size_t column = 1; column < _natural.size(); ++column) others += _natural[column];
    setColumnWidth(COLUMN_NAME, std::max(_name_floor, viewport()->width() - others));
}

int FileList::natural_width() const {
    int width = 2 * frameWidth() + style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    for (const int column : _natural) width += column;
    return width;
}

QString FileList::column_widths() const {
    QStringList widths;
    for (int column = 0; column < _model->columnCount() - 1; ++column) widths << QString::number(columnWidth(column));
    return widths.join(QLatin1Char(','));
}

bool FileList::restore_column_widths(const QString& text) {
    const QStringList widths = text.split(QLatin1Char(','));
    if (widths.size() != _model->columnCount() - 1) return false;
    QList<int> values;
    for (const QString& width : widths) {
        bool number = false;
        const int value = width.toInt(&number);
        // A width of 0 would hide the column with no way back for the user.
        if (!number || value < header()->minimumSectionSize() || value > 10000) return false;
        values << value;
    }
    const QScopedValueRollback sizing(_sizing_columns, true);
    for (int column = 0; column < values.size(); ++column) setColumnWidth(column, values[column]);
    _widths_from_user = true;
    return true;
}

void keep_column_widths(FileList& list, ConfigStore& store, std::string Settings::*field) {
    list.restore_column_widths(QString::fromStdString(store.settings().get()->*field));
    // A drag of a column border resizes it many times a second: publish once it rests.
    auto* rest = new QTimer(&list);
    rest->setSingleShot(true);
    rest->setInterval(300);
    QObject::connect(&list, &FileList::column_widths_changed, rest, qOverload<>(&QTimer::start));
    QObject::connect(rest, &QTimer::timeout, &list, [&list, &store, field] {
        Settings settings = *store.settings();
        settings.*field = list.column_widths().toStdString();
        store.set_settings(std::move(settings));
    });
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
