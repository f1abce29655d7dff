/*
 * Checks what the engine remembers and derives outside a single transfer: connection caps per
 * server, network tuning, limiter rates, conflict answers and whether a server accepts sparse
 * uploads. Tests change the settings or the stored sites through the harness, call the engine,
 * then read back its answers, its log lines and the counters of the in-memory server. Order
 * matters inside a test, as caps, conflict rules and probe results pile up in one engine. A second
 * fixture swaps in a server that does not declare sparse uploads, which forces the engine to find
 * out with a real write.
 */
#include "engine_harness.h"

#include "net/tcp.h"

namespace zuvex::testing_support {
namespace {

class EngineObject : public EngineHarness {};

TEST_F(EngineObject, ConnectionsPerFileFollowSiteThenSettingsThenLearnedCap) {
    settings([](Settings& s) { s.zuvex_max_segments = 10; });
    Site s = site();
    // Nothing is learned yet, so the 10 from the settings is the answer.
    EXPECT_EQ(engine->max_connections_for(s), 10);
    engine->learn_cap(s, 3);
    EXPECT_EQ(engine->max_connections_for(s), 3);
    EXPECT_EQ(log_messages("[Zuvex] Limite de connexions apprise pour 127.0.0.1 : 3").size(), 1u);
    engine->learn_cap(s, 5);  // a limit only goes down; nothing logged
    EXPECT_EQ(engine->max_connections_for(s), 3);
    EXPECT_EQ(log_messages("Limite de connexions apprise").size(), 1u);
    // A learned 0 comes out as 1, since a transfer cannot run on no connection at all.
    engine->learn_cap(s, 0);
    EXPECT_EQ(engine->max_connections_for(s), 1);
    Site own = site();
    // The site's own limit gives 2 here, neither the 10 of the settings nor the 1 learned under
    // the first key.
    own.max_segments = 2;
    own.user = "other";  // another server key: nothing learned for it
    EXPECT_EQ(engine->max_connections_for(own), 2);
}

TEST_F(EngineObject, LearnedCapsAreSharedByServerKeyNotBySiteName) {
    Site a = site();
    Site b = site();
    // Only the display name differs, so both sites have the same key and share what was learned.
    b.name = "Autre nom";
    engine->learn_cap(a, 2);
    EXPECT_EQ(engine->max_connections_for(b), 2);
    EXPECT_EQ(engine->host_caps().at(a.key()), 2);
}

TEST_F(EngineObject, TuningComesFromSettingsAndZuvexSwitchesBufferAndModeZ) {
    settings([](Settings& s) {
        s.zuvex_socket_buffer_kb = 256;
        s.timeout = 17;
        s.proxy_type = "socks5";
        s.proxy_host = "127.0.0.1";
        s.proxy_port = 1081;
        s.proxy_user = "pu";
        s.proxy_password = "pp";
    });
    NetTuning on = engine->tuning();
    // The setting is in KiB and the tuning in bytes: 256 becomes 262144.
    EXPECT_EQ(on.socket_buffer, 256 * 1024);
    EXPECT_TRUE(on.mode_z);
    EXPECT_EQ(on.timeout, 17);
    EXPECT_EQ(on.proxy_type, "socks5");
    EXPECT_EQ(on.proxy_port, 1081);
    EXPECT_EQ(on.proxy_password, "pp");
    settings([](Settings& s) { s.zuvex_enabled = false; });
    NetTuning off = engine->tuning();
    // With Zuvex switched off the tuning carries 0 and not the configured size.
    EXPECT_EQ(off.socket_buffer, 0);
    EXPECT_FALSE(off.mode_z);
}

// Buffers above the kernel's limit are not set (autotuning stays on); the log says so once.
TEST_F(EngineObject, BuffersBeyondTheKernelLimitAreNotedOnce) {
    const KernelBufferLimits limits = kernel_buffer_limits();
    const std::string notice = "[Zuvex] Tampons TCP de ";
    settings([](Settings& s) { s.zuvex_socket_buffer_kb = 64; });
    (void)engine->new_session(site());
    EXPECT_TRUE(log_messages(notice).empty());
    if (std::min(limits.receive, limits.send) / 1024 >= 16384) GTEST_SKIP() << "the kernel grants any buffer";
    // The smaller of the two limits decides, as one setting serves both directions. With limits of
    // 212992 bytes this gives 208 + 64 = 272 KiB, just past what the kernel grants.
    const int beyond = std::min(limits.receive, limits.send) / 1024 + 64;
    settings([beyond](Settings& s) { s.zuvex_socket_buffer_kb = beyond; });
    (void)engine->new_session(site());
    (void)engine->new_session(site());
    const auto noted = log_messages(notice);
    // Two sessions were opened with the oversized buffer, so a notice per session would show up as
    // 2.
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_NE(noted[0].find("le réglage automatique du noyau reste actif"), std::string::npos) << noted[0];
}

TEST_F(EngineObject, SpeedLimitsReachTheLimiters) {
    settings([](Settings& s) {
        s.speed_limit_down_kbs = 100;
        s.speed_limit_up_kbs = 7;
    });
    engine->apply_settings();
    // The settings are in KiB/s and the limiters in bytes per second: 100 * 1024 = 102400 and 7 *
    // 1024 = 7168.
    EXPECT_EQ(engine->limit_down.rate(), 102400.0);
    EXPECT_EQ(engine->limit_up.rate(), 7168.0);
}

TEST_F(EngineObject, LogRedactsSitePasswordsAndProxyPassword) {
    Site s = site();
    s.password = "sekret-site-pw";
    // The log call below gets plain text and no site, so the words to hide have to come from the
    // stored sites and settings.
    store->set_sites({s});
    settings([](Settings& st) { st.proxy_password = "proxy-pw-42"; });
    engine->log("status", "pw sekret-site-pw and proxy-pw-42");
    const auto lines = log_messages("pw ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("sekret-site-pw"), std::string::npos);
    EXPECT_EQ(lines[0].find("proxy-pw-42"), std::string::npos);
}

TEST_F(EngineObject, DeclaredSparseCapabilityIsTrustedWithoutProbing) {
    auto session = engine->new_session(site());
    ASSERT_TRUE(session->supports_sparse_upload);
    EXPECT_TRUE(engine->probe_sparse_upload(*session, "/home/tuser"));
    // No write was opened, so the answer came from the declaration alone.
    EXPECT_EQ(faults->open_writes.load(), 0);
    EXPECT_TRUE(log_messages("Upload segmenté parallèle").empty());
}

// The two flags of remember_overwrite are "this queue only" and "this direction only", in that
// order. A rule for the direction itself wins over one that covers both.
TEST_F(EngineObject, ConflictMemoryScopes) {
    using enum ConflictAction;
    EXPECT_EQ(engine->remembered_overwrite(Direction::download), std::nullopt);
    engine->remember_overwrite(Direction::download, skip, true, true);
    EXPECT_EQ(engine->remembered_overwrite(Direction::download), skip);
    EXPECT_EQ(engine->remembered_overwrite(Direction::upload), std::nullopt);
    engine->remember_overwrite(Direction::upload, rename, true, false);  // queue, all directions
    EXPECT_EQ(engine->remembered_overwrite(Direction::upload), rename);
    EXPECT_EQ(engine->remembered_overwrite(Direction::download), skip);  // its own direction first
    engine->remember_overwrite(Direction::upload, overwrite, false, false);  // run-wide
    // Dropping the queue rules uncovers the run-wide one, which answers for both directions
    // although it was given during an upload.
    engine->clear_queue_overwrite_rules();
    EXPECT_EQ(engine->remembered_overwrite(Direction::download), overwrite);
    EXPECT_EQ(engine->remembered_overwrite(Direction::upload), overwrite);
}

// A server that says nothing about sparse uploads, so that probe_sparse_upload has to try one.
class ProbedServer : public EngineHarness {
    fakes::MemoryServerOptions server_options() override {
        fakes::MemoryServerOptions o;
        o.declare_sparse_upload = false;
        o.protocol = "ftp";
        return o;
    }
};

TEST_F(ProbedServer, ProbesOnceLogsAndRemovesTheProbeFile) {
    auto session = engine->new_session(site());
    EXPECT_TRUE(engine->probe_sparse_upload(*session, "/home/tuser"));
    const auto lines = log_messages("[Zuvex] Upload segmenté parallèle SUPPORTÉ par 127.0.0.1");
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_TRUE(server->list("/home/tuser").empty());
    const int writes = faults->open_writes.load();
    // One probe opens the remote file for writing twice; the unchanged count further down shows
    // that the second call asked the server nothing.
    EXPECT_EQ(writes, 2);
    // Cached per server, whatever the folder.
    EXPECT_TRUE(engine->probe_sparse_upload(*session, "/elsewhere"));
    EXPECT_EQ(faults->open_writes.load(), writes);
}

TEST_F(ProbedServer, RefusedWriteIsPermanentAndNotCached) {
    faults->set_hook([](const std::string& op, const std::string&) {
        if (op == "open_write") throw PermissionDeniedError("550 Permission denied");
    });
    auto session = engine->new_session(site());
    EXPECT_THROW(engine->probe_sparse_upload(*session, "/home/tuser"), PermissionDeniedError);
    EXPECT_TRUE(log_messages("Upload segmenté parallèle").empty());
    // With the refusal gone, the same session gets a yes. Had the failure been stored as "not
    // supported", this server would have stayed on single-stream uploads.
    faults->set_hook({});
    EXPECT_TRUE(engine->probe_sparse_upload(*session, "/home/tuser"));
}

TEST_F(ProbedServer, TransientFailureMeansNotSupported) {
    faults->set_hook([](const std::string& op, const std::string&) {
        if (op == "open_write") throw ZuvexError("452 indisponible");
    });
    auto session = engine->new_session(site());
    // Unlike a refused permission, this error does not leave the probe: it becomes a plain no,
    // with a log line.
    EXPECT_FALSE(engine->probe_sparse_upload(*session, ""));
    EXPECT_EQ(log_messages("[Zuvex] Upload segmenté parallèle non supporté par 127.0.0.1").size(), 1u);
}

}  // namespace
}  // namespace zuvex::testing_support
