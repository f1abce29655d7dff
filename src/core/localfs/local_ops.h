#pragma once
// The moves and copies of drag and drop inside the local disk. Each raises std::system_error
// (with the path concerned) on failure and leaves what it already did; a file being copied when
// the work is cancelled or fails is removed, never left half written under its name.
#include <cstdint>
#include <filesystem>
#include <functional>

#include "util/cancellation.h"

namespace zuvex {

// What a long local operation honours and reports: `cancel` stops it between two blocks of a
// file (std::system_error with std::errc::operation_canceled), `on_bytes` counts the bytes copied.
struct LocalOpControl {
    CancelToken cancel;
    std::function<void(std::int64_t bytes)> on_bytes;
};

// Moves `source` into folder `dest`: to dest/name, or into dest/name when that is a folder; an
// existing file of that name is replaced. A rename when possible, else a copy then a delete.
// A folder is never moved into itself or below itself.
void move_into(const std::filesystem::path& source, const std::filesystem::path& dest, const LocalOpControl& control = {});

// Copies `source` into folder `dest` as dest/name: a folder recursively, merging into an existing
// folder of that name and replacing its files; a file with its modification time. Anything else
// (a socket, a device) is skipped. A folder is never copied into itself or below itself.
void copy_into(const std::filesystem::path& source, const std::filesystem::path& dest, const LocalOpControl& control = {});

}  // namespace zuvex
