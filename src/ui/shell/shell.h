#pragma once
// What the desktop does for the local pane: the recycle bin, opening a file with its default
// application and showing a file in the file manager.
#include <QString>

namespace zuvex {

// Moves `path` to the user's trash; false when it could not.
bool move_to_trash(const QString& path);
// Opens `path` with the desktop's default application; failures are ignored.
void open_with_default_application(const QString& path);
// Shows `path` selected in the file manager (its ShowItems call on the session bus), or opens
// `folder` when there is nothing to select or no file manager answers. Never waits for it.
void show_in_file_manager(const QString& path, const QString& folder);

}  // namespace zuvex
