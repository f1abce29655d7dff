#pragma once
// Confinement of the local paths the engine writes to or reads from.
//
// Downloads write files whose names come from the server into a folder the user chose;
// sanitize_local_path() refuses relative traversal, control characters, targets that resolve
// outside that folder (also through symbolic links) and, for uploads, reading through an existing
// symbolic link. Refusals are SecurityError (permanent).
#include <filesystem>
#include <optional>

namespace zuvex {

// Returns the absolute, lexically normalised form of `local_path` (links not resolved), or raises
// SecurityError:
//   "Chemin local vide"
//   "Caractères nuls ou de contrôle interdits dans le chemin local"
//   "Traversée de répertoire relative ('..') interdite : {local_path!r}"
//   "Écriture hors du répertoire autorisé bloquée : {real_target!r} (racine : {real_root!r})"
//   "Écriture sur un lien symbolique existant refusée : {abs_target!r}" (only without a root)
// An empty `allowed_root` counts as none. A symbolic-link loop on the way raises std::system_error
// (ELOOP), as opening the path would.
std::filesystem::path sanitize_local_path(const std::filesystem::path& local_path,
                                          const std::optional<std::filesystem::path>& allowed_root = std::nullopt);

// After a file was opened: the file `fd` refers to (every link resolved by the kernel) must lie
// inside `allowed_root`, as sanitize_local_path made sure its path did; a folder on the way that
// was swapped for a link since then is caught here. Raises SecurityError
//   "Écriture hors du répertoire autorisé bloquée : {real_target!r} (racine : {real_root!r})".
void check_opened_within(int fd, const std::filesystem::path& allowed_root);

// The form to hand to the file functions. POSIX has no long-path prefix: the path is returned
// unchanged.
std::filesystem::path win_long_path(const std::filesystem::path& path);

}  // namespace zuvex
