/*
 * Runs file transfers from a list on background threads. Callers change the list under one lock
 * and wake the scheduler thread, which picks queued items in order and hands them to threads of
 * their own. Such a thread calls the engine, passes its reports to the item through a sink, then
 * files the item as finished, posts an event and wakes the scheduler to fill the free slot.
 * Teardown has a fixed order: cancel, join the scheduler so that nothing new starts, then join the
 * item threads without holding the lock.
 */
#include "queue/queue_manager.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "engine/execute_item.h"
#include "engine/target_claims.h"
#include "engine/zuvex_engine.h"
#include "security/redact.h"

namespace zuvex {

namespace {

// Upper bound of the scheduler's sleep; wake_scheduler() cuts it short.
constexpr std::chrono::milliseconds SCHEDULER_TICK{200};

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Linux refuses a thread name longer than 15 characters outright, so the name is cut first;
// "queue-scheduler" just fits.
void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

// Expects a final state. The default branch also turns queued or running into a failed event.
QueueEventKind event_kind(TransferState state) {
    switch (state) {
        case TransferState::done: return QueueEventKind::done;
        case TransferState::skipped: return QueueEventKind::skipped;
        case TransferState::cancelled: return QueueEventKind::cancelled;
        default: return QueueEventKind::failed;
    }
}

// Carries what the engine reports of a running transfer onto its queue item.
class ItemSink final : public ProgressSink {
public:
    explicit ItemSink(QueueItem& item) : _item(item) {}

    void progress(const TransferProgress& p) override {
        _item.update([&](ItemSnapshot& s) {
            s.done = p.done;
            // A report without a size keeps the last known one, so a size learned earlier is not
            // lost. The same goes for the segments below.
            if (p.size) s.size = *p.size;
            s.speed = p.speed;
            s.connections = p.connections;
            if (p.segments) s.segments = p.segments;
        });
    }
    void mode(const TransferMode& m) override {
        _item.update([&](ItemSnapshot& s) { s.mode = m.text(); });
    }
    void target(const std::filesystem::path& local, const std::string& remote) override {
        _item.update([&](ItemSnapshot& s) {
            s.local_path = local;
            s.remote_path = remote;
        });
    }

private:
    QueueItem& _item;
};

}  // namespace

// Inserts from the right so that earlier insertions do not shift the positions still to come:
// "1234567" has 7 digits, so i = 4 gives "1234 567" and i = 1 gives "1 234 567". The sign is put
// back last and never counts as a digit.
std::string group_digits(std::int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), " ");
    return value < 0 ? "-" + digits : digits;
}

QueueManager::QueueManager(ZuvexEngine& engine_, LogFn log_) : engine(engine_), log(std::move(log_)) {
    // The item threads and the scheduler log without testing for an empty function, so a no-op
    // must be in place before the thread below starts.
    if (!log) log = [](std::string_view, std::string_view) {};
    _scheduler = std::jthread([this](std::stop_token stop) { scheduler_loop(stop); });
}

QueueManager::~QueueManager() {
    // Clears the queued items and signals the running ones. Once the scheduler is joined, _running
    // can no longer gain entries, which makes the collection below complete.
    shutdown();
    _scheduler.request_stop();
    if (_scheduler.joinable()) _scheduler.join();
    std::vector<std::jthread> running;
    {
        std::lock_guard guard(_lock);
        // The map entries stay, now with empty thread handles. finish_item() still finds them and
        // moves an empty handle to _ended, which the joinable() test later passes over.
        for (auto& [id, entry] : _running) running.push_back(std::move(entry.thread));
    }
    // The cancelled items end at their next block; their threads still need the lock to finish.
    for (auto& thread : running) {
        if (thread.joinable()) thread.join();
    }
    join_ended_threads();
}

void QueueManager::add(const std::vector<ItemPtr>& new_items, bool start) {
    std::lock_guard guard(_lock);
    _items.insert(_items.end(), new_items.begin(), new_items.end());
    if (start) processing = true;
    wake_scheduler();
}

std::vector<ItemPtr> QueueManager::pending() const {
    std::lock_guard guard(_lock);
    return _items;
}

std::vector<ItemPtr> QueueManager::finished_items() const {
    std::lock_guard guard(_lock);
    return _finished;
}

FinishedSlice QueueManager::finished_from(std::size_t position) const {
    std::lock_guard guard(_lock);
    // With 5 finished items and position 3, the slice holds the items at indexes 3 and 4 and a
    // total of 5. A position at or past the end gives no items but still the total.
    FinishedSlice slice{.total = _finished.size()};
    if (position < _finished.size()) {
        slice.items.assign(_finished.begin() + static_cast<std::ptrdiff_t>(position), _finished.end());
    }
    return slice;
}

