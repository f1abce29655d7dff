#pragma once
// The transfer queue: pending items (queued and running, in the order they were added), finished
// items (in the order they ended), and a scheduler thread that starts up to
// `max_concurrent_transfers` items, each on a thread of its own running execute_item.
//
// The queue's lock is re-entrant and guards items, finished, events, the running map and the
// processing switch. Progress fields of items are read without it (see QueueItem).
#include <atomic>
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

using ItemPtr = std::shared_ptr<QueueItem>;

struct QueueEvent {
    std::string kind;  // a final status name ("done", "skipped", "failed", "cancelled") or "queue_empty"
    ItemPtr item;      // null for queue_empty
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
    int running_count() const;
    void cancel(const std::set<std::int64_t>& ids);
    void cancel_all();
    void stop_processing();
    void retry(const ItemPtr& item);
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
    void scheduler_loop(std::stop_token stop);
    void schedule_once();
    void run_item(const ItemPtr& item, const std::shared_ptr<CancellationEvent>& cancel);
    void finish_item(const ItemPtr& item);
    void join_ended_threads();

    mutable std::recursive_mutex _lock;
    std::vector<ItemPtr> _items;
    std::vector<ItemPtr> _finished;
    std::deque<QueueEvent> _events;
    std::map<std::int64_t, std::jthread> _running;
    std::vector<std::jthread> _ended;  // item threads that have finished their work
    std::atomic<bool> _stop{false};
    CancellationEvent _wake_scheduler;  // set by shutdown so the 0.2 s sleep ends at once
    std::jthread _scheduler;
};

// "1234567" -> "1 234 567"
std::string group_digits(std::int64_t value);

}  // namespace zuvex
