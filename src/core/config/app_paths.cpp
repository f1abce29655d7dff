/*
 * Picks the per-user folders from the environment, with fallbacks, and creates the configuration
 * folders on first use. The states folder is built on the configuration folder, so asking for it
 * creates both.
 */
#include "config/app_paths.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace zuvex {
namespace {

std::filesystem::path ensure_private_dir(const std::filesystem::path& folder) {
    // A folder that already exists keeps its permissions; only a newly created one is restricted.
    if (!std::filesystem::is_directory(folder)) {
        std::filesystem::create_directories(folder);
        // Sealed passwords and pinned fingerprints live here: other users have no business in it.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    }
    return folder;
}

}  // namespace

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // pw_dir points into buffer, so it is copied into the returned path before buffer is
    // destroyed.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return std::filesystem::current_path();
}

std::filesystem::path config_dir() {
    const char* appdata = std::getenv("APPDATA");
    const std::filesystem::path base = (appdata && *appdata) ? std::filesystem::path(appdata) : home_dir();
    return ensure_private_dir(base / "ZuvexFTP");
}

std::filesystem::path states_dir() {
    return ensure_private_dir(config_dir() / "states");
}

}  // namespace zuvex
