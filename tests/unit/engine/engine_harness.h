/*
 * SetUp builds the store, the server, one shared Faults object and then the engine, whose session
 * factory wraps each memory session in a FaultSession. An operation with a fault first consults
 * Faults, which may throw, delay or count, and then goes on to the memory session; streams opened
 * through the session do the same. Tests steer Faults from their own thread while transfers run on
 * others, so its state is atomic or under its mutex. RecordingSink and Gate are the observing
 * side: one keeps what a transfer reports, the other holds transfers still so that they can be
 * counted.
 */
#pragma once
// Test harness for the engine and the queue: a configuration store in a scratch folder, an
// in-memory server, and sessions on it wrapped with the faults the memory server does not offer
// (permission and quota refusals, hidden sizes, slow links, a gate that holds reads).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "engine/progress_sink.h"
#include "engine/transfer_request.h"
#include "engine/zuvex_engine.h"
#include "fakes/memory_session.h"
#include "security/errors.h"
#include "sessions/session_errors.h"
#include "support/pattern_bytes.h"
#include "support/run_folder.h"

namespace zuvex::testing_support {

namespace fs = std::filesystem;

// Faults shared by every session of one test. `hook` runs before each operation named in it
// ("connect", "size", "open_read", "open_write", "write", "read") and may throw.
struct Faults {
    // Guards `hook` and `read_offsets`; the other members are atomics and need no lock.
    std::mutex mutex;
    std::function<void(const std::string& op, const std::string& path)> hook;
    // Write calls wait this long too. The delay falls on each stream separately, so several
    // connections together move more than one does.
    std::atomic<int> read_delay_us{0};   // per readinto call: a slow link
    std::atomic<bool> hide_size{false};  // size() answers absent, like a server without SIZE
    // Counted once the hook has let the open through but before the memory session opens the file,
    // so an open that fails there still counts.
    std::atomic<int> open_reads{0};
    std::atomic<int> open_writes{0};
    std::atomic<int> connects{0};
    // Sessions holding a place now, including those still connecting and, for a moment, one about
    // to be refused by the cap.
    std::atomic<int> live_sessions{0};
    // A per-address cap enforced atomically at the greeting (MemoryServer's own cap tests and
    // counts in two steps, so simultaneous log-ins can overshoot it). 0 = none.
    std::atomic<int> max_sessions{0};
    std::atomic<int> peak_sessions{0};
    // Connects beyond this many never get an answer, like a server gone silent: only the
    // session's cancellation ends them (TransferCancelled). -1 = every connect is answered.
    std::atomic<int> answered_connects{-1};
    // Advances only while `answered_connects` is 0 or more; with -1 the check in connect() stops
    // before the increment.
    std::atomic<int> connect_attempts{0};
    std::vector<std::int64_t> read_offsets;  // of every open_read, under `mutex`

    // The hook is copied under the lock and called outside it, so it may take `mutex` or call
    // set_hook itself without deadlock, and a slow hook does not hold up other sessions. Several
    // threads can be inside the same hook at once, so whatever it captures must allow that.
    void run_hook(const std::string& op, const std::string& path) {
        std::function<void(const std::string&, const std::string&)> copy;
        {
            std::lock_guard guard(mutex);
            copy = hook;
        }
        if (copy) copy(op, path);
    }
    void set_hook(std::function<void(const std::string&, const std::string&)> h) {
        std::lock_guard guard(mutex);
        hook = std::move(h);
    }
};

class FaultSession final : public RemoteSession {
public:
    // The site, tuning and log go to both the base and the inner session, so they must not be
    // moved into the first of them.
    FaultSession(Site site_, NetTuning tuning_, LogFn log_, TrustStore* trust_, std::shared_ptr<fakes::MemoryServer> server,
                 std::shared_ptr<Faults> faults)
        : RemoteSession(site_, tuning_, log_, trust_), _inner(site_, tuning_, log_, trust_, std::move(server)),
          _faults(std::move(faults)) {
        // Callers read these fields on the wrapper, so it has to show the inner session's
        // capabilities as its own.
        protocol = _inner.protocol;
        supports_sparse_upload = _inner.supports_sparse_upload;
        supports_mode_z = _inner.supports_mode_z;
        features = _inner.features;
    }
    // Gives the place in `live_sessions` back even when nobody called close(); after an earlier
    // close() this changes no count.
    ~FaultSession() override { close(); }

