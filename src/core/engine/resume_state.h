#pragma once
// The resume state of one transfer: a small JSON file in the configuration folder's "states"
// subfolder, rewritten atomically while the transfer runs, read back when it is resumed.
//
//   {"size": 104857600, "segments": [[0, 1048576, 52428800], ...], "remote": "...", "local": "...", "t": 1.7e9}
//
// Only `size` and `segments` are read back; the rest helps a human looking at the folder.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zuvex {

struct ResumeState {
    std::optional<std::int64_t> size;
    std::vector<std::array<std::int64_t, 3>> segments;  // [start, pos, end]
};

// SHA-1 (40 lower-case hex digits) of "direction|server_key|remote|local|size" ("None" when the
// size is unknown). Names the state file: "<key>.json".
std::string state_key(std::string_view direction, std::string_view server_key, std::string_view remote_path,
                      std::string_view absolute_local_path, std::optional<std::int64_t> size);

// The file's text: compact JSON with ", " and ": " separators and every non-ASCII character
// escaped as \uXXXX (pairs beyond U+FFFF).
std::string format_state(const ResumeState& state, std::string_view remote, std::string_view local, double saved_at);

// Writes through "<path>.tmp" and renames over `path`. Returns false when it could not.
bool write_state_file(const std::filesystem::path& path, const std::string& text) noexcept;

// Absent when the file is missing, unreadable, not JSON or not of the expected shape.
std::optional<ResumeState> read_state_file(const std::filesystem::path& path) noexcept;

// Removes the file and its ".tmp" companion; failures are ignored.
void remove_state_file(const std::filesystem::path& path) noexcept;

}  // namespace zuvex
