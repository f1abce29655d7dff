#pragma once
// Unbuffered positioned file access for the transfer workers: each worker opens its own handle
// and writes or reads its own range in sequence.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace zuvex {

class LocalFile {
public:
    enum class Mode { read, update };
    // Failures as raise_local_error.
    LocalFile(const std::filesystem::path& path, Mode mode);
    ~LocalFile();
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;

    // Reads up to data.size() bytes at `offset`; 0 at the end of the file.
    std::size_t read_at(std::span<char> data, std::int64_t offset);
    // Writes all of `data` at `offset`.
    void write_at(std::span<const char> data, std::int64_t offset);

private:
    int _fd = -1;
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
void create_empty_file(const std::filesystem::path& path);
// Sets the length of a file (sparse extension or cut).
void resize_file(const std::filesystem::path& path, std::int64_t length);
// Modification time in seconds since 1970 (fractional), absent when it cannot be read.
std::optional<double> local_mtime(const std::filesystem::path& path);
// Sets access and modification times; false when it failed.
bool set_local_mtime(const std::filesystem::path& path, double seconds) noexcept;

}  // namespace zuvex
