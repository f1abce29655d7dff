#pragma once
// One thread for the local pane's file management (copies, moves, renames, new folders, the
// recycle bin): the window hands it jobs and stays responsive however long they last. Jobs run
// one after the other in the order given; each reports its own outcome.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "util/cancellation.h"

namespace zuvex {

class LocalWorker {
public:
    // `cancel` is the token of the job's batch; `bytes_done` is the job's byte counter, readable
    // from any thread through bytes_done() while it runs.
    using Job = std::function<void(const CancelToken& cancel, std::atomic<std::int64_t>& bytes_done)>;

    LocalWorker();
    // Cancels the running and waiting jobs and waits for the running one to return.
    ~LocalWorker();
    LocalWorker(const LocalWorker&) = delete;
    LocalWorker& operator=(const LocalWorker&) = delete;

    // Queues `job`. Never blocks for long.
    void run(Job job);
    // Cancels the running job and every job waiting; jobs queued afterwards run normally. The
    // cancelled jobs still run (and return at once) so that each reports its outcome.
    void cancel();
    // Bytes the running job copied so far (0 between jobs).
    std::int64_t bytes_done() const { return _bytes_done.load(); }

private:
    struct Queued {
        Job job;
        std::shared_ptr<CancellationEvent> batch;
    };
    void _loop(std::stop_token stop);

    std::mutex _lock;  // _queue, _batch
    std::condition_variable_any _wake;
    std::deque<Queued> _queue;
    std::shared_ptr<CancellationEvent> _batch = std::make_shared<CancellationEvent>();
    std::atomic<std::int64_t> _bytes_done{0};
    std::jthread _thread;  // last: stopped and joined before the members it uses go
};

}  // namespace zuvex
