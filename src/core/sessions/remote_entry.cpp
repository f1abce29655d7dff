#include "sessions/remote_entry.h"

namespace zuvex {

std::string type_label(const RemoteEntry& entry) {
    if (entry.is_dir) return "Dossier de fichiers";
    std::size_t dot = entry.name.rfind('.');
    if (dot == std::string::npos) return "Fichier";
    // Only the last extension counts ("a.tar.gz" is a GZ file); ASCII letters are upper-cased.
    std::string label = "Fichier ";
    for (char c : std::string_view(entry.name).substr(dot + 1))
        label += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return label;
}

}  // namespace zuvex
