#pragma once
// The moves and copies of drag and drop inside the local disk. Each raises std::system_error
// (with the path concerned) on failure and leaves what it already did.
#include <filesystem>

namespace zuvex {

// Moves `source` into folder `dest`: to dest/name, or into dest/name when that is a folder; an
// existing file of that name is replaced. A rename when possible, else a copy then a delete.
// A folder is never moved into itself or below itself.
void move_into(const std::filesystem::path& source, const std::filesystem::path& dest);

// Copies `source` into folder `dest` as dest/name: a folder recursively, merging into an existing
// folder of that name and replacing its files; a file with its modification time. Anything else
// (a socket, a device) is skipped. A folder is never copied into itself or below itself.
void copy_into(const std::filesystem::path& source, const std::filesystem::path& dest);

}  // namespace zuvex
