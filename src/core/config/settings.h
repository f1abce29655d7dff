#pragma once
// All application options. Published by ConfigStore as immutable snapshots: readers take the
// current snapshot each time they need a value; the GUI changes settings by copy-modify-publish.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zuvex {

struct QuickConnectEntry {
    std::string host;
    std::string user;
    int port = 0;
    std::string protocol = "ftp";
    bool operator==(const QuickConnectEntry&) const = default;
};

struct Settings {
    int max_concurrent_transfers = 3;
    std::string overwrite_action = "ask";
    int speed_limit_down_kbs = 0;
    int speed_limit_up_kbs = 0;
    int retries = 5;
    int timeout = 60;
    int network_wait_seconds = 600;
    int keepalive_interval = 45;
    bool preserve_timestamps = true;
    bool zuvex_enabled = true;
    int zuvex_initial_segments = 4;
    int zuvex_max_segments = 10;
    int zuvex_min_size_mb = 4;
    int zuvex_min_split_mb = 2;
    bool zuvex_dynamic_split = true;
    bool zuvex_adaptive = true;
    bool zuvex_segmented_upload = true;
    int zuvex_socket_buffer_kb = 4096;
    int zuvex_chunk_kb = 512;
    bool zuvex_tls_session_reuse = true;
    bool zuvex_mode_z = true;
    bool zuvex_tcp_keepalive = true;
    bool show_hidden_local = false;
    std::string last_local_dir;
    std::string window_geometry;
    std::string window_state;        // the vertical splitter (log, panes, queue)
    std::string window_panes_state;  // the horizontal splitter (local and remote panes)
    std::string local_pane_state;    // the local pane's splitter (folder tree above the file list)
    std::string remote_pane_state;   // the remote pane's splitter (folder tree above the file list)
    // Column widths the user gave the file lists, "230,80,110" (empty: fitted to the font).
    std::string local_columns;
    std::string remote_columns;
    std::vector<QuickConnectEntry> quickconnect_history;  // newest first, at most 10
    // Public reference endpoints of the diagnostics: a speed-test service's HTTPS host (the
    // latency reference, port 443) and an address that answers ICMP echo (the path-MTU target).
    std::string diag_speedtest_host = "speed.cloudflare.com";
    std::string diag_mtu_reference = "1.1.1.1";
    std::string proxy_type = "none";
    std::string proxy_host;
    int proxy_port = 1080;
    std::string proxy_user;
    std::string proxy_password;  // plain in memory; stored protected; never printed

    // A copy with every number brought into its meaningful range (the settings dialog's:
    // time-out 5-600 s, 1-20 transfers, socket buffer 0-16384 KiB, ...). Ports are kept as they
    // are: connections refuse one outside 1-65535.
    Settings clamped() const;
    // All 35 keys in field order, numbers clamped; proxy_password protected when not empty.
    nlohmann::ordered_json to_json() const;
    // Known keys replace defaults; a known key with a value of the wrong type keeps that
    // field's default alone; numbers are clamped. Raises nothing for bad fields; the caller
    // handles bad files.
    static Settings from_json(const nlohmann::json& object);
};

}  // namespace zuvex
