#pragma once
// The folder a user typed or pasted into the local path field.
#include <filesystem>
#include <string>

namespace zuvex {

// Blanks and then surrounding double quotes trimmed (a path pasted from a shell), "~" at the start
// expanded to the home folder, $NAME, ${NAME} and %NAME% replaced by the environment's value
// (left as typed when the variable is not set), made absolute from `base` and normalised, without
// a trailing separator except for the root.
std::filesystem::path expand_local_path(std::string text, const std::filesystem::path& base);

}  // namespace zuvex
