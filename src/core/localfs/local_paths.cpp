/*
 * Turns typed text into an absolute, normalised path. The order of steps matters: outer blanks go
 * before quotes, so blanks inside quotes survive, and the tilde is expanded before variables, so
 * one coming from a variable's value stays literal. Blank text yields the base folder.
 */
#include "localfs/local_paths.h"

#include <cctype>
#include <cstdlib>

namespace zuvex {

namespace {

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The cast is needed because isalnum is undefined for negative char values, which accented bytes
// can be.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string home_folder() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "/";
}

// The variable's value, or absent when it is not set.
const char* variable(const std::string& name) { return name.empty() ? nullptr : std::getenv(name.c_str()); }

std::string expand_variables(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        std::size_t end = std::string::npos;
        std::string name;
        if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            const std::size_t close = text.find('}', i + 2);
            if (close != std::string::npos) {
                name = text.substr(i + 2, close - i - 2);
                end = close + 1;
            }
        } else if (c == '$') {
            // Takes the longest run of name characters: $HOME2 looks up HOME2, never HOME.
            std::size_t j = i + 1;
            while (j < text.size() && is_name_char(text[j])) ++j;
            name = text.substr(i + 1, j - i - 1);
            end = j;
        } else if (c == '%') {
            const std::size_t close = text.find('%', i + 1);
            if (close != std::string::npos) {
                name = text.substr(i + 1, close - i - 1);
                end = close + 1;
            }
        }
        // A value is not scanned again, and a variable set to nothing vanishes. Otherwise one
        // character is copied and scanning resumes just after it: with A unset, %A%HOME% becomes
        // %A followed by the home folder.
        if (const char* value = end != std::string::npos ? variable(name) : nullptr) {
            out += value;
            i = end;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace

std::filesystem::path expand_local_path(std::string text, const std::filesystem::path& base) {
    text = trimmed(text);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    if (text == "~" || text.starts_with("~/")) text = home_folder() + text.substr(1);
    text = expand_variables(text);
    std::filesystem::path path(text);
    if (path.is_relative()) path = base / path;
    path = path.lexically_normal();
    // Normalising /a/b/ keeps the last slash, which leaves an empty file name; parent_path then
    // gives /a/b.
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    return path;
}

}  // namespace zuvex
