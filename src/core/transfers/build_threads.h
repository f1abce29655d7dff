#pragma once
// The short-lived threads that expand chosen folders into transfers. Each runs one job to its
// end and then only waits to be joined; the owner cancels them all when the window closes (their
// sessions and walks end at once through the token) and joins them when it is destroyed.
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "util/cancellation.h"

namespace zuvex {

class BuildThreads {
public:
    using Job = std::function<void(const CancelToken& cancel)>;

    BuildThreads() = default;
    // Cancels the jobs still running and waits for them.
    ~BuildThreads();
    BuildThreads(const BuildThreads&) = delete;
    BuildThreads& operator=(const BuildThreads&) = delete;

    // Runs `job` on a new thread. Never blocks for long: threads of jobs already ended are joined.
    void start(Job job);
    // Tells every job to stop; later jobs start cancelled. Never blocks.
    void cancel_all() noexcept { _cancel.set(); }
    // Jobs not yet ended.
    std::size_t running() const;

private:
    struct Slot {
        std::atomic<bool> ended{false};
        std::jthread thread;
    };
    void join_ended();

    CancellationEvent _cancel;
    mutable std::mutex _lock;  // _slots
    std::list<std::unique_ptr<Slot>> _slots;
};

}  // namespace zuvex
