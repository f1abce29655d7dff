#pragma once
// Input guards for every value placed in a protocol line and every name a server reports.
#include <optional>
#include <string>
#include <string_view>

namespace zuvex {

// Raises SecurityError "Caractère de contrôle interdit (CR/LF/NUL) détecté dans {field}" when the
// text holds CR, LF or NUL; returns it unchanged otherwise. Absent yields "".
std::string validate_no_crlf(std::optional<std::string_view> value, std::string_view field_name = "input");
// Trimmed host; raises SecurityError "Nom d'hôte vide" / "Nom d'hôte invalide : '...'".
std::string validate_host(std::string_view host);
// A TCP port from the user's side (host input, site, proxy settings). Raises SecurityError
// "Port {of_what} invalide : {port} (doit être compris entre 1 et 65535)" outside 1-65535: a port
// cut to 16 bits would reach another service with the user's credentials. `of_what` names the
// port ("du serveur", "du proxy"). Returns the port.
int validate_port(long long port, std::string_view of_what);
// The same, with the port named in the message as the user typed it (a number saturated while
// reading must not be shown as if typed).
int validate_port(long long port, std::string_view of_what, std::string_view as_typed);
// One entry name as a server reported it; absent for "", ".", ".." (also padded with blanks);
// raises SecurityError for control characters, separators and drive prefixes.
std::optional<std::string> validate_entry_name(std::string_view name);

// Python-style quoted form of a text ('abc', "it's"), as messages show names and hosts.
std::string quoted(std::string_view text);
// Exact-match overloads so that an unqualified quoted(some_string) inside namespace zuvex picks
// this function rather than std::quoted (found through argument-dependent lookup).
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

}  // namespace zuvex
