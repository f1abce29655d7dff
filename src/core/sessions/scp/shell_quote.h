#pragma once
// Quoting for the POSIX shell, so that a remote path is always one literal word: no expansion,
// no substitution, no word splitting, whatever it holds ($(), backquotes, ;, |, quotes, blanks).
#include <string>
#include <string_view>

namespace zuvex {

// Bare when non-empty and made only of ASCII letters, digits and @%+=:,./-_ ; '' when empty;
// otherwise between single quotes, each single quote written '"'"'.
std::string shell_quote(std::string_view text);

}  // namespace zuvex
