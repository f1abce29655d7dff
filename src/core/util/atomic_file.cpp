#include "util/atomic_file.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "util/unique_fd.h"

namespace zuvex {
namespace {

[[noreturn]] void raise_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

void write_and_sync(const std::filesystem::path& temp, std::string_view content, mode_t mode) {
    // A stale temporary file (an earlier failed save) or a planted link is removed first; O_EXCL
    // then guarantees we write to a fresh file of our own.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        raise_errno(errno, "Suppression impossible : " + temp.string());
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid()) raise_errno(errno, "Création impossible : " + temp.string());
    if (!write_fully(fd.get(), content.data(), content.size())) raise_errno(errno, "Écriture impossible : " + temp.string());
    // The data must be on the disk before the rename is, or a crash can leave an empty target.
    if (::fsync(fd.get()) != 0) raise_errno(errno, "Écriture impossible : " + temp.string());
    if (fd.close() != 0) raise_errno(errno, "Écriture impossible : " + temp.string());
}

void sync_folder(const std::filesystem::path& folder) {
    // Makes the rename itself durable; some file systems refuse fsync on folders, which is harmless.
    const UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view content, mode_t mode) {
    std::filesystem::path temp = target;
    temp += ".tmp";
    try {
        write_and_sync(temp, content, mode);
        if (::rename(temp.c_str(), target.c_str()) != 0)
            raise_errno(errno, "Remplacement impossible : " + target.string());
    } catch (...) {
        (void)::unlink(temp.c_str());
        throw;
    }
    sync_folder(target.parent_path());
}

}  // namespace zuvex
