// Reads texts separated by NUL bytes on standard input and writes each one redacted (no extra
// secrets), NUL-terminated, to standard output.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "security/redact.h"

int main() {
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const std::string_view all(input);
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = std::min(all.find('\0', start), all.size());
        std::cout << zuvex::redact_secrets(all.substr(start, end - start)) << '\0';
        start = end + 1;
    }
    return std::cout.good() ? 0 : 1;
}
