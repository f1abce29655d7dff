/*
 * Counts running helpers under a lock so that a step can wait for them with a deadline, and joins
 * them all on destruction.
 */
#include "diagnostics/helper_threads.h"

namespace zuvex {

HelperThreads::~HelperThreads() {
    // Before the join, or it would last as long as the slowest helper's work.
    _stop.set();
    _threads.clear();  // joins
}

void HelperThreads::start(std::function<void(const CancellationEvent& stop)> work) {
    {
        std::lock_guard guard(_lock);
        // Raised before the thread starts, so wait_all() cannot see zero too early.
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
    const bool ended = _run_cancel.token().wait_until(_lock, _ended, until, [this] { return _running == 0; });
    // Tested even when every helper has ended: cancellation wins over a complete result. A mere
    // timeout stops nobody; the destructor does that.
    if (_run_cancel.is_set()) {
        _stop.set();
        check_cancel(_run_cancel);
    }
    return ended;
}

}  // namespace zuvex