int QueueManager::running_count() const {
    std::lock_guard guard(_lock);
    return static_cast<int>(_running.size());
}

// Ids that are not pending are ignored. A running item is just signalled here: it keeps its place
// and its slot until its thread ends, so its target stays reserved meanwhile.
void QueueManager::cancel(const std::set<std::int64_t>& ids) {
    std::lock_guard guard(_lock);
    std::vector<ItemPtr> keep;
    for (const ItemPtr& item : _items) {
        if (!ids.contains(item->id)) {
            keep.push_back(item);
        } else if (const auto running = _running.find(item->id); running != _running.end()) {
            running->second.cancel->set();
            keep.push_back(item);  // its thread moves it to the finished list
        }
        // A queued item leaves without a final state or event.
    }
    _items.swap(keep);
}

void QueueManager::cancel_all() {
    std::lock_guard guard(_lock);
    processing = false;
    std::set<std::int64_t> ids;
    for (const ItemPtr& item : _items) ids.insert(item->id);
    // Takes the lock a second time on this thread, which works because the mutex is recursive.
    cancel(ids);
}

void QueueManager::start_processing() {
    std::lock_guard guard(_lock);
    processing = true;
    wake_scheduler();
}

void QueueManager::stop_processing() {
    std::lock_guard guard(_lock);
    processing = false;
}

bool QueueManager::retry(const ItemPtr& item) {
    std::lock_guard guard(_lock);
    // finish_item() sets the final state before it takes the lock, so an item can look finished
    // while still listed here. Checking the list rather than the state keeps it from being queued
    // twice.
    if (std::find(_items.begin(), _items.end(), item) != _items.end()) return false;  // still pending
    item->update([](ItemSnapshot& s) {
        s.state = TransferState::queued;
        s.error.clear();
        s.done = 0;
        s.speed = 0.0;
        s.segments = std::make_shared<const JobSnapshot>();
    });
    const bool was_finished = std::erase(_finished, item) > 0;
    _items.push_back(item);
    processing = true;
    wake_scheduler();
    return was_finished;
}

void QueueManager::shutdown() {
    // Set before the wake-up, so that the scheduler sees it as soon as its wait ends and leaves
    // the loop without starting anything.
    _stop = true;
    wake_scheduler();
    cancel_all();
}

std::vector<QueueEvent> QueueManager::take_events() {
    std::lock_guard guard(_lock);
    std::vector<QueueEvent> taken(_events.begin(), _events.end());
    _events.clear();
    return taken;
}

void QueueManager::scheduler_loop(std::stop_token stop) {
    name_thread("queue-scheduler");
    while (!_stop && !stop.stop_requested()) {
        {
            std::unique_lock lock(_wake_lock);
            _wake.wait_for(lock, SCHEDULER_TICK, [this] { return _wake_pending || _stop; });
            // Cleared before the work, not after it: a wake-up that arrives during the pass below
            // sets it again and the next wait returns at once. The inner scope also releases
            // _wake_lock before _lock is taken; callers take the two in the opposite order.
            _wake_pending = false;
        }
        if (_stop) break;
        join_ended_threads();
        schedule_once();
    }
}

void QueueManager::schedule_once() {
    std::lock_guard guard(_lock);
    if (!processing) return;
    // Read again at each pass, so a changed setting applies without a restart. A value of zero or
    // less still lets one transfer run.
    const int limit = std::max(1, engine.settings()->max_concurrent_transfers);
    std::vector<ItemPtr> waiting;
    for (const ItemPtr& item : _items) {
        if (item->state() == TransferState::queued) waiting.push_back(item);
    }
    if (waiting.empty() && _running.empty()) {
        // Switching off here makes the event go out once per emptied queue instead of at every
        // tick.
        processing = false;
        _events.push_back({QueueEventKind::queue_empty, nullptr});
        return;
    }
    std::set<std::string> busy;
    for (const auto& [id, running] : _running) busy.insert(running.target);
    for (const ItemPtr& item : waiting) {
        // Tested with >= because a lowered limit can leave more transfers running than it now
        // allows; they go on, and nothing new starts.
        if (static_cast<int>(_running.size()) >= limit) break;
        std::string target = target_key(item->request());
        // Two items writing one file would interleave their bytes: this one waits for the other.
        if (busy.contains(target)) {
            // insert() reports true the first time, so the message is logged once per wait
            // although this test runs at every pass.
            if (_waiting_for_target.insert(item->id).second) {
                log("status", "Transfert de " + item->name()
                                  + " en attente : un autre transfert écrit déjà dans le même fichier");
            }
            // Later items may still start. With limit 3, A and B writing one file and C another, A
            // and C start now and B after A has ended.
            continue;
        }
        busy.insert(target);
        start_item(item, std::move(target));
    }
}

