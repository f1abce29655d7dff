#pragma once
// ZuvexBoost's long-lived object: live settings, the two global limiters, the global statistics,
// sessions opened with the tuning of the settings, per-server connection limits learned from
// refusals, the sparse-upload probe cache and the remembered answers of the file-exists question.
// Shared by the GUI thread, the browser, the queue and every transfer thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "config/settings.h"
#include "config/site.h"
#include "engine/global_stats.h"
#include "engine/overwrite.h"
#include "engine/rate_limiter.h"
#include "engine/target_claims.h"
#include "engine/transfer_types.h"
#include "net/net_tuning.h"
#include "sessions/remote_session.h"
#include "util/cancellation.h"
#include "util/log.h"

namespace zuvex {

// Opens and connects one session: the session factory's create_session in the application and
// the benchmark driver, an in-memory server in tests. Taking it as a parameter keeps the engine
// free of every protocol.
using SessionMaker = std::function<std::unique_ptr<RemoteSession>(Site, NetTuning, LogFn, TrustStore*)>;

class ZuvexEngine {
public:
    ZuvexEngine(ConfigStore& store, SessionMaker session_maker, LogFn log = {}, AskOverwriteFn ask_overwrite = {});
    ZuvexEngine(const ZuvexEngine&) = delete;
    ZuvexEngine& operator=(const ZuvexEngine&) = delete;

    // The store's current settings snapshot; take it again for every decision.
    std::shared_ptr<const Settings> settings() const { return store.settings(); }
    // Limiters from the speed limits; at construction and after the settings dialog.
    void apply_settings();
    NetTuning tuning() const;
    // A new, connected session; errors of connecting propagate unchanged. Transfer connections
    // pass no log function, so their protocol traffic stays out of the log. Every wait of the
    // session (connecting included) ends with TransferCancelled as soon as `cancel` is cancelled
    // or the engine shuts down.
    std::unique_ptr<RemoteSession> new_session(const Site& site, LogFn session_log = {},
                                               const CancelToken& cancel = {}) const;

    // The window closes: every session this engine opened and every transfer it runs ends at
    // once (resume states kept), and sessions asked for later are cancelled from the start.
    // Never blocks.
    void shutdown() noexcept { _shutdown.set(); }
    bool is_shut_down() const noexcept { return _shutdown.is_set(); }
    // `own` together with the engine's shutdown: what a transfer or a session must honour.
    CancelToken cancellation(const CancelToken& own = {}) const { return own.with(_shutdown.token()); }

    int max_connections_for(const Site& site) const;
    void learn_cap(const Site& site, int active);
    std::map<std::string, int> host_caps() const;

    // May this server receive one file through parallel writes at several offsets?
    bool probe_sparse_upload(RemoteSession& session, const std::string& remote_folder);

    // Conflict memory: the action remembered for this queue run (this direction first, then
    // both), else for the whole run.
    std::optional<ConflictAction> remembered_overwrite(Direction direction) const;
    void remember_overwrite(Direction direction, ConflictAction action, bool queue_only, bool direction_only);
    void clear_queue_overwrite_rules();
    // One file-exists question at a time; held across the wait for the user, never by the GUI.
    CancellableMutex& prompt_lock() { return _prompt_lock; }

    // Passwords that must never reach a log: the proxy's, then every saved site's.
    std::vector<std::string> secrets() const;
    // Folder of the resume states (created when missing).
    std::filesystem::path states_dir() const;

    ConfigStore& store;
    LogFn log;
    AskOverwriteFn ask_overwrite;
    RateLimiter limit_down;
    RateLimiter limit_up;
    GlobalStats stats;
    // Targets being written by running transfers (see execute_item).
    TargetClaims targets;

private:
    // Says once in the log that the kernel will not grant the socket buffers asked for.
    void note_buffer_limits(const NetTuning& tuning) const;

    SessionMaker _session_maker;
    mutable std::atomic<bool> _buffer_limits_noted{false};
    mutable std::mutex _lock;  // host_caps
    std::map<std::string, int> _host_caps;
    mutable std::mutex _sparse_lock;
    std::map<std::string, bool> _sparse_cache;
    mutable std::mutex _memory_lock;  // conflict memory, held only for one read or write
    std::optional<ConflictAction> _session_overwrite_rule;
    std::map<Direction, ConflictAction> _session_overwrite_dir;  // per direction, this queue run
    std::optional<ConflictAction> _session_overwrite_all;       // both directions, this queue run
    CancellableMutex _prompt_lock;
    CancellationEvent _shutdown;
};

}  // namespace zuvex
