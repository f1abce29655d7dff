/*
 * Turns a server's raw entries into one ready-made listing. Entries first pass the name check and
 * are gathered one per name, then each becomes a row and adds to the totals. Rows follow the
 * requested sort, while folder names are ordered separately for the tree. The result refers to no
 * widget, so it can be built on the browsing thread and handed over whole.
 */
#include "panes/remote_listing.h"

#include <algorithm>

#include "security/errors.h"
#include "security/guards.h"
#include "widgets/natural_order.h"

namespace zuvex {

namespace {

bool is_safe_name(const std::string& name, const LogFn& log) {
    try {
        if (validate_entry_name(name)) return true;
    } catch (const SecurityError& error) {
        // Only a SecurityError is logged and turned into a refusal; a plain false result drops the
        // name silently.
        if (log) log("error", std::string("Entrée ignorée (nom dangereux) : ") + error.what());
    }
    return false;
}

}  // namespace

// The pointer leads into entries, so it lasts only as long as this listing does.
const RemoteEntry* RemoteListing::find(const std::string& name) const {
    const auto found = by_name.find(name);
    return found == by_name.end() ? nullptr : &entries[found->second];
}

FileRow remote_row(const RemoteEntry& entry) {
    FileRow row;
    row.kind = entry.is_dir ? RowKind::Folder : RowKind::File;
    row.name = QString::fromStdString(entry.name);
    row.size = entry.size;
    row.mtime = entry.mtime;
    row.type = QString::fromStdString(type_label(entry));
    row.permissions = QString::fromStdString(entry.perms);
    row.owner = QString::fromStdString(entry.owner);
    row.is_link = entry.is_link;
    row.link_target = QString::fromStdString(entry.link_target);
    return make_entry_row(std::move(row));
}

std::shared_ptr<RemoteListing> build_remote_listing(std::string cwd, std::vector<RemoteEntry> entries, SortSpec sort,
                                                    const LogFn& log) {
    auto listing = std::make_shared<RemoteListing>();
    listing->cwd = std::move(cwd);
    listing->sorted_by = sort;
    listing->entries.reserve(entries.size());
    listing->by_name.reserve(entries.size());
    for (RemoteEntry& entry : entries) {
        if (!is_safe_name(entry.name, log)) continue;
        // The stored index is the size before the push, hence the slot the entry is about to take.
        // For names a, b, a the third finds index 0 and overwrites that slot, leaving two entries.
        const auto [found, inserted] = listing->by_name.try_emplace(entry.name, listing->entries.size());
        if (inserted) {
            listing->entries.push_back(std::move(entry));
        } else {
            listing->entries[found->second] = std::move(entry);
        }
    }

    std::vector<FileRow>& rows = listing->rows;
    rows.reserve(listing->entries.size() + 1);
    if (listing->cwd != "/") rows.push_back(make_parent_row());
    std::vector<std::pair<std::string, QString>> folders;
    for (const RemoteEntry& entry : listing->entries) {
        rows.push_back(remote_row(entry));
        if (entry.is_dir) {
            ++listing->totals.folders;
            folders.emplace_back(rows.back().name_key, rows.back().name);
        } else {
            ++listing->totals.files;
            listing->totals.bytes += entry.size;
        }
    }
    sort_rows(rows, sort);
    // Pairs compare by natural key first, then by name when keys are equal.
    std::sort(folders.begin(), folders.end());
    listing->folders.reserve(static_cast<qsizetype>(folders.size()));
    for (auto& folder : folders) listing->folders.push_back(std::move(folder.second));
    return listing;
}

}  // namespace zuvex
