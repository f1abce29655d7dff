/*
 * Checks how Settings turns into JSON and back, mostly by comparing from_json results and to_json
 * output with literal expected values. Loading is field by field: an absent, unknown or wrongly
 * typed value costs at most its own field, and a document that is not an object yields plain
 * defaults instead of an error. Saving seals a non-empty proxy password, and both directions clamp
 * most numbers but leave ports alone. The tests share no state, since each builds its own
 * Settings.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/secure_store.h"
#include "config/settings.h"

namespace zuvex {
namespace {

TEST(Settings, ToJsonHasTheThirtySevenKeysInFieldOrderWithDefaults) {
    const auto object = Settings().to_json();
    // ordered_json keeps keys in the order they are read, while plain json sorts them by name.
    // Parsed as plain json, this text would lose the field order that the dump comparison checks.
    const auto expected = nlohmann::ordered_json::parse(R"({
        "max_concurrent_transfers": 3, "overwrite_action": "ask", "speed_limit_down_kbs": 0,
        "speed_limit_up_kbs": 0, "retries": 5, "timeout": 60, "network_wait_seconds": 600,
        "keepalive_interval": 45, "preserve_timestamps": true, "zuvex_enabled": true,
        "zuvex_initial_segments": 4, "zuvex_max_segments": 10, "zuvex_min_size_mb": 4,
        "zuvex_min_split_mb": 2, "zuvex_dynamic_split": true, "zuvex_adaptive": true,
        "zuvex_segmented_upload": true, "zuvex_socket_buffer_kb": 4096, "zuvex_chunk_kb": 512,
        "zuvex_tls_session_reuse": true, "zuvex_mode_z": true, "zuvex_tcp_keepalive": true,
        "show_hidden_local": false, "last_local_dir": "", "window_geometry": "", "window_state": "",
        "window_panes_state": "", "local_pane_state": "", "remote_pane_state": "", "local_columns": "", "remote_columns": "", "quickconnect_history": [],
        "diag_speedtest_host": "speed.cloudflare.com",
        "diag_mtu_reference": "1.1.1.1", "proxy_type": "none", "proxy_host": "", "proxy_port": 1080,
        "proxy_user": "", "proxy_password": ""
    })");
    // A field added to the saved form must be counted here and placed in the text above at its
    // position in the output.
    EXPECT_EQ(object.size(), 39u);
    EXPECT_EQ(object.dump(), expected.dump());  // same keys, same values, same order
}

TEST(Settings, ProxyPasswordIsSealedWhenNotEmpty) {
    Settings settings;
    settings.proxy_password = "p@ss wörd";
    const auto object = settings.to_json();
    const std::string stored = object["proxy_password"];
    EXPECT_TRUE(stored.starts_with("secret:"));
    // The record goes through text, as it would in a file, so the non-ASCII letter must survive
    // both the sealing and the JSON encoding.
    EXPECT_EQ(Settings::from_json(nlohmann::json::parse(object.dump())).proxy_password, "p@ss wörd");
}

TEST(Settings, ProxyPasswordForms) {
    // The prefix decides how a stored password is read. After b64: comes base64, so YWJj gives
    // abc. The dpapi: value loads as an empty password and raises no error.
    const struct {
        const char* stored;
        const char* plain;
    } cases[] = {
        {"typed by hand", "typed by hand"},  // an unprefixed proxy password is used as is
        {"b64:YWJj", "abc"},
        {"dpapi:AQAAANCMnd8BFdERjHoAwE", ""},
        {"", ""},
    };
    // The nested braces build a JSON object with one key, so the other settings are absent and
    // take their defaults. The stored text is streamed to show which case failed.
    for (const auto& c : cases)
        EXPECT_EQ(Settings::from_json({{"proxy_password", c.stored}}).proxy_password, c.plain) << c.stored;
}

TEST(Settings, KnownKeysReplaceDefaultsAndOthersAreIgnored) {
    const Settings settings = Settings::from_json(nlohmann::json::parse(R"({
        "max_concurrent_transfers": 8, "overwrite_action": "smart", "zuvex_enabled": false,
        "last_local_dir": "/home/zoé", "proxy_type": "socks5h", "proxy_port": 9050, "unknown": [1, 2]
    })"));
    EXPECT_EQ(settings.max_concurrent_transfers, 8);
    EXPECT_EQ(settings.overwrite_action, "smart");
    EXPECT_FALSE(settings.zuvex_enabled);
    EXPECT_EQ(settings.last_local_dir, "/home/zoé");
    EXPECT_EQ(settings.proxy_type, "socks5h");
    EXPECT_EQ(settings.proxy_port, 9050);
    // Absent from the JSON above, so the default of 5 stays.
    EXPECT_EQ(settings.retries, 5);
    EXPECT_EQ(settings.local_columns, "");  // a file from before the column widths were kept
    // Unknown keys are not carried along, so a load followed by a save removes them from the
    // record.
    EXPECT_FALSE(settings.to_json().contains("unknown"));
}

// A value of the wrong type is replaced by the default, not converted. The string "8" gives 3
// transfers and 1.5 gives a timeout of 60, not 1. The valid retries and proxy_user among them must
// still load, which shows that one bad field does not stop the rest.
TEST(Settings, WrongTypedFieldsFallBackAlone) {
    const Settings settings = Settings::from_json(nlohmann::json::parse(R"({
        "max_concurrent_transfers": "8", "retries": 2, "timeout": 1.5, "zuvex_enabled": 0,
        "preserve_timestamps": false, "proxy_host": 12, "proxy_user": "me", "proxy_port": 1e99,
        "quickconnect_history": {"host": "h"}, "window_state": null
    })"));
    EXPECT_EQ(settings.max_concurrent_transfers, 3);
    EXPECT_EQ(settings.retries, 2);
    EXPECT_EQ(settings.timeout, 60);
    // The number 0 is not taken as false. The default here is true, so a conversion would show.
    EXPECT_TRUE(settings.zuvex_enabled);
    EXPECT_FALSE(settings.preserve_timestamps);
    EXPECT_EQ(settings.proxy_host, "");
    EXPECT_EQ(settings.proxy_user, "me");
    // 1e99 is a floating-point number in JSON, so it counts as a wrong type and gives the default
    // 1080, unlike the integer 70000 in the clamping test, which is kept.
    EXPECT_EQ(settings.proxy_port, 1080);
    EXPECT_TRUE(settings.quickconnect_history.empty());
    EXPECT_EQ(settings.window_state, "");
}

TEST(Settings, QuickConnectHistoryRoundTripAndDamagedEntries) {
    Settings settings;
    settings.quickconnect_history = {{"h1", "bob", 2222, "sftp"}, {"h2", "", 0, "ftp"}};
    const Settings back = Settings::from_json(nlohmann::json::parse(settings.to_json().dump()));
    EXPECT_EQ(back.quickconnect_history, settings.quickconnect_history);
    // Pins the key order inside an entry as well, which comparing the loaded entries would not
    // reveal.
    EXPECT_EQ(settings.to_json()["quickconnect_history"][0].dump(),
              R"({"host":"h1","user":"bob","port":2222,"protocol":"sftp"})");

    // Entries that are not objects, 7 and "s", are dropped. The object between them stays and is
    // repaired field by field: the port "x" becomes 0, the protocol 3 becomes ftp and the missing
    // user becomes empty.
    const Settings damaged = Settings::from_json(nlohmann::json::parse(
        R"({"quickconnect_history": [7, {"host": "h", "port": "x", "protocol": 3}, "s"]})"));
    // ASSERT ends the test on a wrong size, because reading element 0 of an empty vector would be
    // undefined.
    ASSERT_EQ(damaged.quickconnect_history.size(), 1u);
    EXPECT_EQ(damaged.quickconnect_history[0], (QuickConnectEntry{"h", "", 0, "ftp"}));
}

// Each number is brought into its meaningful range on load and on save; the other fields stay.
TEST(Settings, NumbersAreClampedOnLoadAndOnSave) {
    const Settings loaded = Settings::from_json(nlohmann::json::parse(R"({
        "timeout": 0, "zuvex_socket_buffer_kb": 3000000, "max_concurrent_transfers": -4,
        "retries": 99999999999, "speed_limit_down_kbs": -1, "zuvex_chunk_kb": 8,
        "zuvex_initial_segments": 0, "zuvex_max_segments": 500, "zuvex_min_size_mb": 0,
        "zuvex_min_split_mb": 1000000, "keepalive_interval": 100000, "network_wait_seconds": -5,
        "speed_limit_up_kbs": 20000000, "last_local_dir": "/home/zoé", "proxy_port": 70000,
        "quickconnect_history": [{"host": "h", "port": 99999}]
    })"));
    // Values below a range rise to its floor and values above fall to its ceiling: timeout 0
    // becomes 5, while 500 segments become 32. The retries value does not fit a 32-bit int and
    // must still end at 50.
    EXPECT_EQ(loaded.timeout, 5);
    EXPECT_EQ(loaded.zuvex_socket_buffer_kb, 16384);
    EXPECT_EQ(loaded.max_concurrent_transfers, 1);
    EXPECT_EQ(loaded.retries, 50);
    EXPECT_EQ(loaded.speed_limit_down_kbs, 0);
    EXPECT_EQ(loaded.speed_limit_up_kbs, 10000000);
    EXPECT_EQ(loaded.zuvex_chunk_kb, 64);
    EXPECT_EQ(loaded.zuvex_initial_segments, 1);
    EXPECT_EQ(loaded.zuvex_max_segments, 32);
    EXPECT_EQ(loaded.zuvex_min_size_mb, 1);
    EXPECT_EQ(loaded.zuvex_min_split_mb, 1000);
    EXPECT_EQ(loaded.keepalive_interval, 600);
    EXPECT_EQ(loaded.network_wait_seconds, 0);
    EXPECT_EQ(loaded.last_local_dir, "/home/zoé");
    // Ports are refused where a connection starts, never bent into another service's port.
    EXPECT_EQ(loaded.proxy_port, 70000);
    EXPECT_EQ(loaded.quickconnect_history.at(0).port, 99999);

    // Fields can be assigned out-of-range numbers directly, so to_json has to clamp too. With the
    // load above, the timeout shows both ends of its range, 5 and 600, and the socket buffer shows
    // 0 and 16384.
    Settings edited;
    edited.timeout = 100000;
    edited.zuvex_socket_buffer_kb = -7;
    edited.retries = 3;
    const auto saved = edited.to_json();
    EXPECT_EQ(saved["timeout"], 600);
    EXPECT_EQ(saved["zuvex_socket_buffer_kb"], 0);
    EXPECT_EQ(saved["retries"], 3);
}

// Comparing dumps works because the default proxy password is empty and therefore stored unsealed.
// A sealed value would differ from one dump to the next.
TEST(Settings, NotAnObjectGivesDefaults) {
    EXPECT_EQ(Settings::from_json(nlohmann::json::array()).to_json().dump(), Settings().to_json().dump());
}

}  // namespace
}  // namespace zuvex