// Called with _lock held. The new thread cannot get through finish_item() before the lock is
// released, so its handle is already stored in the map by then.
void QueueManager::start_item(const ItemPtr& item, std::string target) {
    _waiting_for_target.erase(item->id);
    item->update([](ItemSnapshot& s) {
        s.state = TransferState::running;
        s.started = wall_now();
    });
    auto cancel = std::make_shared<CancellationEvent>();
    Running& running = _running[item->id];
    running.cancel = cancel;
    running.target = std::move(target);
    // The thread holds its own references to the item and the cancellation event, so both outlive
    // the map entry that finish_item() erases.
    running.thread = std::jthread([this, item, cancel] {
        name_thread("xfer-" + std::to_string(item->id));
        run_item(item, *cancel);
    });
}

// Body of an item thread. An exception is turned into a state and a message, and the path then
// leads to finish_item(), which frees the slot.
void QueueManager::run_item(const ItemPtr& item, const CancellationEvent& cancel) {
    const TransferRequest request = item->request();
    log("status", fmt::format("Début du transfert {} {}", request.is_download() ? "<<" : ">>", item->name()));
    ItemSink sink(*item);
    LogFn item_log = [this, &item](std::string_view kind, std::string_view message) {
        log(kind, "[" + item->name() + "] " + std::string(message));
    };
    TransferState state = TransferState::failed;
    std::string error;
    try {
        const TransferOutcome outcome = execute_item(engine, request, cancel, item_log, sink);
        state = outcome.state;
        // Stored before the snapshot is taken, since the log line below computes the speed from
        // it.
        item->update([&](ItemSnapshot& s) { s.elapsed = outcome.elapsed; });
        const auto now = item->snapshot();
        if (state == TransferState::skipped) {
            log("status", "Fichier ignoré (déjà présent) : " + now->name());
        } else {
            // Average over the whole size: 10485760 bytes in 2.0 s give 5.00. A zero duration
            // gives 0 instead of a division by zero.
            const double mib_s = now->elapsed > 0 ? static_cast<double>(now->size) / now->elapsed / 1048576.0 : 0.0;
            log("status", fmt::format("Transfert réussi : {} - {} octets en {:.1f} s ({:.2f} Mo/s) [{}]", now->name(),
                                      group_digits(now->size), now->elapsed, mib_s, now->mode));
        }
    } catch (const std::exception& failure) {
        // Closing the window shuts the engine down: its transfers end as cancelled, resumable.
        if (cancel.is_set() || engine.is_shut_down()) {
            state = TransferState::cancelled;
            error = "Annulé par l'utilisateur (reprise possible)";
            log("status", "Transfert annulé : " + item->name());
        } else {
            // The item's site may be a quick connection the store does not know.
            std::vector<std::string> secrets = engine.secrets();
            for (std::string& secret : item->site.secrets()) secrets.push_back(std::move(secret));
            // Masked once, before the text goes both to the log and to the item's snapshot.
            error = redact_secrets(failure.what(), secrets);
            log("error", "Échec du transfert de " + item->name() + " : " + error);
        }
    } catch (...) {
        const bool cancelled = cancel.is_set() || engine.is_shut_down();
        state = cancelled ? TransferState::cancelled : TransferState::failed;
        error = cancelled ? "Annulé par l'utilisateur (reprise possible)" : "Erreur inconnue";
    }
    finish_item(item, state, std::move(error));
}

void QueueManager::finish_item(const ItemPtr& item, TransferState state, std::string error) {
    item->update([&](ItemSnapshot& s) {
        s.state = state;
        if (!error.empty()) s.error = std::move(error);
        s.finished = wall_now();
        s.speed = 0.0;
        s.connections = 0;
    });
    std::lock_guard guard(_lock);
    const auto running = _running.find(item->id);
    if (running != _running.end()) {
        // This runs on the very thread being filed away. Destroying its jthread here would make it
        // join itself, so the handle moves to _ended for another thread to join, and the erase
        // destroys an empty one.
        _ended.push_back(std::move(running->second.thread));
        _running.erase(running);
    }
    std::erase(_items, item);
    _finished.push_back(item);
    _events.push_back({event_kind(state), item});
    wake_scheduler();
}

void QueueManager::wake_scheduler() {
    {
        std::lock_guard guard(_wake_lock);
        // Changed under the mutex so that the scheduler cannot miss it between testing the flag
        // and going to sleep.
        _wake_pending = true;
    }
    _wake.notify_one();
}

void QueueManager::join_ended_threads() {
    std::vector<std::jthread> ended;
    {
        std::lock_guard guard(_lock);
        // Taken out under the lock but joined after its release, so other callers of the queue do
        // not wait for a thread to end.
        ended.swap(_ended);
    }
    for (auto& thread : ended) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
}

}  // namespace zuvex
