/*
 * Linear look-ups in the vocabulary tables: the first exact, case-sensitive match wins, and an
 * unknown key gives an absent value, false or, for ports, FALLBACK_PORT.
 */
#include "config/protocol_tables.h"

namespace zuvex {

std::optional<std::string_view> label_of(std::span<const LabelledKey> table, std::string_view key) {
    for (const auto& entry : table)
        if (entry.key == key) return entry.label;
    return std::nullopt;
}

bool has_key(std::span<const LabelledKey> table, std::string_view key) {
    return label_of(table, key).has_value();
}

int default_port(std::string_view protocol) {
    for (const auto& entry : DEFAULT_PORTS)
        if (entry.protocol == protocol) return entry.port;
    return FALLBACK_PORT;
}

std::optional<std::string_view> protocol_for_scheme(std::string_view scheme) {
    // "SFTP" would not match here, so take_scheme lowers the scheme first.
    for (const auto& entry : SCHEME_PROTOCOLS)
        if (entry.scheme == scheme) return entry.protocol;
    return std::nullopt;
}

}  // namespace zuvex
