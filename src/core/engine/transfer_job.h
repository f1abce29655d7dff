#pragma once
// Moves the bytes of one file, in one direction, for one attempt of one queued item: a single
// stream, or ZuvexBoost's segmented transfer (pre-split ranges, work stealing, adaptive scaling,
// learned connection caps, per-connection retries through outages, resumable state).
//
// Threads: run() supervises on the item's transfer thread; every connection is a worker thread
// of its own. The job lock guards the segment table, active_workers, fatal_error and errors, and
// is never held across stream or file I/O.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "engine/progress_sink.h"
#include "engine/segments.h"
#include "engine/speed_meter.h"
#include "engine/transfer_request.h"
#include "sessions/remote_session.h"
#include "util/cancellation.h"
#include "util/log.h"

namespace zuvex {

class RateLimiter;
class ZuvexEngine;

class TransferJob {
public:
    // `request` must outlive the job; its paths are read when run() starts (a rename before then
    // applies).
    TransferJob(ZuvexEngine& engine, const TransferRequest& request, const CancellationEvent& cancel, LogFn log);
    ~TransferJob();
    TransferJob(const TransferJob&) = delete;
    TransferJob& operator=(const TransferJob&) = delete;

    // Starts `count` log-ins, each on a thread of its own, for the workers run() will start
    // without a session: called before the primary session is opened, they overlap its log-in
    // and the questions asked on it (size, date), so the connections of a segmented transfer start
    // moving data about when the first one does. To a server of the local network they start one
    // beside the primary's, then two more as each succeeds (after a failure the rest are left to
    // the workers); elsewhere all at once. A worker takes the
    // first of them that is ready (or its log-in's failure, which it handles as its own); sessions
    // nobody took are closed when the job ends.
    void prefetch_sessions(int count);

    // Returns when every worker has ended; the caller judges fatal_error(), errors(),
    // done_bytes() and the cancellation event. `sink` hears the progress about every 50 ms.
    void run(std::unique_ptr<RemoteSession> primary, bool segmented, ProgressSink& sink);
    // With keep_primary set, worker 0's session once run() has returned (absent when it had
    // none left or the job failed permanently): the connection that verifies an upload.
    std::unique_ptr<RemoteSession> take_kept_session() { return std::move(_kept_session); }

    void save_state();
    bool load_state();
    void clear_state();
    JobSnapshot snapshot() const;
    std::int64_t done_bytes() const;

    // Segment bookkeeping (under the job lock). `thief_speed`: the caller's bytes per second on
    // its previous range, 0 when it has none (see SegmentTable::acquire).
    void set_segments(const std::vector<Segment>& segments);
    void presplit(int n);
    Segment* acquire(double thief_speed = 0);
    void release(Segment* segment);

    std::exception_ptr fatal_error() const;
    std::vector<std::string> errors() const;
    bool frozen() const noexcept { return _frozen.load(); }
    int workers_started() const noexcept { return static_cast<int>(_workers.size()); }

    // Set by item execution before run().
    std::optional<std::int64_t> size;
    std::filesystem::path part_path;   // download: the partial file
    std::optional<std::filesystem::path> local_root;  // download: the folder it must stay in
    std::filesystem::path state_path;  // empty: no state saved
    bool compress = false;
    std::int64_t upload_margin = 0;
    bool keep_primary = false;  // worker 0 hands its session back (see take_kept_session)
    // Makes the partial file's data durable before a state that claims it is written (so a power
    // loss never leaves a state pointing past what is on the disk); false when that failed.
    std::function<bool(const std::filesystem::path&)> sync_data;

    const LogFn log;  // redacts the engine's secrets and the site's password
    const std::int64_t chunk;
    const std::int64_t min_split;

private:
    struct Worker {
        std::atomic<bool> alive{true};
        std::jthread thread;
    };
    class Stopped {};  // unwinds a segment loop on cancellation or a permanent failure

    bool stopping() const noexcept;
    void check_stop() const;
    void spawn(std::unique_ptr<RemoteSession> session);
    // A prefetched session (its log-in's failure rethrown), waiting for one still logging in;
    // null when none is left.
    std::unique_ptr<RemoteSession> take_prefetched();
    void start_prefetch(int count);  // up to `count` of the log-ins not started yet
    void keep_spare_login(int alive);
    void drop_spare_logins() noexcept;  // closes the logged-in sessions nobody took
    void prefetch_one();
    std::unique_ptr<RemoteSession> connect(int index);
    void end_prefetch() noexcept;
    void note_login() noexcept;
    struct Ramp;
    bool ramp_due(const Ramp& ramp) const;
    void worker_main(std::unique_ptr<RemoteSession> session, int index);
    void worker_loop(std::unique_ptr<RemoteSession>& session, int index, bool& counted);
    void download_segment(RemoteSession& session, Segment& segment, SpeedMeter& meter);
    void upload_segment(RemoteSession& session, Segment& segment, SpeedMeter& meter);
    std::int64_t wanted(const Segment& segment) const;
    void note_stream_start(double seconds);  // under the job lock
    void add_error(const std::string& message);
    std::string redact(const std::string& text) const;
    std::vector<std::string> secrets() const;

    ZuvexEngine& _engine;
    const TransferRequest& _request;
    const Site& _site;
    const Direction _direction;
    const bool _download;
    std::string _remote_path;  // taken from the request when run() starts
    std::filesystem::path _local_path;
    RateLimiter& _limiter;

    mutable std::mutex _lock;
    SegmentTable _table;
    int _active_workers = 0;
    std::exception_ptr _fatal;
    std::atomic<bool> _has_fatal{false};
    std::vector<std::string> _errors;
    std::atomic<bool> _frozen{false};
    bool _allow_split = false;
    // What a new download stream of this job took to deliver its first byte, averaged; negative
    // until one did (under the job lock).
    double _stream_start = -1;
    std::vector<std::unique_ptr<Worker>> _workers;  // touched by the supervising thread only
    std::atomic<std::int64_t> _synced_done{0};       // download bytes known to be on the disk
    // Log-ins of the workers so far and when the latest happened (steady clock, nanoseconds):
    // adaptive scaling judges the speed only over a window free of log-ins.
    std::atomic<int> _logins{0};
    std::atomic<std::int64_t> _last_login_ns{0};
    std::unique_ptr<RemoteSession> _kept_session;    // written by worker 0 as it ends
    // Set when the item is cancelled, the engine shuts down or a worker meets a permanent
    // failure; the sessions of the workers honour it.
    CancellationEvent _stop;

    // Prefetched log-ins: their results in the order they finished, how many are still to come
    // (running or not started), and how many are not started yet.
    struct Prefetched {
        std::unique_ptr<RemoteSession> session;
        std::exception_ptr failure;
    };
    std::mutex _prefetch_lock;
    std::condition_variable_any _prefetch_ready;
    std::deque<Prefetched> _prefetched;
    int _prefetching = 0;
    int _prefetch_unstarted = 0;
    CancellationEvent _prefetch_stop;  // ends the log-ins still running once the job is over
    std::vector<std::jthread> _prefetchers;

    std::unique_ptr<CancelCallback> _follow;  // sets _stop; declared last: dropped first
};

}  // namespace zuvex
