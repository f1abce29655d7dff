/*
 * Runs each job on a thread of its own and keeps that thread in a slot until it is joined. start()
 * first clears out ended slots, so they do not pile up, and the destructor cancels and joins the
 * rest. Slots are taken off the list under the lock but joined outside it.
 */
#include "transfers/build_threads.h"

namespace zuvex {

BuildThreads::~BuildThreads() {
    cancel_all();
    std::list<std::unique_ptr<Slot>> slots;
    {
        std::lock_guard guard(_lock);
        slots.swap(_slots);
    }
    slots.clear();  // joins
}

void BuildThreads::start(Job job) {
    join_ended();
    auto slot = std::make_unique<Slot>();
    // Stays valid for the thread: moving the unique_ptr into the list does not move the Slot
    // itself.
    Slot* raw = slot.get();
    std::lock_guard guard(_lock);
    raw->thread = std::jthread([raw, job = std::move(job), token = _cancel.token()] {
        try {
            job(token);
        } catch (...) {
            // A job reports its own failures; nothing may escape a thread.
        }
        raw->ended.store(true);
    });
    _slots.push_back(std::move(slot));
}

std::size_t BuildThreads::running() const {
    std::lock_guard guard(_lock);
    std::size_t count = 0;
    // A job that has ended but is not joined yet no longer counts.
    for (const auto& slot : _slots) count += slot->ended.load() ? 0 : 1;
    return count;
}

void BuildThreads::join_ended() {
    std::list<std::unique_ptr<Slot>> ended;
    {
        std::lock_guard guard(_lock);
        for (auto it = _slots.begin(); it != _slots.end();) {
            if ((*it)->ended.load()) {
                ended.push_back(std::move(*it));
                it = _slots.erase(it);
            } else {
                ++it;
            }
        }
    }
    ended.clear();  // their jobs returned: joining is immediate
}

}  // namespace zuvex
