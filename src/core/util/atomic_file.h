#pragma once
// Whole-file replacement that a reader (or a crash) never sees half done.
#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace zuvex {

// Writes `content` to "<target>.tmp" in the same folder (mode `mode`, default owner-only),
// flushes it to the disk, then renames it over `target` in one step and flushes the folder.
// A reader sees either the old file or the new one in full. On failure raises std::system_error,
// leaves `target` unchanged and removes the temporary file.
void write_file_atomic(const std::filesystem::path& target, std::string_view content, mode_t mode = 0600);

}  // namespace zuvex
