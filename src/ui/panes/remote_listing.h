#pragma once
// A remote folder's listing made ready for the pane on the browsing thread: the entries by name,
// the list's rows already sorted, the folder names for the tree and the totals of the status line.
// Building and sorting 100,000 rows here keeps that work off the GUI thread.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <QStringList>

#include "sessions/remote_entry.h"
#include "util/log.h"
#include "widgets/file_rows.h"
#include "widgets/pane_parts.h"

namespace zuvex {

struct RemoteListing {
    std::string cwd;
    std::vector<RemoteEntry> entries;                      // one per name (a later duplicate wins)
    std::unordered_map<std::string, std::size_t> by_name;  // name -> index in entries
    std::vector<FileRow> rows;                             // ".." first unless at "/", sorted by `sorted_by`
    SortSpec sorted_by;
    QStringList folders;                                   // folder names in natural order
    FolderTotals totals;

    const RemoteEntry* find(const std::string& name) const;
};

// Rows of the remote list for `entries` of folder `cwd`. Names that fail the entry-name check are
// left out and logged (sessions drop them already; this keeps any that slipped through away from
// the list and from transfers).
std::shared_ptr<RemoteListing> build_remote_listing(std::string cwd, std::vector<RemoteEntry> entries, SortSpec sort,
                                                    const LogFn& log = {});
FileRow remote_row(const RemoteEntry& entry);

}  // namespace zuvex
