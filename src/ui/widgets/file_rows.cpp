/*
 * Builds the rows and works out their order as a list of indices, which leaves the rows untouched
 * until a caller moves them. sorted_order() chooses the key for the column and order_by() compares
 * group first, key second. Sorting by name reads the stored name_key, so entries have to pass
 * through make_entry_row() beforehand.
 */
#include "widgets/file_rows.h"

#include <algorithm>
#include <numeric>

#include "widgets/natural_order.h"

namespace zuvex {

namespace {

// Parent row, then folders, then everything else, whatever the direction.
int group_of(const FileRow& row) {
    switch (row.kind) {
    case RowKind::Parent: return 0;
    case RowKind::Folder: return 1;
    default: return 2;
    }
}

double time_key(const FileRow& row) { return row.mtime.value_or(0); }
// Folders all get -1, so they tie under a size sort and keep their previous order.
std::int64_t size_key(const FileRow& row) { return row.kind == RowKind::File ? row.size : -1; }

const QString& text_of(const FileRow& row, int column) {
    switch (column) {
    case COLUMN_TYPE: return row.type;
    case COLUMN_PERMISSIONS: return row.permissions;
    case COLUMN_OWNER: return row.owner;
    default: return row.name;
    }
}

// `key_of` takes a row index rather than a row, so that it can also read keys held in a separate
// array.
template <typename KeyOf>
std::vector<std::size_t> order_by(const std::vector<FileRow>& rows, Qt::SortOrder order, KeyOf key_of) {
    std::vector<std::size_t> indices(rows.size());
    std::iota(indices.begin(), indices.end(), std::size_t{0});
    const bool ascending = order == Qt::AscendingOrder;
    std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
        const int group_a = group_of(rows[a]);
        const int group_b = group_of(rows[b]);
        if (group_a != group_b) return group_a < group_b;
        if (group_a == 0) return false;
        // Descending swaps the operands instead of negating the result: negation would call equal
        // keys less than each other, which std::stable_sort does not allow.
        return ascending ? key_of(a) < key_of(b) : key_of(b) < key_of(a);
    });
    return indices;
}

}  // namespace

FileRow make_parent_row() {
    FileRow row;
    row.kind = RowKind::Parent;
    row.name = QStringLiteral("..");
    return row;
}

FileRow make_hint_row(const QString& text) {
    FileRow row;
    row.kind = RowKind::Hint;
    row.name = text;
    return row;
}

FileRow make_entry_row(FileRow row) {
    // The key is a snapshot: changing the name later requires computing it again.
    row.name_key = natural_key(row.name);
    return row;
}

std::vector<std::size_t> sorted_order(const std::vector<FileRow>& rows, SortSpec sort) {
    switch (sort.column) {
    case COLUMN_NAME:
        // The explicit reference return type avoids copying a string at each comparison.
        return order_by(rows, sort.order, [&](std::size_t i) -> const std::string& { return rows[i].name_key; });
    case COLUMN_SIZE:
        return order_by(rows, sort.order, [&](std::size_t i) { return size_key(rows[i]); });
    case COLUMN_MODIFIED:
        return order_by(rows, sort.order, [&](std::size_t i) { return time_key(rows[i]); });
    default: {
        // Columns without a sort key sort by their lower-cased text, in natural order too.
        std::vector<std::string> keys(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) keys[i] = natural_key(text_of(rows[i], sort.column));
        return order_by(rows, sort.order, [&](std::size_t i) -> const std::string& { return keys[i]; });
    }
    }
}

void sort_rows(std::vector<FileRow>& rows, SortSpec sort) {
    const std::vector<std::size_t> order = sorted_order(rows, sort);
    std::vector<FileRow> sorted;
    sorted.reserve(rows.size());
    // The indices refer to the original positions, hence the second vector; overwriting `rows`
    // directly could destroy a row not yet read.
    for (const std::size_t index : order) sorted.push_back(std::move(rows[index]));
    rows = std::move(sorted);
}

}  // namespace zuvex
