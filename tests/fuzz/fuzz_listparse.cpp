// Each input line through the MLSD and LIST parsers, and the whole input through parse_list.
// Whatever the bytes, an entry that comes out has a safe one-component name and a sane size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "security/errors.h"
#include "sessions/listparse/listparse.h"

namespace {

void check_entry(const zuvex::RemoteEntry& entry) {
    std::string_view name = entry.name;
    bool unsafe = name.empty() || name == "." || name == ".." || entry.size < 0
                  || name.find_first_of(std::string_view("/\\\r\n\0", 5)) != std::string_view::npos
                  || (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z'))
                  || (!entry.is_link && !entry.link_target.empty());
    if (unsafe) __builtin_trap();
}

template <class Parse>
void parse_one(Parse&& parse) {
    try {
        if (auto entry = parse()) check_entry(*entry);
    } catch (const zuvex::SecurityError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // A fixed "now" (2024-06-15 12:00 UTC) keeps runs reproducible.
    zuvex::ListingClock clock(1718452800.0);
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin <= input.size();) {
        std::size_t end = input.find('\n', begin);
        if (end == std::string_view::npos) end = input.size();
        std::string_view line = input.substr(begin, end - begin);
        parse_one([&] { return zuvex::parse_list_line(line, clock); });
        parse_one([&] { return zuvex::parse_mlsd_line(line); });
        lines.emplace_back(line);
        begin = end + 1;
    }
    for (const zuvex::RemoteEntry& entry : zuvex::parse_list(lines, clock)) check_entry(entry);
    return 0;
}
