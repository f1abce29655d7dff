#pragma once
// The browsing connection's own thread. Every browsing operation (connecting, listing, creating,
// renaming, deleting, changing permissions, keep-alive, closing) runs here, one after another in
// the order queued, on the one session this worker owns; the caller learns each outcome through a
// callback that runs on the worker thread (the window's adapter turns it into a queued signal).
//
// Reconnect-once rule: a task that allows it first reconnects when a site is set but no session
// exists; when the task (or that reconnection) fails with a connection loss, the worker logs
// "Connexion perdue ({e}) - reconnexion...", reconnects and runs the task once more. The second
// outcome is final.
//
// Threads: `site` is written by the caller's thread and read by the worker; the session is opened,
// used and closed only on the worker; what other threads may read of it is published as an
// immutable BrowseSessionInfo. Both sit behind the worker's lock.
#include <any>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/site.h"
#include "sessions/remote_session.h"
#include "util/cancellation.h"
#include "util/log.h"

namespace zuvex {

// Opens and connects the browsing session (the engine's new_session in the program). Every wait of
// the session ends as soon as `cancel` is cancelled.
using SessionOpener = std::function<std::unique_ptr<RemoteSession>(const Site& site, LogFn log, const CancelToken& cancel)>;

// The fixed facts of the open browsing session, for other threads.
struct BrowseSessionInfo {
    std::string protocol;
    bool secure = false;
    std::string home;
};

// True for the failures after which the worker reconnects: the connection is gone or the server
// sent a transient refusal (FTP 4xx), or no session exists. An answer of the server about the
// request itself (a missing file, a refusal, a 5xx reply) is not one of them.
bool is_connection_loss(std::exception_ptr error) noexcept;
// The French message of a failure.
std::string error_message(std::exception_ptr error);

class BrowseWorker {
public:
    // Runs on the worker thread with its session; returns the result handed to Done.
    using Task = std::function<std::any(RemoteSession& session)>;
    // Runs on the worker thread once per queued task, in queue order: a result or an error.
    using Done = std::function<void(std::any result, std::exception_ptr error)>;

    BrowseWorker(SessionOpener opener, LogFn log);
    // Drops the tasks not started, cancels the running one (its session's waits end at once),
    // closes the session, joins.
    ~BrowseWorker();
    BrowseWorker(const BrowseWorker&) = delete;
    BrowseWorker& operator=(const BrowseWorker&) = delete;

    // Queues `task`. Without a session (and no reconnection) it fails with a connection loss.
    void run(Task task, Done done = {}, bool reconnect = true);
    // Starts browsing `site` (set at once); queues the first connection, which is not retried.
    // Done receives the session's home folder (std::string). A failed first connection clears
    // the site again (unless another connect or a disconnect came since).
    void connect(Site site, Done done);
    // Stops browsing: clears the site at once and queues the closing of the session after the
    // tasks already queued (which then run without reconnecting).
    void disconnect();
    // A no-operation command on the session, if there is one and a site is set; a dead connection
    // is replaced at once by the reconnect rule. Its failure is swallowed.
    void keepalive();

    std::optional<Site> site() const;
    // Null while no session is open.
    std::shared_ptr<const BrowseSessionInfo> session() const;
    // Tasks queued and not finished (the running one included).
    std::size_t pending() const;

private:
    struct Job {
        std::function<std::any()> body;
        Done done;
        bool reconnect = true;
    };

    void _enqueue(Job job);
    void _loop(std::stop_token stop);
    void _execute(Job& job);
    std::any _attempt(Job& job);
    void _reconnect(const Site& site);
    void _close_session() noexcept;
    RemoteSession& _require_session();
    void _publish(std::shared_ptr<const BrowseSessionInfo> info);
    void _log(std::string_view kind, std::string_view message) const;

    SessionOpener _opener;
    LogFn _log_fn;

    mutable std::mutex _lock;  // _site, _generation, _info, _queue, _busy, _stopping
    std::condition_variable_any _wake;
    std::deque<Job> _queue;
    bool _busy = false;
    bool _stopping = false;
    // Held while a result or a log line is handed over, so that none is after the destructor began.
    mutable std::mutex _deliver_lock;
    bool _delivering = true;
    std::optional<Site> _site;
    std::uint64_t _generation = 0;  // counts connect() and disconnect() calls
    std::shared_ptr<const BrowseSessionInfo> _info;

    CancellationEvent _closing;                // set by the destructor: the session's waits end
    std::unique_ptr<RemoteSession> _session;  // worker thread only
    std::jthread _thread;                      // last: starts once everything above exists
};

}  // namespace zuvex
