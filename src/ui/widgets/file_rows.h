#pragma once
// The rows of the two file lists and their order: the ".." row on top, folders before files in
// either direction, then the sort column's key (names in natural order), ties kept in their
// previous order. Plain data: a listing's rows are built and sorted on a worker thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <Qt>

namespace zuvex {

enum class RowKind {
    Parent,  // ".."
    Folder,
    File,
    Hint,    // a text row that is neither an entry nor selectable ("Non connecté à un serveur")
};

// Columns of the file lists: the local list shows the first four.
enum FileColumn : int {
    COLUMN_NAME = 0,
    COLUMN_SIZE = 1,
    COLUMN_TYPE = 2,
    COLUMN_MODIFIED = 3,
    COLUMN_PERMISSIONS = 4,
    COLUMN_OWNER = 5,
};

struct FileRow {
    RowKind kind = RowKind::File;
    QString name;                 // as listed; ".." on the parent row; the text of a hint row
    std::int64_t size = 0;        // files only
    std::optional<double> mtime;  // seconds since 1970
    QString type;
    QString permissions;
    QString owner;
    bool is_link = false;
    QString link_target;
    std::string name_key;         // natural_key(name); filled by make_*_row

    bool is_folder() const { return kind == RowKind::Folder || kind == RowKind::Parent; }
};

FileRow make_parent_row();
FileRow make_hint_row(const QString& text);
// A folder or file row; fills the name's sort key.
FileRow make_entry_row(FileRow row);

struct SortSpec {
    int column = COLUMN_NAME;
    Qt::SortOrder order = Qt::AscendingOrder;
    bool operator==(const SortSpec&) const = default;
};

// The order of `rows` sorted by `sort` (indices into rows). Stable: rows whose keys are equal
// keep their relative order.
std::vector<std::size_t> sorted_order(const std::vector<FileRow>& rows, SortSpec sort);
// Sorts in place with sorted_order.
void sort_rows(std::vector<FileRow>& rows, SortSpec sort);

}  // namespace zuvex
