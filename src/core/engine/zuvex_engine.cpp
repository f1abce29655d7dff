/*
 * Gives transfers their shared ground: sessions built from the current settings, speed limits,
 * per-site connection caps, upload probing and remembered conflict choices. A session request
 * turns the settings into a NetTuning, attaches the cancellation and hands both to the session
 * maker. What transfers teach the engine is kept in maps keyed by the site's key, so later
 * transfers to that site start from it. Caps, probe results and conflict choices each have a mutex
 * of their own, and none is held during the probe's remote I/O. Log lines pass through a logger
 * that is given the known passwords.
 */
#include "engine/zuvex_engine.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include <fmt/format.h>

#include "net/tcp.h"
#include "security/errors.h"
#include "security/redact.h"

namespace zuvex {

namespace {

constexpr int UNKNOWN_CAP = 1073741824;  // 2^30: no limit learned yet

}  // namespace

// The logger's callback captures this, so the engine must stay at its address and outlive every
// use of that logger.
ZuvexEngine::ZuvexEngine(ConfigStore& store_, SessionMaker session_maker, LogFn log_, AskOverwriteFn ask_overwrite_)
    : store(store_), ask_overwrite(std::move(ask_overwrite_)), _session_maker(std::move(session_maker)) {
    log = make_safe_logger(std::move(log_), [this] { return secrets(); });
    apply_settings();
}

// Pushes the rates into the two limiters, so it has to run again after a speed limit changes;
// tuning() and max_connections_for() read the settings on each call instead.
void ZuvexEngine::apply_settings() {
    const auto current = settings();
    limit_down.set_rate_kbs(current->speed_limit_down_kbs);
    limit_up.set_rate_kbs(current->speed_limit_up_kbs);
}

NetTuning ZuvexEngine::tuning() const {
    const auto s = settings();
    NetTuning tuning;
    // In 64 bits: a record published without its ranges must not overflow here.
    const long long buffer = s->zuvex_enabled ? std::max(0LL, static_cast<long long>(s->zuvex_socket_buffer_kb)) * 1024 : 0;
    // 4096 KB becomes 4194304 bytes; from 2097152 KB up the product passes INT_MAX and is clamped
    // to it.
    tuning.socket_buffer = static_cast<int>(std::min<long long>(buffer, INT_MAX));
    tuning.tcp_keepalive = s->zuvex_tcp_keepalive;
    tuning.tls_session_reuse = s->zuvex_tls_session_reuse;
    tuning.timeout = s->timeout;
    tuning.mode_z = s->zuvex_mode_z && s->zuvex_enabled;
    tuning.proxy_type = s->proxy_type;
    tuning.proxy_host = s->proxy_host;
    tuning.proxy_port = s->proxy_port;
    tuning.proxy_user = s->proxy_user;
    tuning.proxy_password = s->proxy_password;
    return tuning;
}

std::unique_ptr<RemoteSession> ZuvexEngine::new_session(const Site& site, LogFn session_log,
                                                      const CancelToken& cancel) const {
    NetTuning session_tuning = tuning();
    session_tuning.cancel = cancellation(cancel);
    // Stops a cancelled request before the buffer notice is logged or the session maker is called.
    if (session_tuning.cancel.cancelled()) throw TransferCancelled();
    note_buffer_limits(session_tuning);
    return _session_maker(site, std::move(session_tuning), std::move(session_log), &store);
}

void ZuvexEngine::note_buffer_limits(const NetTuning& tuning) const {
    if (tuning.socket_buffer <= 0 || _buffer_limits_noted.load()) return;
    const KernelBufferLimits limits = kernel_buffer_limits();
    if (tuning.socket_buffer <= limits.receive && tuning.socket_buffer <= limits.send) return;
    // Several threads can pass the earlier load together; the exchange lets only the first of them
    // log.
    if (_buffer_limits_noted.exchange(true)) return;
    log("status", fmt::format("[Zuvex] Tampons TCP de {} Ko au-delà de la limite du noyau (net.core.rmem_max = {}, "
                              "net.core.wmem_max = {} octets) : le réglage automatique du noyau reste actif",
                              tuning.socket_buffer / 1024, limits.receive, limits.send));
}

// A site's own non-zero limit replaces the general setting, and a learned cap can only lower the
// result: a limit of 8 with a cap of 3 gives 3. The answer is at least 1.
int ZuvexEngine::max_connections_for(const Site& site) const {
    int limit = site.max_segments != 0 ? site.max_segments : settings()->zuvex_max_segments;
    {
        std::lock_guard guard(_lock);
        const auto known = _host_caps.find(site.key());
        if (known != _host_caps.end() && known->second != 0) limit = std::min(limit, known->second);
    }
    return std::max(1, limit);
}

// Caps only go down: after 6, a report of 4 is stored and a later 5 is ignored. A report of 0
// counts as 1.
void ZuvexEngine::learn_cap(const Site& site, int active) {
    const int candidate = std::max(1, active);
    std::lock_guard guard(_lock);
    const std::string key = site.key();
    const auto known = _host_caps.find(key);
    const int current = known == _host_caps.end() ? UNKNOWN_CAP : known->second;
    if (current <= candidate) return;
    _host_caps[key] = candidate;
    // Logged with _lock held, and that mutex is not recursive, so nothing the logger calls may
    // take it.
    log("status", "[Zuvex] Limite de connexions apprise pour " + site.host + " : " + std::to_string(candidate));
}

std::map<std::string, int> ZuvexEngine::host_caps() const {
    std::lock_guard guard(_lock);
    return _host_caps;
}

// Answers from the session's own flag first, then from the cache for the site key, and only then
// by writing a small file.
bool ZuvexEngine::probe_sparse_upload(RemoteSession& session, const std::string& remote_folder) {
    if (session.supports_sparse_upload) return *session.supports_sparse_upload;
    const std::string key = session.site.key();
    {
        std::lock_guard guard(_sparse_lock);
        const auto cached = _sparse_cache.find(key);
        if (cached != _sparse_cache.end()) return cached->second;
    }
    const std::string probe = RemoteSession::join(remote_folder.empty() ? "/" : remote_folder,
                                                  ".zuvexftp_probe_" + std::to_string(::getpid()) + ".tmp");
    bool supported = false;
    std::exception_ptr permanent;
    try {
        {
            auto head = session.open_write(probe, {.offset = 0, .truncate = true});
            head->write(std::span<const char>("ZUVEX", 5));
            head->close();
        }
        {
            // Writes one byte at offset 10 without truncating. A server that honours the offset
            // ends with 11 bytes; one that appends instead would end with 6.
            auto tail = session.open_write(probe, {.offset = 10, .truncate = false});
            tail->write(std::span<const char>("X", 1));
            tail->close();
        }
        supported = session.size(probe) == 11;  // bytes 5..9 are a hole the server filled
    } catch (const std::exception& error) {
        // A permanent error is set aside so the probe file is still deleted, then rethrown before
        // anything is cached. Other failures count as no support.
        if (is_permanent(error)) permanent = std::current_exception();
    }
    try {
        session.delete_file(probe);
    } catch (const std::exception&) {
        // A probe file left behind is harmless; the upload must not fail for it.
    }
    if (permanent) std::rethrow_exception(permanent);
    {
        std::lock_guard guard(_sparse_lock);
        _sparse_cache[key] = supported;
    }
    log("status", std::string("[Zuvex] Upload segmenté parallèle ") + (supported ? "SUPPORTÉ" : "non supporté") + " par "
                      + session.site.host);
    return supported;
}

// The most specific choice wins: the one for this direction, then the one for the whole queue,
// then the session rule. Empty when none was made.
std::optional<ConflictAction> ZuvexEngine::remembered_overwrite(Direction direction) const {
    std::lock_guard guard(_memory_lock);
    if (const auto found = _session_overwrite_dir.find(direction); found != _session_overwrite_dir.end()) {
        return found->second;
    }
    if (_session_overwrite_all) return _session_overwrite_all;
    return _session_overwrite_rule;
}

void ZuvexEngine::remember_overwrite(Direction direction, ConflictAction action, bool queue_only,
                                     bool direction_only) {
    std::lock_guard guard(_memory_lock);
    if (queue_only && !direction_only) {
        _session_overwrite_all = action;
    } else if (queue_only || direction_only) {
        // Reached whenever direction_only is set, with or without queue_only.
        _session_overwrite_dir[direction] = action;
    } else {
        _session_overwrite_rule = action;
    }
}

// Leaves _session_overwrite_rule in place, so a choice made with neither flag outlasts the queue.
void ZuvexEngine::clear_queue_overwrite_rules() {
    std::lock_guard guard(_memory_lock);
    _session_overwrite_dir.clear();
    _session_overwrite_all.reset();
}

std::vector<std::string> ZuvexEngine::secrets() const {
    std::vector<std::string> found;
    try {
        const auto s = settings();
        if (!s->proxy_password.empty()) found.push_back(s->proxy_password);
        // The local keeps the site list alive while the loop reads from it.
        const auto sites = store.sites();
        for (const Site& site : *sites) {
            for (std::string& secret : site.secrets()) found.push_back(std::move(secret));
        }
    } catch (...) {
        // What was gathered so far still protects the log.
    }
    return found;
}

std::filesystem::path ZuvexEngine::states_dir() const {
    std::filesystem::path folder = store.folder() / "states";
    std::error_code ignored;
    // The error code form keeps a failed creation from throwing, so the returned folder may not
    // exist.
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

}  // namespace zuvex
