/*
 * Moves and copies files and folders on the local disk for move_into and copy_into. A move is
 * first tried as a rename; only when source and target lie on different file systems does it copy
 * and then delete the source. Folders go through copy_tree, which calls copy_file_with_time for
 * regular files, and copy_blocks carries the bytes. Failures and cancellation travel up as
 * fs::filesystem_error, and files already finished stay in place.
 */
#include "localfs/local_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "util/random_id.h"
#include "util/unique_fd.h"

namespace zuvex {

namespace fs = std::filesystem;

namespace {

// Large enough that the system calls cost nothing next to the disk, small enough that a cancel
// is honoured within a few milliseconds.
constexpr std::size_t COPY_BLOCK = 1 << 20;

[[noreturn]] void fail(std::errc code, const fs::path& path) {
    throw fs::filesystem_error(std::make_error_code(code).message(), path, std::make_error_code(code));
}

// Call it straight after the failing system call: errno is read first, before building the message
// can overwrite it.
[[noreturn]] void fail_errno(const fs::path& path) {
    const std::error_code code(errno, std::generic_category());
    throw fs::filesystem_error(code.message(), path, code);
}

void check_cancel(const LocalOpControl& control, const fs::path& path) {
    if (control.cancel.cancelled()) fail(std::errc::operation_canceled, path);
}

// True when `inner` is `outer` or lies below it (after resolving links and dots).
bool is_within(const fs::path& inner, const fs::path& outer) {
    std::error_code ignored;
    const fs::path a = fs::weakly_canonical(inner, ignored);
    const fs::path b = fs::weakly_canonical(outer, ignored);
    // Compares whole path components, not characters: with outer /a/b, /a/b/c uses up all of outer
    // and is within, while /a/bc differs at the last component and is not.
    auto [mismatch, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
    return mismatch == b.end();
}

void copy_blocks(int from, int to, const fs::path& source, const fs::path& target, const LocalOpControl& control) {
    std::vector<char> block(COPY_BLOCK);
    for (;;) {
        check_cancel(control, source);
        const ssize_t got = ::read(from, block.data(), block.size());
        // A signal interrupted the read before any byte came, so it is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail_errno(source);
        if (got == 0) return;
        if (!write_fully(to, block.data(), static_cast<std::size_t>(got))) fail_errno(target);
        if (control.on_bytes) control.on_bytes(got);
    }
}

// The copy goes to a hidden temporary name beside the target and replaces it only once complete:
// a cancelled or failed copy leaves the file it was to replace as it was.
void copy_file_with_time(const fs::path& from, const fs::path& to, const LocalOpControl& control) {
    check_cancel(control, from);
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) fail_errno(from);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) fail_errno(from);
    std::error_code is_folder;
    // Asked before any byte is copied, since the final rename could not replace a folder with a
    // file.
    if (fs::is_directory(to, is_folder)) fail(std::errc::is_a_directory, to);
    // Staying in the target's own folder keeps the final rename within one file system, where it
    // replaces the old file in a single step.
    const fs::path partial = to.parent_path() / ("." + to.filename().string() + ".zuvexcopy-" + random_uuid_hex().substr(0, 8));
    UniqueFd target(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
    if (!target.valid()) fail_errno(to);
    try {
        copy_blocks(source.get(), target.get(), from, to, control);
        // Closed explicitly because a late write error may only show here, and before the time is
        // set so that no later write changes it.
        if (target.close() != 0) fail_errno(to);
        fs::last_write_time(partial, fs::last_write_time(from));
        fs::rename(partial, to);
    } catch (...) {
        // A failed clean-up is ignored so that the caller sees the original error.
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw;
    }
}

void copy_tree(const fs::path& from, const fs::path& to, const LocalOpControl& control) {
    fs::create_directories(to);
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
        check_cancel(control, entry.path());
        const fs::path target = to / entry.path().filename();
        // Follows links: a link to a folder is copied as a real folder with its contents.
        if (entry.is_directory()) {
            copy_tree(entry.path(), target, control);
        } else if (entry.is_regular_file()) {
            copy_file_with_time(entry.path(), target, control);
        }
    }
}

}  // namespace

void move_into(const fs::path& source, const fs::path& dest, const LocalOpControl& control) {
    check_cancel(control, source);
    fs::path target = dest / source.filename();
    // Moving /a/x into /b where /b/x is a folder gives /b/x/x. The equivalence test excludes
    // moving /a/x into /a, where the target is the source itself.
    if (fs::is_directory(target) && !fs::equivalent(target, source)) target /= source.filename();
    // symlink_status does not follow links, so a link to a folder may be moved even below that
    // folder.
    if (fs::is_directory(fs::symlink_status(source)) && is_within(dest, source)) fail(std::errc::invalid_argument, source);
    std::error_code renamed;
    fs::rename(source, target, renamed);
    if (!renamed) return;
    if (renamed != std::errc::cross_device_link) throw fs::filesystem_error(renamed.message(), source, target, renamed);
    const fs::file_status status = fs::symlink_status(source);
    if (fs::is_directory(status)) {
        copy_tree(source, target, control);
    } else if (fs::is_regular_file(status)) {
        copy_file_with_time(source, target, control);
    } else {
        fs::copy(source, target, fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
    }
    // Reached only when the copy raised nothing, so a cancelled or failed copy leaves the source
    // whole.
    fs::remove_all(source);
}

void copy_into(const fs::path& source, const fs::path& dest, const LocalOpControl& control) {
    const fs::path target = dest / source.filename();
    const fs::file_status status = fs::status(source);
    if (fs::is_directory(status)) {
        if (is_within(dest, source)) fail(std::errc::invalid_argument, source);
        copy_tree(source, target, control);
    } else if (fs::is_regular_file(status)) {
        copy_file_with_time(source, target, control);
    } else if (!fs::exists(status)) {
        // A dangling link ends here too, because status follows it to a missing target.
        fail(std::errc::no_such_file_or_directory, source);
    }
}

}  // namespace zuvex
