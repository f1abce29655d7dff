#pragma once
// One directory entry as any session reports it.
#include <cstdint>
#include <optional>
#include <string>

namespace zuvex {

struct RemoteEntry {
    std::string name;                 // one validated component; never "." or ".."
    bool is_dir = false;              // a directory, or a link that points to one
    std::int64_t size = 0;
    std::optional<double> mtime;      // seconds since 1970, UTC
    std::string perms;                // "drwxr-xr-x", MLSD unix.mode/perm, SFTP mode text
    std::string owner;                // "owner group" (LIST), unix.owner (MLSD), numeric ids (SFTP)
    bool is_link = false;
    std::string link_target;

    bool operator==(const RemoteEntry&) const = default;
};

// "Dossier de fichiers", "Fichier ZIP", "Fichier " (name ending in a dot) or "Fichier".
std::string type_label(const RemoteEntry& entry);

}  // namespace zuvex
