#include "engine/transfer_job.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "engine/file_io.h"
#include "engine/resume_state.h"
#include "engine/speed_meter.h"
#include "engine/transfer_errors.h"
#include "engine/zuvex_engine.h"
#include "security/errors.h"
#include "security/redact.h"
#include "util/backoff.h"
#include "util/host_scope.h"

namespace zuvex {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A range's speed as work stealing sees it: its last few seconds, so a flow that slowed down
// shows it soon ...
constexpr double RANGE_SPEED_WINDOW_SECONDS = 3.0;
// ... once it has been measured this long: a new stream's first moments (TCP slow start, or a
// burst from buffers filled while it was set up) say little about its pace.
constexpr double RANGE_SPEED_MIN_SECONDS = 1.0;

// Weight of the latest stream in the job's average of what a new stream takes to deliver its
// first byte (request, data connection, first round trip), which work stealing counts as the
// thief's cost.
constexpr double STREAM_START_WEIGHT = 0.3;

double range_speed(const SpeedMeter& meter) {
    return meter.seconds() >= RANGE_SPEED_MIN_SECONDS ? meter.speed() : 0.0;
}

// Log-ins to a server of the local network go like TCP's slow start: one beside the first
// connection's own, then two more each time one succeeds. Such a log-in costs the server's CPU
// (hashing the password, the key exchange) far more than round trips: eight at once on a
// two-core server each took 0.6 s, one alone 0.14 s, so started all together no data moves before
// the last is done, while paced ones let the first connections read from about the first
// log-in's time. Across the internet a log-in is mostly round trips, and pacing would start the
// last ones two log-ins late: there (and through a proxy) all start at once.
constexpr int FIRST_LOGINS_AHEAD = 1;
constexpr int LOGINS_AHEAD_PER_LOGIN = 2;

bool logins_paced(const Site& site, const Settings& settings) {
    return settings.proxy_type == "none" && is_local_network_host(site.clean_host());
}

// Adaptive scaling judges each added connection by the total speed over this window, and adds
// the next one at once when it helped: a window is enough to see a connection's worth.
constexpr double RAMP_WINDOW_SECONDS = 1.0;
// An added connection still logging in after this long is judged all the same.
constexpr double RAMP_LOGIN_WAIT_SECONDS = 5.0;
// What an added connection must add to the total speed to be worth keeping.
constexpr double RAMP_MIN_GAIN = 1.05;

double seconds_since(SteadyClock::time_point since) {
    return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t done_of(const JobSnapshot& spans) {
    std::int64_t done = 0;
    for (const SegmentSpan& s : spans) done += std::max<std::int64_t>(0, std::min(s.pos, s.end) - s.start);
    return done;
}

void close_quietly(std::unique_ptr<RemoteSession>& session) noexcept {
    if (session) session->close();
    session.reset();
}

std::int64_t chunk_bytes(const Settings& settings) {
    return std::int64_t{std::max(64, settings.zuvex_chunk_kb)} * 1024;
}

std::int64_t min_split_bytes(const Settings& settings) {
    return std::int64_t{std::max(1, settings.zuvex_min_split_mb)} * 1048576;
}

}  // namespace

TransferJob::TransferJob(ZuvexEngine& engine, const TransferRequest& request, const CancellationEvent& cancel,
                         LogFn log_)
    : log(make_safe_logger(std::move(log_), [this] { return secrets(); })),
      chunk(chunk_bytes(*engine.settings())),
      min_split(min_split_bytes(*engine.settings())),
      _engine(engine),
      _request(request),
      _site(request.site),
      _direction(request.direction),
      _download(request.is_download()),
      _limiter(_download ? engine.limit_down : engine.limit_up) {
    sync_data = sync_file_data;
    // The job stops when its item is cancelled or the engine shuts down (and on a permanent
    // failure, below): every sleep and every socket wait of its workers ends at once.
    _follow = std::make_unique<CancelCallback>(engine.cancellation(cancel.token()), [this] { _stop.set(); });
}

TransferJob::~TransferJob() {
    // run() has joined every worker; this only covers a job destroyed while run() unwound.
    for (auto& worker : _workers) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    end_prefetch();
}

std::vector<std::string> TransferJob::secrets() const {
    std::vector<std::string> list = _engine.secrets();
    for (std::string& secret : _site.secrets()) list.push_back(std::move(secret));
    return list;
}

std::string TransferJob::redact(const std::string& text) const { return redact_secrets(text, secrets()); }

// --- bookkeeping -----------------------------------------------------------------------------

void TransferJob::set_segments(const std::vector<Segment>& segments) {
    std::lock_guard guard(_lock);
    _table.assign(segments);
}

void TransferJob::presplit(int n) {
    std::lock_guard guard(_lock);
    _table.presplit(n, min_split);
}

Segment* TransferJob::acquire(double thief_speed) {
    const bool dynamic_split = _engine.settings()->zuvex_dynamic_split;
    std::lock_guard guard(_lock);
    if (_fatal) return nullptr;
    return _table.acquire(_allow_split && dynamic_split, chunk, min_split, thief_speed, _stream_start);
}

void TransferJob::release(Segment* segment) {
    std::lock_guard guard(_lock);
    _table.release(segment);
}

JobSnapshot TransferJob::snapshot() const {
    std::lock_guard guard(_lock);
    return _table.snapshot();
}

std::int64_t TransferJob::done_bytes() const {
    std::lock_guard guard(_lock);
    return _table.done_bytes();
}

std::exception_ptr TransferJob::fatal_error() const {
    std::lock_guard guard(_lock);
    return _fatal;
}

std::vector<std::string> TransferJob::errors() const {
    std::lock_guard guard(_lock);
    return _errors;
}

void TransferJob::add_error(const std::string& message) {
    std::lock_guard guard(_lock);
    _errors.push_back(message);
}

std::int64_t TransferJob::wanted(const Segment& segment) const {
    std::lock_guard guard(_lock);
    return segment.end - segment.pos;
}

bool TransferJob::stopping() const noexcept { return _stop.is_set(); }

void TransferJob::check_stop() const {
    if (stopping()) throw Stopped{};
}

// --- resume state ----------------------------------------------------------------------------

void TransferJob::save_state() {
    if (state_path.empty()) return;
    const JobSnapshot spans = snapshot();
    if (_download) {
        // Every position in `spans` was advanced after its bytes were written, so one sync now
        // covers them all. Positions of a download only grow: an unchanged count is already synced.
        const std::int64_t done = done_of(spans);
        if (done != _synced_done.load()) {
            if (!sync_data || !sync_data(part_path)) return;  // as if the state could not be written
            _synced_done.store(done);
        }
    }
    ResumeState state{.size = size, .segments = {}};
    for (const SegmentSpan& s : spans) {
        std::int64_t pos = s.pos;
        // Bytes an upload connection sent just before failing may never have been stored: the
        // state claims only what lies a margin behind.
        if (!_download && upload_margin != 0 && (s.active || s.pos < s.end)) {
            pos = std::max(s.start, pos - upload_margin);
        }
        state.segments.push_back({s.start, pos, s.end});
    }
    write_state_file(state_path, format_state(state, _remote_path, _local_path.string(), wall_now()));
}

bool TransferJob::load_state() {
    const std::optional<ResumeState> state = read_state_file(state_path);
    if (!state || state->size != size || state->segments.empty()) return false;
    // The ranges must tile the file from 0, each position inside its range: anything else (a
    // damaged or foreign file) could leave holes in the result, so it counts as no state.
    std::vector<Segment> segments;
    std::int64_t expected_start = 0;
    for (const auto& [start, pos, end] : state->segments) {
        if (start != expected_start || pos < start || pos > end) return false;
        segments.push_back(Segment{start, pos, end, false});
        expected_start = end;
    }
    if (size && expected_start != *size) return false;
    set_segments(segments);
    return true;
}

void TransferJob::clear_state() {
    if (!state_path.empty()) remove_state_file(state_path);
}

// --- prefetched log-ins ------------------------------------------------------------------------

void TransferJob::prefetch_sessions(int count) {
    {
        std::lock_guard guard(_prefetch_lock);
        _prefetching += count;
        _prefetch_unstarted += count;
    }
    start_prefetch(logins_paced(_site, *_engine.settings()) ? FIRST_LOGINS_AHEAD : count);
}

void TransferJob::start_prefetch(int count) {
    std::lock_guard guard(_prefetch_lock);
    if (_prefetch_stop.is_set() || _stop.is_set()) {
        // Nobody waits for log-ins that will never start.
        _prefetching -= _prefetch_unstarted;
        _prefetch_unstarted = 0;
        _prefetch_ready.notify_all();
        return;
    }
    for (; count > 0 && _prefetch_unstarted > 0; --count) {
        --_prefetch_unstarted;
        _prefetchers.emplace_back([this] { prefetch_one(); });
    }
}

void TransferJob::prefetch_one() {
    pthread_setname_np(pthread_self(), "zuvex-login");
    Prefetched result;
    try {
        result.session = _engine.new_session(_site, {}, _prefetch_stop.token().with(_stop.token()));
    } catch (...) {
        result.failure = std::current_exception();
    }
    const bool failed = result.failure != nullptr;
    {
        std::lock_guard guard(_prefetch_lock);
        _prefetched.push_back(std::move(result));
        --_prefetching;
        if (failed) {
            // A refused or failed log-in says the next ones would fare no better now: the workers
            // left without a session log in by themselves, each handling its own failure.
            _prefetching -= _prefetch_unstarted;
            _prefetch_unstarted = 0;
        }
    }
    _prefetch_ready.notify_all();
    if (!failed) start_prefetch(LOGINS_AHEAD_PER_LOGIN);
}

std::unique_ptr<RemoteSession> TransferJob::take_prefetched() {
    // Every log-in ends within its time-out, or at once when the job stops.
    const auto far = CancelToken::Clock::now() + std::chrono::hours(24);
    _stop.token().wait_until(_prefetch_lock, _prefetch_ready, far,
                             [this] { return !_prefetched.empty() || _prefetching == 0; });
    Prefetched result;
    {
        std::lock_guard guard(_prefetch_lock);
        if (_prefetched.empty()) return nullptr;
        result = std::move(_prefetched.front());
        _prefetched.pop_front();
    }
    if (result.failure) std::rethrow_exception(result.failure);
    return std::move(result.session);
}

std::unique_ptr<RemoteSession> TransferJob::connect(int index) {
    // Worker 0 may hand its session back after run() (keep_primary), when the prefetched ones
    // have been told to stop: it always logs in by itself.
    if (index != 0) {
        if (std::unique_ptr<RemoteSession> session = take_prefetched()) return session;
    }
    check_stop();
    return _engine.new_session(_site, {}, _stop.token());
}

void TransferJob::end_prefetch() noexcept {
    _prefetch_stop.set();
    // A log-in ending now may still start the next ones before it sees the stop: join until
    // none is left.
    for (;;) {
        std::vector<std::jthread> threads;
        {
            std::lock_guard guard(_prefetch_lock);
            threads.swap(_prefetchers);
        }
        if (threads.empty()) break;
        for (auto& thread : threads) {
            if (thread.joinable()) thread.join();
        }
    }
    std::lock_guard guard(_prefetch_lock);
    for (Prefetched& left : _prefetched) close_quietly(left.session);
    _prefetched.clear();
}

// Adaptive scaling adds a connection once the last one proved its worth. One logged in ahead
// lets the added connection read at once instead of after its log-in (a second or more to a busy
// server), and the next one's worth is judged that much sooner. It is started only once every
// worker has its session: a refusal among those teaches the server's cap first.
void TransferJob::keep_spare_login(int alive) {
    if (_logins.load() < alive) return;
    {
        std::lock_guard guard(_prefetch_lock);
        if (_prefetching > 0 || !_prefetched.empty()) return;
    }
    prefetch_sessions(1);
}

void TransferJob::drop_spare_logins() noexcept {
    std::vector<std::unique_ptr<RemoteSession>> spares;
    {
        std::lock_guard guard(_prefetch_lock);
        for (auto it = _prefetched.begin(); it != _prefetched.end();) {
            if (it->session) {
                spares.push_back(std::move(it->session));
                it = _prefetched.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& spare : spares) close_quietly(spare);
}

// --- workers ---------------------------------------------------------------------------------

void TransferJob::spawn(std::unique_ptr<RemoteSession> session) {
    const int index = static_cast<int>(_workers.size());
    {
        std::lock_guard guard(_lock);
        ++_active_workers;
    }
    auto worker = std::make_unique<Worker>();
    Worker* raw = worker.get();
    _workers.push_back(std::move(worker));
    raw->thread = std::jthread([this, raw, index, session = std::move(session)]() mutable {
        const std::string name = "zuvex-" + std::to_string(index);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        worker_main(std::move(session), index);
        raw->alive.store(false);
    });
}

void TransferJob::worker_main(std::unique_ptr<RemoteSession> session, int index) {
    bool counted = false;
    try {
        worker_loop(session, index, counted);
    } catch (...) {
        // worker_loop handles every failure itself; nothing may escape a thread.
    }
    {
        std::lock_guard guard(_lock);
        --_active_workers;
    }
    if (counted) _engine.stats.conn(-1);
    if (session && index == 0 && keep_primary && !_has_fatal.load()) {
        // Read by the supervising thread only after it joined this worker.
        _kept_session = std::move(session);
    }
    close_quietly(session);
}

void TransferJob::worker_loop(std::unique_ptr<RemoteSession>& session, int index, bool& counted) {
    int retry_count = 0;
    std::optional<SteadyClock::time_point> outage_start;
    double previous_speed = 0;  // on the last range this worker completed; 0 before the first
    while (!stopping()) {
        Segment* segment = acquire(previous_speed);
        if (segment == nullptr) return;
        SpeedMeter meter(RANGE_SPEED_WINDOW_SECONDS);
        try {
            if (!session || session->broken) {
                close_quietly(session);
                session = connect(index);
                note_login();
            }
            if (!counted) {
                _engine.stats.conn(+1);
                counted = true;
            }
            if (_download) {
                download_segment(*session, *segment, meter);
            } else {
                upload_segment(*session, *segment, meter);
            }
            if (const double speed = range_speed(meter); speed > 0) previous_speed = speed;
            retry_count = 0;
            outage_start.reset();
            release(segment);
        } catch (const Stopped&) {
            release(segment);
            return;
        } catch (const TooManyConnections& error) {
            release(segment);
            int others = 0;
            {
                std::lock_guard guard(_lock);
                others = _active_workers - 1;
            }
            _engine.learn_cap(_site, others);
            _frozen.store(true);
            close_quietly(session);
            // Others carry on and take the released range; the last one keeps trying.
            if (others > 0) return;
            if (++retry_count > _engine.settings()->retries) {
                add_error(redact(error.what()));
                return;
            }
            _stop.wait_for(1.0);
        } catch (const std::exception& error) {
            release(segment);
            if (is_permanent(error)) {
                const std::string message = redact(error_kind_name(error) + ": " + error.what());
                log("error", message);
                {
                    std::lock_guard guard(_lock);
                    if (!_fatal) _fatal = std::current_exception();
                    _has_fatal.store(true);
                    _errors.push_back(message);
                }
                _stop.set();  // the other workers stop too, also in the middle of a socket wait
                close_quietly(session);
                return;
            }
            if (stopping()) return;
            ++retry_count;
            if (!outage_start) outage_start = SteadyClock::now();
            const std::string message = redact(fmt::format("Connexion #{} : {}: {}", index + 1, error_kind_name(error),
                                                           error.what()));
            log("error", message);
            close_quietly(session);
            const auto settings = _engine.settings();
            if (retry_count > settings->retries && seconds_since(*outage_start) >= settings->network_wait_seconds) {
                add_error(message);
                return;
            }
            _stop.wait_for(SEGMENT_BACKOFF.jittered(std::min(retry_count - 1, 8)));
        }
    }
}

void TransferJob::download_segment(RemoteSession& session, Segment& segment, SpeedMeter& meter) {
    std::int64_t pos = 0;
    std::int64_t end = 0;
    {
        std::lock_guard guard(_lock);
        pos = segment.pos;
        end = segment.end;
    }
    ReadOptions options{.offset = pos, .end = std::nullopt, .compress = compress};
    if (size && *size != 0) options.end = end;
    const auto opened_at = SteadyClock::now();
    std::unique_ptr<ReadStream> stream = session.open_read(_remote_path, options);
    std::vector<char> buffer(static_cast<std::size_t>(chunk));
    std::int64_t moved = 0;
    meter.add(moved);
    try {
        LocalFile file(part_path, LocalFile::Mode::update, local_root);
        for (;;) {
            check_stop();
            std::int64_t want = 0;
            std::int64_t now_end = 0;
            {
                std::lock_guard guard(_lock);
                want = segment.end - segment.pos;
                now_end = segment.end;
            }
            if (want <= 0) break;
            if (now_end < end) {
                end = now_end;
                stream->shorten(end);  // a thief took the tail: ask for no more of it
            }
            const std::size_t got =
                stream->readinto(std::span<char>(buffer.data(), static_cast<std::size_t>(std::min(chunk, want))));
            if (got == 0) {
                if (!size) {
                    std::lock_guard guard(_lock);
                    segment.end = segment.pos;  // the server's end of data is the file's end
                }
                break;
            }
            _limiter.consume(static_cast<std::int64_t>(got), &_stop);
            std::int64_t write = 0;
            std::int64_t at = 0;
            {
                std::lock_guard guard(_lock);
                write = std::min<std::int64_t>(static_cast<std::int64_t>(got), segment.end - segment.pos);
                at = segment.pos;
            }
            if (write > 0) {
                file.write_at(std::span<const char>(buffer.data(), static_cast<std::size_t>(write)), at);
                moved += write;
                meter.add(moved);
                const double speed = range_speed(meter);
                const std::optional<std::int64_t> asked = stream->asked_until();
                {
                    std::lock_guard guard(_lock);
                    if (moved == write) note_stream_start(seconds_since(opened_at));
                    segment.pos += write;
                    if (speed > 0) segment.speed = speed;  // else the estimate it started with
                    if (asked) segment.asked = *asked;
                }
                _engine.stats.add(_direction, write);
            }
            // The range shrank under us (stolen tail) or the stream ran past `end`.
            if (write < static_cast<std::int64_t>(got)) break;
        }
    } catch (...) {
        // The loop's failure is the one worth reporting; the stream's close is best effort.
        try {
            stream->close();
        } catch (...) {
            session.broken = true;
        }
        throw;
    }
    bool complete = false;
    {
        std::lock_guard guard(_lock);
        complete = segment.complete();
    }
    try {
        stream->close();
    } catch (...) {
        // An FTP server may answer an early close with an error; the bytes are all here.
        if (!complete) throw;
        session.broken = true;
    }
    if (!complete && !stopping()) throw TransferIoError("Flux de données interrompu prématurément");
}

void TransferJob::upload_segment(RemoteSession& session, Segment& segment, SpeedMeter& meter) {
    std::int64_t start_pos = 0;
    bool truncate = false;
    {
        std::lock_guard guard(_lock);
        start_pos = segment.pos;
        truncate = start_pos == 0 && _table.size() == 1;
    }
    std::unique_ptr<WriteStream> stream;
    try {
        stream = session.open_write(_remote_path, {.offset = start_pos, .truncate = truncate, .compress = compress});
        std::vector<char> buffer(static_cast<std::size_t>(chunk));
        LocalFile file(_local_path, LocalFile::Mode::read);
        std::int64_t offset = start_pos;
        meter.add(0);
        for (;;) {
            check_stop();
            const std::int64_t want = wanted(segment);
            if (want <= 0) break;
            const std::size_t got =
                file.read_at(std::span<char>(buffer.data(), static_cast<std::size_t>(std::min(chunk, want))), offset);
            if (got == 0) break;
            const auto n = static_cast<std::int64_t>(got);
            _limiter.consume(n, &_stop);
            stream->write(std::span<const char>(buffer.data(), got));
            offset += n;
            meter.add(offset - start_pos);
            const double speed = range_speed(meter);
            {
                std::lock_guard guard(_lock);
                segment.pos = std::min(segment.pos + n, std::max(segment.end, segment.pos));
                if (speed > 0) segment.speed = speed;
            }
            _engine.stats.add(_direction, n);
        }
        stream->close();
    } catch (...) {
        {
            std::lock_guard guard(_lock);
            segment.pos = _allow_split && upload_margin != 0 ? std::max(start_pos, segment.pos - upload_margin)
                                                             : start_pos;
        }
        if (stream) {
            try {
                stream->abort();
            } catch (...) {
            }
        }
        throw;
    }
}

void TransferJob::note_stream_start(double seconds) {
    // A running average: one stream held up by a busy moment does not set the cost of all later
    // cuts.
    _stream_start = _stream_start < 0 ? seconds : (1 - STREAM_START_WEIGHT) * _stream_start + STREAM_START_WEIGHT * seconds;
}

// --- supervision -----------------------------------------------------------------------------

struct TransferJob::Ramp {
    SpeedMeter meter{RAMP_WINDOW_SECONDS};
    SteadyClock::time_point last_step = SteadyClock::now();
    double speed_before = 0;
    bool just_added = false;
    int logins_at_add = 0;
    bool spares_dropped = false;
};

void TransferJob::note_login() noexcept {
    _last_login_ns.store(SteadyClock::now().time_since_epoch().count());
    _logins.fetch_add(1);
}

bool TransferJob::ramp_due(const Ramp& ramp) const {
    const double since_step = seconds_since(ramp.last_step);
    if (since_step < RAMP_WINDOW_SECONDS) return false;
    // A connection still logging in has added nothing yet: judging it now would freeze too early.
    if (ramp.just_added && _logins.load() == ramp.logins_at_add && since_step < RAMP_LOGIN_WAIT_SECONDS) {
        return false;
    }
    const SteadyClock::time_point last_login{SteadyClock::duration{_last_login_ns.load()}};
    return seconds_since(last_login) >= RAMP_WINDOW_SECONDS;
}

void TransferJob::run(std::unique_ptr<RemoteSession> primary, bool segmented, ProgressSink& sink) {
    _remote_path = _request.remote_path;
    _local_path = _request.local_path;
    const auto settings = _engine.settings();
    int limit = segmented ? _engine.max_connections_for(_site) : 1;
    const int initial = segmented ? std::min(limit, std::max(1, settings->zuvex_initial_segments)) : 1;
    {
        std::lock_guard guard(_lock);
        _allow_split = segmented;
    }
    if (segmented) presplit(initial);
    note_login();  // the primary session's, or worker 0's own soon
    spawn(std::move(primary));
    for (int i = 1; i < initial; ++i) spawn(nullptr);

    SpeedMeter meter(3.0);
    Ramp ramp;
    auto last_save = SteadyClock::now();
    for (;;) {
        const int alive = static_cast<int>(
            std::count_if(_workers.begin(), _workers.end(), [](const auto& w) { return w->alive.load(); }));
        std::int64_t done = 0;
        int active = 0;
        std::int64_t largest = 0;
        std::shared_ptr<const JobSnapshot> spans;
        {
            std::lock_guard guard(_lock);
            done = _table.done_bytes();
            active = _table.active_count();
            largest = _table.largest_remaining();
            spans = std::make_shared<const JobSnapshot>(_table.snapshot());
        }
        meter.add(done);
        ramp.meter.add(done);
        const double speed = meter.speed();
        sink.progress({.done = done, .size = size, .speed = speed, .connections = active, .segments = std::move(spans)});
        if (alive == 0) break;
        if (seconds_since(last_save) > 2.0) {
            save_state();
            last_save = SteadyClock::now();
        }
        const auto live = _engine.settings();
        const bool may_grow = segmented && live->zuvex_adaptive && !stopping();
        if (may_grow && !_frozen.load() && alive < limit && largest > 4 * min_split) keep_spare_login(alive);
        if (may_grow && _frozen.load() && !ramp.spares_dropped) {
            drop_spare_logins();
            ramp.spares_dropped = true;
        }
        if (may_grow && !_frozen.load() && ramp_due(ramp)) {
            ramp.last_step = SteadyClock::now();
            limit = _engine.max_connections_for(_site);
            const double ramp_speed = ramp.meter.speed();
            if (ramp.just_added && ramp_speed < ramp.speed_before * RAMP_MIN_GAIN) {
                _frozen.store(true);
                log("status", fmt::format("[Zuvex] Débit optimal atteint avec {} connexions ({:.2f} Mo/s)", alive,
                                          ramp_speed / 1048576.0));
            } else if (alive < limit) {
                if (largest > 4 * min_split) {
                    ramp.speed_before = ramp_speed;
                    ramp.just_added = true;
                    ramp.logins_at_add = _logins.load();
                    spawn(nullptr);
                    continue;
                }
                ramp.just_added = false;
            }
        }
        _stop.wait_for(0.05);
    }
    for (auto& worker : _workers) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    end_prefetch();
    save_state();
}

}  // namespace zuvex
