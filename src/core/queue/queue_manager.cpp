#include "queue/queue_manager.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "engine/execute_item.h"
#include "engine/zuvex_engine.h"
#include "security/redact.h"

namespace zuvex {

namespace {

constexpr double SCHEDULER_TICK = 0.2;

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace

std::string group_digits(std::int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), " ");
    return value < 0 ? "-" + digits : digits;
}

QueueManager::QueueManager(ZuvexEngine& engine_, LogFn log_) : engine(engine_), log(std::move(log_)) {
    if (!log) log = [](std::string_view, std::string_view) {};
    _scheduler = std::jthread([this](std::stop_token stop) { scheduler_loop(stop); });
}

QueueManager::~QueueManager() {
    shutdown();
    _scheduler.request_stop();
    if (_scheduler.joinable()) _scheduler.join();
    std::map<std::int64_t, std::jthread> running;
    {
        std::lock_guard guard(_lock);
        running.swap(_running);
    }
    // The cancelled items end at their next block; their threads still need the lock to finish.
    for (auto& [id, thread] : running) {
        if (thread.joinable()) thread.join();
    }
    join_ended_threads();
}

void QueueManager::add(const std::vector<ItemPtr>& new_items, bool start) {
    std::lock_guard guard(_lock);
    _items.insert(_items.end(), new_items.begin(), new_items.end());
    if (start) processing = true;
}

std::vector<ItemPtr> QueueManager::pending() const {
    std::lock_guard guard(_lock);
    return _items;
}

std::vector<ItemPtr> QueueManager::finished_items() const {
    std::lock_guard guard(_lock);
    return _finished;
}

int QueueManager::running_count() const {
    std::lock_guard guard(_lock);
    return static_cast<int>(_running.size());
}

void QueueManager::cancel(const std::set<std::int64_t>& ids) {
    std::lock_guard guard(_lock);
    std::vector<ItemPtr> keep;
    for (const ItemPtr& item : _items) {
        if (!ids.contains(item->id)) {
            keep.push_back(item);
        } else if (_running.contains(item->id)) {
            item->cancel_event->set();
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
    cancel(ids);
}

void QueueManager::stop_processing() {
    std::lock_guard guard(_lock);
    processing = false;
}

void QueueManager::retry(const ItemPtr& item) {
    std::lock_guard guard(_lock);
    if (std::find(_items.begin(), _items.end(), item) != _items.end()) return;  // still pending
    item->status = ItemStatus::queued;
    item->set_error("");
    item->cancel_event = std::make_shared<CancellationEvent>();
    item->done = 0;
    item->speed = 0.0;
    item->set_segments(std::make_shared<const JobSnapshot>());
    std::erase(_finished, item);
    _items.push_back(item);
    processing = true;
}

void QueueManager::shutdown() {
    _stop = true;
    _wake_scheduler.set();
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
        _wake_scheduler.wait_for(SCHEDULER_TICK);
        if (_stop) break;
        join_ended_threads();
        schedule_once();
    }
}

void QueueManager::schedule_once() {
    std::lock_guard guard(_lock);
    if (!processing) return;
    const int limit = std::max(1, engine.settings()->max_concurrent_transfers);
    std::vector<ItemPtr> waiting;
    for (const ItemPtr& item : _items) {
        if (item->status == ItemStatus::queued) waiting.push_back(item);
    }
    if (waiting.empty() && _running.empty()) {
        processing = false;
        _events.push_back({"queue_empty", nullptr});
        return;
    }
    for (const ItemPtr& item : waiting) {
        if (static_cast<int>(_running.size()) >= limit) break;
        item->status = ItemStatus::running;
        item->started = wall_now();
        std::shared_ptr<CancellationEvent> cancel = item->cancel_event;
        _running.emplace(item->id, std::jthread([this, item, cancel] {
                             name_thread("xfer-" + std::to_string(item->id));
                             run_item(item, cancel);
                         }));
    }
}

void QueueManager::run_item(const ItemPtr& item, const std::shared_ptr<CancellationEvent>& cancel) {
    log("status", fmt::format("Début du transfert {} {}", item->is_download() ? "<<" : ">>", item->name()));
    QueueItem& it = *item;
    ProgressFn progress = [&it](std::int64_t done, std::optional<std::int64_t> size, double speed, int connections,
                                std::shared_ptr<const JobSnapshot> snapshot) {
        it.done = done;
        if (size) it.size = *size;
        it.speed = speed;
        it.connections = connections;
        it.set_segments(std::move(snapshot));
    };
    LogFn item_log = [this, &it](std::string_view kind, std::string_view message) {
        log(kind, "[" + it.name() + "] " + std::string(message));
    };
    ItemStatus status = ItemStatus::failed;
    try {
        status = execute_item(engine, it, *cancel, item_log, progress);
        if (status == ItemStatus::skipped) {
            log("status", "Fichier ignoré (déjà présent) : " + it.name());
        } else {
            const double elapsed = it.elapsed;
            const std::int64_t size = it.size;
            const double mib_s = elapsed > 0 ? static_cast<double>(size) / elapsed / 1048576.0 : 0.0;
            log("status", fmt::format("Transfert réussi : {} - {} octets en {:.1f} s ({:.2f} Mo/s) [{}]", it.name(),
                                      group_digits(size), elapsed, mib_s, it.mode()));
        }
    } catch (const std::exception& error) {
        // Closing the window shuts the engine down: its transfers end as cancelled, resumable.
        if (cancel->is_set() || engine.is_shut_down()) {
            status = ItemStatus::cancelled;
            it.set_error("Annulé par l'utilisateur (reprise possible)");
            log("status", "Transfert annulé : " + it.name());
        } else {
            status = ItemStatus::failed;
            it.set_error(redact_secrets(error.what(), it.site.secrets()));
            log("error", "Échec du transfert de " + it.name() + " : " + it.error());
        }
    } catch (...) {
        const bool cancelled = cancel->is_set() || engine.is_shut_down();
        status = cancelled ? ItemStatus::cancelled : ItemStatus::failed;
        it.set_error(cancelled ? "Annulé par l'utilisateur (reprise possible)" : "Erreur inconnue");
    }
    it.status = status;
    finish_item(item);
}

void QueueManager::finish_item(const ItemPtr& item) {
    item->finished = wall_now();
    item->speed = 0.0;
    item->connections = 0;
    std::lock_guard guard(_lock);
    const auto running = _running.find(item->id);
    if (running != _running.end()) {
        _ended.push_back(std::move(running->second));
        _running.erase(running);
    }
    std::erase(_items, item);
    _finished.push_back(item);
    _events.push_back({std::string(status_name(item->status)), item});
}

void QueueManager::join_ended_threads() {
    std::vector<std::jthread> ended;
    {
        std::lock_guard guard(_lock);
        ended.swap(_ended);
    }
    for (auto& thread : ended) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
}

}  // namespace zuvex
