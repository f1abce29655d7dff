#pragma once
// Where the program keeps its files between runs.
#include <filesystem>

namespace zuvex {

// Folder "ZuvexFTP" inside $APPDATA, or inside the home folder when APPDATA is unset or empty.
// Created (with its parents, owner-only) when missing; raises std::filesystem::filesystem_error
// when it cannot be.
std::filesystem::path config_dir();
// Subfolder "states" of config_dir() (resume states of segmented transfers), created likewise.
std::filesystem::path states_dir();

// The user's home folder: $HOME, else the password database entry.
std::filesystem::path home_dir();

}  // namespace zuvex
