#pragma once
// Item-data roles shared by every list view of the program.
//
// File-list rows (both panes):
//   column 0: ROLE_DATA the name as listed (".." on the parent row), ROLE_SORT the lower-cased name
//   column 1: ROLE_DATA true for a folder (and the parent row), ROLE_SORT the size (-1 for a folder)
//   column 3: ROLE_SORT the modification time in seconds since 1970 (0 when unknown)
// The parent row has no ROLE_SORT; a row without ROLE_DATA in column 0 (the "not connected" hint)
// is neither a parent nor a folder.
#include <Qt>

namespace zuvex {

inline constexpr int ROLE_SORT = Qt::UserRole + 1;
inline constexpr int ROLE_DATA = Qt::UserRole + 2;

}  // namespace zuvex
