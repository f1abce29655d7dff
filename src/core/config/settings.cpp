/*
 * Converts Settings to the JSON of settings.json and back, and brings its numbers into range in
 * both directions. One list of key and field pairs drives both conversions, so a member left out
 * of it is neither saved nor loaded. Writing starts from a clamped copy and puts the protected
 * proxy password over the plain one at the end. Reading starts from the defaults, takes over what
 * the object supplies, unseals the password and clamps last. The quick-connect history, a list of
 * records, goes through its own pair of converters.
 */
#include "config/settings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/json_fields.h"
#include "config/secure_store.h"

namespace zuvex {
namespace {

// Every field with its key, in field order (the key order of settings.json).
template <class Record, class Visitor>
void for_each_field(Record& s, Visitor&& visit) {
    // These strings are the names on disk: after a rename, the value in an existing file is no
    // longer found and the default takes its place. Record is deduced as const Settings for
    // writing and as Settings for reading, so one list serves both.
    visit("max_concurrent_transfers", s.max_concurrent_transfers);
    visit("overwrite_action", s.overwrite_action);
    visit("speed_limit_down_kbs", s.speed_limit_down_kbs);
    visit("speed_limit_up_kbs", s.speed_limit_up_kbs);
    visit("retries", s.retries);
    visit("timeout", s.timeout);
    visit("network_wait_seconds", s.network_wait_seconds);
    visit("keepalive_interval", s.keepalive_interval);
    visit("preserve_timestamps", s.preserve_timestamps);
    visit("zuvex_enabled", s.zuvex_enabled);
    visit("zuvex_initial_segments", s.zuvex_initial_segments);
    visit("zuvex_max_segments", s.zuvex_max_segments);
    visit("zuvex_min_size_mb", s.zuvex_min_size_mb);
    visit("zuvex_min_split_mb", s.zuvex_min_split_mb);
    visit("zuvex_dynamic_split", s.zuvex_dynamic_split);
    visit("zuvex_adaptive", s.zuvex_adaptive);
    visit("zuvex_segmented_upload", s.zuvex_segmented_upload);
    visit("zuvex_socket_buffer_kb", s.zuvex_socket_buffer_kb);
    visit("zuvex_chunk_kb", s.zuvex_chunk_kb);
    visit("zuvex_tls_session_reuse", s.zuvex_tls_session_reuse);
    visit("zuvex_mode_z", s.zuvex_mode_z);
    visit("zuvex_tcp_keepalive", s.zuvex_tcp_keepalive);
    visit("show_hidden_local", s.show_hidden_local);
    visit("last_local_dir", s.last_local_dir);
    visit("window_geometry", s.window_geometry);
    visit("window_state", s.window_state);
    visit("window_panes_state", s.window_panes_state);
    visit("local_pane_state", s.local_pane_state);
    visit("remote_pane_state", s.remote_pane_state);
    visit("local_columns", s.local_columns);
    visit("remote_columns", s.remote_columns);
    visit("quickconnect_history", s.quickconnect_history);
    visit("diag_speedtest_host", s.diag_speedtest_host);
    visit("diag_mtu_reference", s.diag_mtu_reference);
    visit("proxy_type", s.proxy_type);
    visit("proxy_host", s.proxy_host);
    visit("proxy_port", s.proxy_port);
    visit("proxy_user", s.proxy_user);
    visit("proxy_password", s.proxy_password);
}

// The meaningful range of every numeric setting, the settings dialog's: a time-out of 0 makes
// every connection fail at once, and a socket buffer of millions of KiB overflows once in bytes.
// Ports are not here: a port is an identity, not a quantity, and one out of range is refused
// where a connection starts rather than bent into another service's.
struct Range {
    // A pointer to member lets one loop reach fields by table row; its type admits int members
    // only.
    int Settings::*field;
    int lowest;
    int highest;
};

// Both bounds are inclusive, and lowest must not exceed highest, or std::clamp is undefined. The
// defaults in settings.h lie inside these ranges, so clamping a fresh Settings changes nothing.
constexpr Range RANGES[] = {
    {&Settings::max_concurrent_transfers, 1, 20},
    {&Settings::speed_limit_down_kbs, 0, 10000000},
    {&Settings::speed_limit_up_kbs, 0, 10000000},
    {&Settings::retries, 0, 50},
    {&Settings::timeout, 5, 600},
    {&Settings::network_wait_seconds, 0, 86400},
    {&Settings::keepalive_interval, 0, 600},
    {&Settings::zuvex_initial_segments, 1, 32},
    {&Settings::zuvex_max_segments, 1, 32},
    {&Settings::zuvex_min_size_mb, 1, 10000},
    {&Settings::zuvex_min_split_mb, 1, 1000},
    {&Settings::zuvex_socket_buffer_kb, 0, 16384},
    {&Settings::zuvex_chunk_kb, 64, 2048},
};

nlohmann::ordered_json history_to_json(const std::vector<QuickConnectEntry>& history) {
    auto list = nlohmann::ordered_json::array();
    // Braces holding only pairs that start with a string make a JSON object, so each entry becomes
    // an object with its four keys in this order.
    for (const auto& entry : history)
        list.push_back({{"host", entry.host}, {"user", entry.user}, {"port", entry.port}, {"protocol", entry.protocol}});
    return list;
}

// Entries that are not objects are dropped; inside an entry each key falls back on its own.
std::vector<QuickConnectEntry> history_from_json(const nlohmann::json& list, std::vector<QuickConnectEntry> fallback) {
    // Only a value that is not an array brings the fallback back; an empty array is a valid, empty
    // history.
    if (!list.is_array()) return fallback;
    std::vector<QuickConnectEntry> history;
    for (const auto& item : list) {
        if (!item.is_object()) continue;
        // A fresh entry per item, so a missing key gets the default (port 0, protocol "ftp") and
        // not the previous item's value.
        QuickConnectEntry entry;
        json_fields::read_field(item, "host", entry.host);
        json_fields::read_field(item, "user", entry.user);
        json_fields::read_field(item, "port", entry.port);
        json_fields::read_field(item, "protocol", entry.protocol);
        history.push_back(std::move(entry));
    }
    return history;
}

bool has_protection_prefix(std::string_view stored) {
    return stored.starts_with(SEALED_PREFIX) || stored.starts_with(ENCODED_PREFIX) ||
           stored.starts_with(WINDOWS_PREFIX);
}

}  // namespace

Settings Settings::clamped() const {
    Settings out = *this;
    // Each field is bounded on its own: a timeout of 0 becomes 5, one of 900 becomes 600, and 60
    // stays.
    for (const Range& range : RANGES) out.*range.field = std::clamp(out.*range.field, range.lowest, range.highest);
    return out;
}

nlohmann::ordered_json Settings::to_json() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    const Settings values = clamped();
    for_each_field(values, [&](const char* key, const auto& field) {
        using Field = std::decay_t<decltype(field)>;
        // The choice is made at compile time, so the history vector never reaches the plain
        // assignment, which would need a JSON conversion for QuickConnectEntry.
        if constexpr (std::is_same_v<Field, std::vector<QuickConnectEntry>>)
            object[key] = history_to_json(field);
        else
            object[key] = field;
    });
    // Must follow the loop, which has just stored this password in plain form under the same key.
    // Assigning to an existing key replaces the value and keeps its place in the order.
    object["proxy_password"] = encrypt(proxy_password);
    return object;
}

Settings Settings::from_json(const nlohmann::json& object) {
    Settings settings;
    // Anything but an object, an array or null for instance, gives plain defaults instead of an
    // exception.
    if (!object.is_object()) return settings;
    for_each_field(settings, [&](const char* key, auto& field) {
        using Field = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, std::vector<QuickConnectEntry>>) {
            // The current history is moved in as the fallback and comes back unchanged when the
            // value is not an array; without the key, the field is not touched.
            if (auto it = object.find(key); it != object.end()) field = history_from_json(*it, std::move(field));
        } else {
            json_fields::read_field(object, key, field);
        }
    });
    // The proxy password was long stored as typed; only protected forms are unsealed.
    if (has_protection_prefix(settings.proxy_password)) settings.proxy_password = decrypt(settings.proxy_password);
    // Clamping here as well covers files edited by hand, whose numbers never went through
    // to_json().
    return settings.clamped();
}

}  // namespace zuvex
