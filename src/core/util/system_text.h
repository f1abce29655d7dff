#pragma once
// French wording of the operating system's file errors, for messages the user reads.
#include <string>
#include <system_error>

namespace zuvex {

// "permission refusée", "fichier ou dossier introuvable", ...; strerror's text for the rest.
std::string french_file_error(std::error_code code);

}  // namespace zuvex
