#include "localfs/local_worker.h"

namespace zuvex {

LocalWorker::LocalWorker() : _thread([this](std::stop_token stop) { _loop(std::move(stop)); }) {}

LocalWorker::~LocalWorker() {
    cancel();
    _thread.request_stop();
    _wake.notify_all();
}

void LocalWorker::run(Job job) {
    {
        std::lock_guard guard(_lock);
        _queue.push_back(Queued{std::move(job), _batch});
    }
    _wake.notify_all();
}

void LocalWorker::cancel() {
    std::lock_guard guard(_lock);
    _batch->set();
    _batch = std::make_shared<CancellationEvent>();
}

void LocalWorker::_loop(std::stop_token stop) {
    for (;;) {
        Queued next;
        {
            std::unique_lock guard(_lock);
            // Jobs still waiting when the window goes were cancelled by the destructor: dropped.
            if (!_wake.wait(guard, stop, [this] { return !_queue.empty(); }) || stop.stop_requested()) return;
            next = std::move(_queue.front());
            _queue.pop_front();
        }
        _bytes_done.store(0);
        try {
            next.job(next.batch->token(), _bytes_done);
        } catch (...) {
            // A job reports its own failures; nothing may escape the thread.
        }
        _bytes_done.store(0);
    }
}

}  // namespace zuvex
