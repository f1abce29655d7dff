#pragma once
// One local folder's entries, read for the local file list.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zuvex {

struct LocalEntry {
    std::string name;
    bool is_dir = false;   // of the link's target for a link
    bool is_link = false;
    std::int64_t size = 0;  // files only
    double mtime = 0;      // seconds since 1970
};

struct LocalFolder {
    std::vector<LocalEntry> entries;  // in the order the system gives them
    std::error_code error;            // set when the folder itself could not be read
};

// The entries of `folder`. Dot names are left out unless `show_hidden`; so is an entry whose
// attributes cannot be read (a dangling link, a file removed meanwhile). A folder that can be
// listed but not entered (read without search permission) is an error, as one that cannot be
// listed: its names alone would show an empty folder.
LocalFolder read_local_folder(const std::filesystem::path& folder, bool show_hidden);

// The type column's text: "Téléchargement Zuvex partiel" for a partial download, "Dossier de
// fichiers", "Fichier " + the upper-cased extension, or "Fichier".
std::string local_type_text(const std::string& name, bool is_dir);

// The folder above `folder`, or absent at the root.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& folder);

}  // namespace zuvex
