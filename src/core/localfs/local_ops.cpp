#include "localfs/local_ops.h"

#include <algorithm>
#include <system_error>

namespace zuvex {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::errc code, const fs::path& path) {
    throw fs::filesystem_error(std::make_error_code(code).message(), path, std::make_error_code(code));
}

// True when `inner` is `outer` or lies below it (after resolving links and dots).
bool is_within(const fs::path& inner, const fs::path& outer) {
    std::error_code ignored;
    const fs::path a = fs::weakly_canonical(inner, ignored);
    const fs::path b = fs::weakly_canonical(outer, ignored);
    auto [mismatch, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
    return mismatch == b.end();
}

void copy_file_with_time(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::last_write_time(to, fs::last_write_time(from));
}

void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
        const fs::path target = to / entry.path().filename();
        if (entry.is_directory()) {
            copy_tree(entry.path(), target);
        } else if (entry.is_regular_file()) {
            copy_file_with_time(entry.path(), target);
        }
    }
}

}  // namespace

void move_into(const fs::path& source, const fs::path& dest) {
    fs::path target = dest / source.filename();
    if (fs::is_directory(target) && !fs::equivalent(target, source)) target /= source.filename();
    if (fs::is_directory(fs::symlink_status(source)) && is_within(dest, source)) fail(std::errc::invalid_argument, source);
    std::error_code renamed;
    fs::rename(source, target, renamed);
    if (!renamed) return;
    if (renamed != std::errc::cross_device_link) throw fs::filesystem_error(renamed.message(), source, target, renamed);
    if (fs::is_directory(fs::symlink_status(source))) {
        copy_tree(source, target);
    } else {
        fs::copy(source, target, fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
    }
    fs::remove_all(source);
}

void copy_into(const fs::path& source, const fs::path& dest) {
    const fs::path target = dest / source.filename();
    const fs::file_status status = fs::status(source);
    if (fs::is_directory(status)) {
        if (is_within(dest, source)) fail(std::errc::invalid_argument, source);
        copy_tree(source, target);
    } else if (fs::is_regular_file(status)) {
        copy_file_with_time(source, target);
    } else if (!fs::exists(status)) {
        fail(std::errc::no_such_file_or_directory, source);
    }
}

}  // namespace zuvex
