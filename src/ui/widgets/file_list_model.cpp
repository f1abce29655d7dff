/*
 * Answers a Qt view cell by cell: data() finds the row with row_at(), then leaves its text to
 * display() and its icon to decoration(). set_rows() and sort() are the two places that change the
 * rows, each between the model signals that tell attached views to refresh. Sorting moves the rows
 * themselves, so a row number or a row_at() pointer is good only until the next sort or reset.
 */
#include "widgets/file_list_model.h"

#include "widgets/drag_payload.h"
#include "widgets/formatting.h"
#include "widgets/roles.h"

namespace zuvex {

FileListModel::FileListModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), _headers(std::move(headers)) {}

// The swap leaves the old rows in the parameter, so they are destroyed on return, after the views
// have heard of the reset.
void FileListModel::set_rows(std::vector<FileRow> rows) {
    beginResetModel();
    _rows.swap(rows);
    endResetModel();
}

const FileRow* FileListModel::row_at(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= _rows.size()) return nullptr;
    return &_rows[static_cast<std::size_t>(row)];
}

// A valid parent is a row, and rows have no children here; returning the count for it would make a
// tree view nest the list inside each row.
int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int FileListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(_headers.size()); }

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < _headers.size()) {
        return _headers[section];
    }
    return {};
}

QVariant FileListModel::display(const FileRow& row, int column) const {
    if (row.kind == RowKind::Parent || row.kind == RowKind::Hint) return column == COLUMN_NAME ? QVariant(row.name) : QVariant();
    switch (column) {
    case COLUMN_NAME: return row.name;
    case COLUMN_SIZE: return row.kind == RowKind::File ? human_size(static_cast<double>(row.size)) : QString();
    case COLUMN_TYPE: return row.type;
    case COLUMN_MODIFIED: return fmt_time(row.mtime);
    case COLUMN_PERMISSIONS: return row.permissions;
    case COLUMN_OWNER: return row.owner;
    default: return {};
    }
}

QVariant FileListModel::decoration(const FileRow& row) const {
    switch (row.kind) {
    case RowKind::Parent: return _icons.parent;
    case RowKind::Hint: return {};
    default: break;
    }
    // Links are settled before the provider is asked, so they keep their link icon even when a
    // provider is set.
    if (row.is_link) return row.is_folder() ? _icons.folder_link : _icons.file_link;
    if (_icon_provider) return _icon_provider(row);
    return row.is_folder() ? _icons.folder : _icons.file;
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    const FileRow* row = index.isValid() ? row_at(index.row()) : nullptr;
    if (row == nullptr) return {};
    const int column = index.column();
    const bool is_entry = row->kind == RowKind::Folder || row->kind == RowKind::File;
    switch (role) {
    case Qt::DisplayRole: return display(*row, column);
    case Qt::DecorationRole: return column == COLUMN_NAME ? decoration(*row) : QVariant();
    case Qt::ToolTipRole:
        if (column != COLUMN_NAME || !is_entry) return {};
        return row->is_link && !row->link_target.isEmpty() ? row->name + QStringLiteral(" → ") + row->link_target : row->name;
    case Qt::TextAlignmentRole:
        return column == COLUMN_SIZE ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter)) : QVariant();
    // The answer depends on the column: the name column gives the raw name, the size column
    // whether the row is a folder, which is true for ".." as well.
    case ROLE_DATA:
        if (row->kind == RowKind::Hint) return {};
        if (column == COLUMN_NAME) return row->name;
        if (column == COLUMN_SIZE) return row->is_folder();
        return {};
    // sort() does not read these values. The name here is merely lower-cased, so by this role
    // "file10" comes before "file2".
    case ROLE_SORT:
        if (!is_entry) return {};
        if (column == COLUMN_NAME) return row->name.toLower();
        if (column == COLUMN_SIZE) return static_cast<qlonglong>(row->kind == RowKind::File ? row->size : -1);
        if (column == COLUMN_MODIFIED) return row->mtime.value_or(0);
        return {};
    default: return {};
    }
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    // The invalid index stands for the empty area below the rows, which must take drops too.
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    const FileRow* row = row_at(index.row());
    if (row == nullptr || row->kind == RowKind::Hint) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    if (row->kind == RowKind::Folder) flags |= Qt::ItemIsDropEnabled;
    return flags;
}

QStringList FileListModel::mimeTypes() const { return {QString::fromLatin1(ITEMS_MIME), QStringLiteral("text/uri-list")}; }

void FileListModel::sort(int column, Qt::SortOrder order) {
    if (_rows.size() < 2) return;
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const std::vector<std::size_t> order_of = sorted_order(_rows, {column, order});
    // The inverse of order_of, from old row to new row: order_of {2, 0, 1} gives {1, 2, 0}, so old
    // row 0 lands on row 1.
    std::vector<int> new_row_of(_rows.size());
    std::vector<FileRow> sorted;
    sorted.reserve(_rows.size());
    for (std::size_t position = 0; position < order_of.size(); ++position) {
        new_row_of[order_of[position]] = static_cast<int>(position);
        // Each index occurs once in order_of, so no row is moved from twice.
        sorted.push_back(std::move(_rows[order_of[position]]));
    }
    _rows = std::move(sorted);
    // Selection and current row follow their rows.
    const QModelIndexList before = persistentIndexList();
    // The persistent indexes still carry old row numbers, which new_row_of translates; the column
    // stays.
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& index : before) {
        after.push_back(index.isValid() ? createIndex(new_row_of[static_cast<std::size_t>(index.row())], index.column()) : index);
    }
    changePersistentIndexList(before, after);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

}  // namespace zuvex
