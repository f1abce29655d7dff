#pragma once
// Readable failure output for RemoteEntry in the parser tables.
#include <ostream>

#include "sessions/remote_entry.h"

namespace zuvex {

inline void PrintTo(const RemoteEntry& e, std::ostream* os) {
    *os << "{name='" << e.name << "' dir=" << e.is_dir << " size=" << e.size << " mtime=";
    if (e.mtime)
        *os << static_cast<long long>(*e.mtime);
    else
        *os << "absent";
    *os << " perms='" << e.perms << "' owner='" << e.owner << "' link=" << e.is_link << " target='"
        << e.link_target << "'}";
}

}  // namespace zuvex
