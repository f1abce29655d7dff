#include "util/cancellation.h"

#include <chrono>

namespace zuvex {

void CancellationEvent::set() {
    {
        // Setting under the mutex closes the gap between a waiter's test and its sleep.
        std::lock_guard guard(_mutex);
        _flag.store(true, std::memory_order_release);
    }
    _wake.notify_all();
}

void CancellationEvent::clear() {
    std::lock_guard guard(_mutex);
    _flag.store(false, std::memory_order_release);
}

bool CancellationEvent::wait_for(double seconds) const {
    if (is_set()) return true;
    if (!(seconds > 0)) return false;
    std::unique_lock guard(_mutex);
    _wake.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return is_set(); });
    return is_set();
}

}  // namespace zuvex
