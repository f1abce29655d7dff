#pragma once
// The transfer queue: pending items (queued and running, in the order they were added), finished
// items (in the order they ended), and a scheduler thread that starts up to
// `max_concurrent_transfers` items, each on a thread of its own running execute_item. Two items
// that write the same target never run at once: the later one waits until the first has ended.
//
// The queue's lock is re-entrant and guards items, finished, events, the running map and the
// processing switch. What the window shows of an item is read without it (QueueItem::snapshot).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "queue/queue_item.h"
#include "util/cancellation.h"
#include "util/log.h"

namespace zuvex {

class ZuvexEngine;

enum class QueueEventKind { done, skipped, failed, cancelled, queue_empty };

struct QueueEvent {
    QueueEventKind kind = QueueEventKind::queue_empty;
    ItemPtr item;  // null for queue_empty
};

// The finished items from one position of the finished list on, and the list's length, read at
// one moment: a reader that remembers `total` sees each later finished item exactly once.
struct FinishedSlice {
    std::vector<ItemPtr> items;
    std::size_t total = 0;
};

class QueueManager {
public:
    // Starts the scheduler thread at once.
    QueueManager(ZuvexEngine& engine, LogFn log);
    // Shuts down and waits for the scheduler and the item threads (running items are cancelled
    // and keep their resume states).
    ~QueueManager();
    QueueManager(const QueueManager&) = delete;
    QueueManager& operator=(const QueueManager&) = delete;

    void add(const std::vector<ItemPtr>& new_items, bool start = true);
    std::vector<ItemPtr> pending() const;
    std::vector<ItemPtr> finished_items() const;
    FinishedSlice finished_from(std::size_t position) const;
    int running_count() const;
    void cancel(const std::set<std::int64_t>& ids);
    void cancel_all();
    void start_processing();
    void stop_processing();
    // Queues a finished item again (same id, progress reset) and switches processing on. True
    // when the item left the finished list; an item still pending is left as it is.
    bool retry(const ItemPtr& item);
    // Stops the scheduler and cancels every item. Never blocks (the window calls it on the GUI
    // thread): running items end on their own threads within moments, their resume states kept.
    void shutdown();
    // Takes the events posted since the last call, oldest first (GUI thread, every tick).
    std::vector<QueueEvent> take_events();

    // The scheduler may start items. The main window and the queue view switch it on.
    std::atomic<bool> processing{false};

    ZuvexEngine& engine;
    LogFn log;

private:
    struct Running {
        std::jthread thread;
        std::shared_ptr<CancellationEvent> cancel;  // set to cancel this run of the item
        std::string target;                         // what it writes (target_key)
    };

    void scheduler_loop(std::stop_token stop);
    void schedule_once();
    void start_item(const ItemPtr& item, std::string target);
    void run_item(const ItemPtr& item, const CancellationEvent& cancel);
    void finish_item(const ItemPtr& item, TransferState state, std::string error);
    void join_ended_threads();
    void wake_scheduler();

    mutable std::recursive_mutex _lock;
    std::vector<ItemPtr> _items;
    std::vector<ItemPtr> _finished;
    std::deque<QueueEvent> _events;
    std::map<std::int64_t, Running> _running;
    std::set<std::int64_t> _waiting_for_target;  // items told they wait for another's target
    std::vector<std::jthread> _ended;  // item threads that have finished their work
    std::atomic<bool> _stop{false};
    // An item ended, items arrived or the queue shuts down: the scheduler acts now instead of at
    // its next tick (a folder of small files would otherwise wait up to a tick per file and slot).
    std::mutex _wake_lock;
    std::condition_variable _wake;
    bool _wake_pending = false;
    std::jthread _scheduler;
};

// "1234567" -> "1 234 567"
std::string group_digits(std::int64_t value);

}  // namespace zuvex