    RemoteSession& connect() override {
        // With answered_connects = 1, the first attempt compares 0 >= 1 and goes on, the second
        // compares 1 >= 1 and hangs. With 0 the very first one hangs.
        if (const int answered = _faults->answered_connects.load();
            answered >= 0 && _faults->connect_attempts++ >= answered) {
            tuning.cancel.wait_for(60);
            throw TransferCancelled();
        }
        // Runs before the session is counted, so a hook that throws leaves `live_sessions`
        // untouched.
        _faults->run_hook("connect", "");
        // Counting first and comparing afterwards makes the cap exact: each simultaneous connect
        // gets its own number. With a cap of 4, the connect that gets 5 steps back and is refused.
        const int live = ++_faults->live_sessions;
        const int cap = _faults->max_sessions.load();
        if (cap > 0 && live > cap) {
            --_faults->live_sessions;
            throw TooManyConnections("421 There are too many connections from your internet address.");
        }
        try {
            _inner.connect();
        } catch (...) {
            // `_open` is still false here, so close() would not give this place back.
            --_faults->live_sessions;
            throw;
        }
        ++_faults->connects;
        int peak = _faults->peak_sessions.load();
        // A failed exchange reloads `peak`, and the loop ends once another thread has stored an
        // equal or higher value. With live = 3 and peak = 2, a rival storing 4 makes the exchange
        // fail, and 3 > 4 then stops the loop.
        while (live > peak && !_faults->peak_sessions.compare_exchange_weak(peak, live)) {}
        // Set last: from here on close() is responsible for the place in `live_sessions`.
        _open = true;
        return *this;
    }
    // `_open` makes repeated calls lower the count only once. The inner session is closed in
    // either case, also after a failed connect.
    void close() noexcept override {
        if (_open) --_faults->live_sessions;
        _open = false;
        _inner.close();
    }
    std::vector<RemoteEntry> listdir(const std::string& path) override { return _inner.listdir(path); }
    void mkdir(const std::string& path) override { _inner.mkdir(path); }
    void rmdir(const std::string& path) override { _inner.rmdir(path); }
    void delete_file(const std::string& path) override { _inner.delete_file(path); }
    void rename(const std::string& from, const std::string& to) override { _inner.rename(from, to); }
    void chmod(const std::string& path, int mode) override { _inner.chmod(path, mode); }
    std::optional<std::int64_t> size(const std::string& path) override {
        // Runs ahead of `hide_size`, so a hook that throws wins over the absent answer.
        _faults->run_hook("size", path);
        if (_faults->hide_size) return std::nullopt;
        return _inner.size(path);
    }
    std::optional<double> mtime(const std::string& path) override { return _inner.mtime(path); }
    bool set_mtime(const std::string& path, double seconds) override { return _inner.set_mtime(path, seconds); }
    // Both open functions are defined below the stream classes, because they construct those types
    // and need them complete.
    std::unique_ptr<ReadStream> open_read(const std::string& path, ReadOptions options = {}) override;
    std::unique_ptr<WriteStream> open_write(const std::string& path, WriteOptions options = {}) override;

