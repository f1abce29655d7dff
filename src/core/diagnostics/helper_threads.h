#pragma once
// The short-lived threads of one diagnostic step (the attempts of the connection-limit probe, the
// workers of a benchmark). The step waits for them with a limit; whatever still runs when the
// step ends, normally or by cancellation, is told to stop and joined before the step returns.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "diagnostics/probe_wait.h"
#include "util/cancellation.h"

namespace zuvex {

class HelperThreads {
public:
    // `run_cancel` is the run's flag: while the step waits, setting it stops the helpers.
    explicit HelperThreads(const CancellationEvent& run_cancel) : _run_cancel(run_cancel) {}
    ~HelperThreads();
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

    // Starts one helper. `work` gets the helpers' stop flag: set when the run is cancelled or the
    // step gives up waiting; every wait of the helper should end on it.
    void start(std::function<void(const CancellationEvent& stop)> work);
    // True once every helper has ended; false when `until` passed first. TransferCancelled (the
    // helpers told to stop) as soon as the run is cancelled.
    bool wait_all(ProbeClock::time_point until);

private:
    const CancellationEvent& _run_cancel;
    CancellationEvent _stop;
    std::mutex _lock;
    std::condition_variable_any _ended;
    int _running = 0;
    std::vector<std::jthread> _threads;  // last: joined before the members above go
};

}  // namespace zuvex
