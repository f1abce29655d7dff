#include "diagnostics/helper_threads.h"

#include <algorithm>

namespace zuvex {

namespace {

// How often a wait for the helpers looks at the run's cancel flag.
constexpr std::chrono::milliseconds CANCEL_CHECK{50};

}  // namespace

HelperThreads::~HelperThreads() {
    _stop.set();
    _threads.clear();  // joins
}

void HelperThreads::start(std::function<void(const CancellationEvent& stop)> work) {
    {
        std::lock_guard guard(_lock);
        ++_running;
    }
    try {
        _threads.emplace_back([this, work = std::move(work)] {
            try {
                work(_stop);
            } catch (...) {
                // A helper's failure is its own: the step counts what the others achieved.
            }
            {
                std::lock_guard guard(_lock);
                --_running;
            }
            _ended.notify_all();
        });
    } catch (...) {
        std::lock_guard guard(_lock);
        --_running;
        throw;
    }
}

bool HelperThreads::wait_all(ProbeClock::time_point until) {
    std::unique_lock guard(_lock);
    for (;;) {
        if (_run_cancel.is_set()) {
            _stop.set();
            check_cancel(_run_cancel);
        }
        if (_running == 0) return true;
        const auto now = ProbeClock::now();
        if (now >= until) return false;
        _ended.wait_for(guard, std::min<ProbeClock::duration>(until - now, CANCEL_CHECK));
    }
}

}  // namespace zuvex