    Faults& faults() { return *_faults; }

private:
    fakes::MemorySession _inner;
    std::shared_ptr<Faults> _faults;
    bool _open = false;
};

// Refers to its session without owning it, so the session must outlive the stream.
class FaultReadStream final : public ReadStream {
public:
    FaultReadStream(std::unique_ptr<ReadStream> inner, FaultSession& session, std::string path)
        : _inner(std::move(inner)), _session(session), _path(std::move(path)) {}
    std::size_t readinto(std::span<char> buffer) override {
        // Hook and delay both come before the inner read, so a hook that throws leaves the buffer
        // and the inner stream's position as they were.
        _session.faults().run_hook("read", _path);
        if (const int delay = _session.faults().read_delay_us.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
        }
        return _inner->readinto(buffer);
    }
    void close() override { _inner->close(); }

private:
    std::unique_ptr<ReadStream> _inner;
    FaultSession& _session;
    std::string _path;
};

// Bound to its session's lifetime like the read stream. Only write() passes through the faults;
// close() and abort() go straight to the inner stream.
class FaultWriteStream final : public WriteStream {
public:
    FaultWriteStream(std::unique_ptr<WriteStream> inner, FaultSession& session, std::string path)
        : _inner(std::move(inner)), _session(session), _path(std::move(path)) {}
    void write(std::span<const char> data) override {
        _session.faults().run_hook("write", _path);
        if (const int delay = _session.faults().read_delay_us.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
        }
        _inner->write(data);
    }
    void close() override { _inner->close(); }
    void abort() override { _inner->abort(); }

private:
    std::unique_ptr<WriteStream> _inner;
    FaultSession& _session;
    std::string _path;
};

inline std::unique_ptr<ReadStream> FaultSession::open_read(const std::string& path, ReadOptions options) {
    // A hook that throws leaves neither a count nor an offset behind. The offset is recorded
    // before the inner open, in the order threads get the lock, so tests with parallel readers
    // must sort the list before comparing.
    _faults->run_hook("open_read", path);
    ++_faults->open_reads;
    {
        std::lock_guard guard(_faults->mutex);
        _faults->read_offsets.push_back(options.offset);
    }
    return std::make_unique<FaultReadStream>(_inner.open_read(path, options), *this, path);
}

inline std::unique_ptr<WriteStream> FaultSession::open_write(const std::string& path, WriteOptions options) {
    _faults->run_hook("open_write", path);
    ++_faults->open_writes;
    return std::make_unique<FaultWriteStream>(_inner.open_write(path, options), *this, path);
}

using testing_support::pattern_bytes;

// A file that cannot be opened gives an empty string, just as an empty file does, so check
// existence separately where that matters.
inline std::string read_local(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content. The temporary stream is closed by the end of the statement, so a
// transfer started next finds the complete file.
inline void write_local(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Remembers what a transfer reported: the last progress, the peak of active ranges, the mode and
// the paths it used.
class RecordingSink : public ProgressSink {
public:
    // Keeps the latest report, not the furthest one: with a shared sink, size and spans belong to
    // whichever transfer reported last.
    void progress(const TransferProgress& p) override {
        last_done = p.done;
        peak_active = std::max(peak_active.load(), p.connections);
        std::lock_guard guard(_mutex);  // several transfers may share one sink
        _size = p.size;
        _spans = p.segments;
    }
    void mode(const TransferMode& m) override {
        std::lock_guard guard(_mutex);
        _mode = m.text();
    }
    void target(const fs::path& local, const std::string& remote) override {
        std::lock_guard guard(_mutex);
        _local = local;
        _remote = remote;
    }

    std::optional<std::int64_t> last_size() const {
        std::lock_guard guard(_mutex);
        return _size;
    }
    // The returned pointer keeps its snapshot alive after a later report has replaced it in the
    // sink.
    std::shared_ptr<const JobSnapshot> last_spans() const {
        std::lock_guard guard(_mutex);
        return _spans;
    }
    std::string mode_text() const {
        std::lock_guard guard(_mutex);
        return _mode;
    }
    fs::path local() const {
        std::lock_guard guard(_mutex);
        return _local;
    }
    std::string remote() const {
        std::lock_guard guard(_mutex);
        return _remote;
    }

    // -1 means that no progress was reported, as distinct from a report of 0 bytes.
    std::atomic<std::int64_t> last_done{-1};
    std::atomic<int> peak_active{0};

private:
    mutable std::mutex _mutex;
    std::optional<std::int64_t> _size;
    std::shared_ptr<const JobSnapshot> _spans;
    std::string _mode;
    fs::path _local;
    std::string _remote;
};

// Holds every transfer that arrives until released, so tests see who runs at once.
class Gate {
public:
    // Announces itself before blocking, so wait_for_waiting() can see it; the wait releases the
    // mutex meanwhile. Once the gate is open, a new arrival passes straight through. Tests and
    // arrivals share one condition variable, hence notify_all instead of notify_one.
    void arrive() {
        std::unique_lock guard(_mutex);
        ++_waiting;
        _changed.notify_all();
        _changed.wait(guard, [this] { return _open; });
        --_waiting;
    }
    // Final for this object: nothing sets `_open` back to false, so a second round of holding
    // needs a new Gate.
    void open() {
        std::lock_guard guard(_mutex);
        _open = true;
        _changed.notify_all();
    }
    // Returns false if fewer than `count` are held when the limit runs out. Call it before open(),
    // since released transfers leave the count again.
    bool wait_for_waiting(int count, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock guard(_mutex);
        return _changed.wait_for(guard, limit, [&] { return _waiting >= count; });
    }
    int waiting() {
        std::lock_guard guard(_mutex);
        return _waiting;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _waiting = 0;
    bool _open = false;
};

struct LogLine {
    std::string kind;
    std::string message;
};

class EngineHarness : public ::testing::Test {
protected:
    // The order matters: the folders exist before the store is made on one of them, and server and
    // faults exist before make_engine() copies their pointers. A fixture that overrides this calls
    // it first and then adjusts settings or faults.
    void SetUp() override {
        fs::create_directories(root / "config");
        fs::create_directories(root / "local");
        store = std::make_unique<ConfigStore>(root / "config");
        server = std::make_shared<fakes::MemoryServer>(server_options());
        faults = std::make_shared<Faults>();
        settings([](Settings& s) {
            s.overwrite_action = "smart";
            s.zuvex_min_size_mb = 4;
            s.zuvex_min_split_mb = 1;
            s.zuvex_chunk_kb = 64;
            s.retries = 3;
            s.network_wait_seconds = 0;
        });
        make_engine();
    }
    // Members are destroyed in reverse order, so `logs` and `log_mutex` would go before the
    // engine, whose log callback uses both. Ending the engine here prevents that; an overriding
    // TearDown must keep this call.
    void TearDown() override { engine.reset(); }

    // Called from SetUp and not from a constructor, so the override of a derived fixture takes
    // effect.
    virtual fakes::MemoryServerOptions server_options() { return {}; }

    // May be called again in a test to get an engine with an `ask` callback. The old engine is
    // destroyed before the new one is built, so the two never share the store.
    void make_engine(AskOverwriteFn ask = {}) {
        engine.reset();
        // The factory holds its own shared pointers. Assigning a new object to `server` or
        // `faults` therefore reaches the engine only after another make_engine(), while changes
        // inside the same objects show at once.
        auto server_ = server;
        auto faults_ = faults;
        engine = std::make_unique<ZuvexEngine>(
            *store,
            [server_, faults_](Site site, NetTuning tuning, LogFn log, TrustStore* trust) -> std::unique_ptr<RemoteSession> {
                auto session = std::make_unique<FaultSession>(std::move(site), std::move(tuning), std::move(log), trust,
                                                              server_, faults_);
                // The engine receives sessions already connected. If connecting throws, the
                // unique_ptr destroys the session and the error goes on to the engine.
                session->connect();
                return session;
            },
            [this](std::string_view kind, std::string_view message) {
                std::lock_guard guard(log_mutex);
                // The views are copied into strings because the entry has to outlive the call.
                logs.push_back({std::string(kind), std::string(message)});
            },
            std::move(ask));
    }

    // The change is made on a copy and handed back whole, so the store never holds a half-made
    // change.
    void settings(const std::function<void(Settings&)>& change) {
        Settings copy = *store->settings();
        change(copy);
        store->set_settings(copy);
    }

    Site site() const { return server->site(); }

    // A download of /home/tuser/NAME into the local folder, confined to it.
    TransferRequest download(const std::string& name, std::optional<ConflictAction> conflict = {}) const {
        return {.site = site(), .direction = Direction::download, .local_path = root / "local" / name,
                .remote_path = "/home/tuser/" + name, .conflict = conflict, .allowed_root = root / "local"};
    }
    // An upload of the local NAME into `remote_folder`, creating the folder.
    TransferRequest upload(const std::string& name, const std::string& remote_folder = "/home/tuser") const {
        return {.site = site(), .direction = Direction::upload, .local_path = root / "local" / name,
                .remote_path = remote_folder + "/" + name, .make_dirs = true};
    }

    // The default empty text is found in every message, so a call without an argument returns the
    // whole log.
    std::vector<std::string> log_messages(std::string_view containing = {}) {
        std::lock_guard guard(log_mutex);
        std::vector<std::string> found;
        for (const auto& line : logs) {
            if (line.message.find(containing) != std::string::npos) found.push_back(line.message);
        }
        return found;
    }

    // Must stay above `root`, which is initialised from it; being first, it also outlives the
    // store and the engine.
    testing_support::RunFolder folder;
    const fs::path root = folder.path();
    std::unique_ptr<ConfigStore> store;
    std::shared_ptr<fakes::MemoryServer> server;
    std::shared_ptr<Faults> faults;
    std::unique_ptr<ZuvexEngine> engine;
    std::mutex log_mutex;
    std::vector<LogLine> logs;
};

}  // namespace zuvex::testing_support
