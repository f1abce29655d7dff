#pragma once
// Typed reading of the configuration files: a known key whose value has the wrong type keeps the
// field's default, so one hand-edited value never costs the user the rest of the file.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zuvex::json_fields {

// An integer too large for an int becomes the nearest int: the record's ranges then bring it to
// its meaningful bound (a huge time-out is the longest one, not the default), and a port that
// large is refused where a connection starts rather than silently replaced.
inline void read_value(const nlohmann::json& value, int& field) {
    if (value.is_number_unsigned()) {
        field = static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT_MAX));
    } else if (value.is_number_integer()) {
        field = static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), INT_MIN, INT_MAX));
    }
}

inline void read_value(const nlohmann::json& value, bool& field) {
    if (value.is_boolean()) field = value.get<bool>();
}

inline void read_value(const nlohmann::json& value, std::string& field) {
    if (value.is_string()) field = value.get<std::string>();
}

// Replaces `field` when `object` has `key` with a value of the field's type.
template <class T>
void read_field(const nlohmann::json& object, const char* key, T& field) {
    if (auto it = object.find(key); it != object.end()) read_value(*it, field);
}

// Python-compatible dump: two-space indentation, non-ASCII written as itself. Invalid UTF-8
// (which no loaded value can hold) is replaced rather than making every later save fail.
inline std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zuvex::json_fields
