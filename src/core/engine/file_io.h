#pragma once
// Unbuffered positioned file access for the transfer workers: each worker opens its own handle
// and writes or reads its own range in sequence.
//
// No function here follows a symbolic link in the last component of a path: a link planted in
// the target folder (say "film.mkv.zuvexpart" -> ~/.bashrc) must not make a download write
// outside the folder the user chose. Such a link raises SecurityError. Given a `confine_to`
// folder, a file opened for writing must also lie inside it once opened.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "util/unique_fd.h"

namespace zuvex {

using LocalRoot = std::optional<std::filesystem::path>;

class LocalFile {
public:
    enum class Mode { read, update };
    // Failures: SecurityError for a link or a file outside `confine_to`, otherwise as
    // raise_local_error.
    LocalFile(const std::filesystem::path& path, Mode mode, const LocalRoot& confine_to = std::nullopt);

    // Reads up to data.size() bytes at `offset`; 0 at the end of the file.
    std::size_t read_at(std::span<char> data, std::int64_t offset);
    // Writes all of `data` at `offset`.
    void write_at(std::span<const char> data, std::int64_t offset);

private:
    UniqueFd _fd;
    std::filesystem::path _path;
};

// Raises the failure `code` (an errno value) of the local file `path` as the program reports it,
// in French and naming the path: StorageQuotaError for a full disk, PermissionDeniedError for a
// refused or read-only one, LocalFileError for a missing file or folder and other disk failures
// (all permanent), TransferIoError for a momentary shortage of process resources.
[[noreturn]] void raise_local_error(int code, const std::filesystem::path& path);

// Flushes the file's data to the disk (fdatasync through a handle of its own); false when the
// file cannot be opened or the disk reports a failure.
bool sync_file_data(const std::filesystem::path& path) noexcept;
// Creates the file empty (replacing any old one).
void create_empty_file(const std::filesystem::path& path, const LocalRoot& confine_to = std::nullopt);
// Sets the length of a file (sparse extension or cut).
void resize_file(const std::filesystem::path& path, std::int64_t length, const LocalRoot& confine_to = std::nullopt);
// Makes the file at least `length` bytes long (sparse extension); a longer file is left alone.
void extend_file(const std::filesystem::path& path, std::int64_t length, const LocalRoot& confine_to = std::nullopt);
// Modification time in seconds since 1970 (fractional), absent when it cannot be read.
std::optional<double> local_mtime(const std::filesystem::path& path);
// Sets access and modification times (of a link itself, never of its target); false when it
// failed.
bool set_local_mtime(const std::filesystem::path& path, double seconds) noexcept;

}  // namespace zuvex
