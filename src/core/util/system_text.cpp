/*
 * Turns an error code into a French phrase by switching on its errno value, with the C library's
 * own text as the fallback.
 */
#include "util/system_text.h"

#include <cerrno>
#include <cstring>

namespace zuvex {

std::string french_file_error(std::error_code code) {
    // On POSIX both of these categories carry errno numbers. A value from another category could
    // equal an errno by chance and get the wrong phrase, so its own message is returned.
    if (code.category() != std::generic_category() && code.category() != std::system_category()) return code.message();
    switch (code.value()) {
    case EACCES: return "permission refusée";
    case EPERM: return "opération non permise";
    case ENOENT: return "fichier ou dossier introuvable";
    case ENOTDIR: return "ce n'est pas un dossier";
    case EISDIR: return "c'est un dossier";
    case EEXIST: return "existe déjà";
    case ENOTEMPTY: return "le dossier n'est pas vide";
    case ENOSPC: return "plus de place sur le disque";
    case EDQUOT: return "quota disque dépassé";
    case EROFS: return "système de fichiers en lecture seule";
    case EBUSY: return "ressource occupée";
    case ELOOP: return "trop de liens symboliques";
    case ENAMETOOLONG: return "nom trop long";
    case EIO: return "erreur d'entrée-sortie";
    case EINVAL: return "opération impossible sur cet élément";
    case ECANCELED: return "opération annulée";
    case EXDEV: return "déplacement impossible entre deux disques";
    default: return std::string("erreur système : ") + std::strerror(code.value());
    }
}

}  // namespace zuvex
