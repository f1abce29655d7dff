#pragma once
// A settable event with timed waits. Every sleep of the transfer engine waits on one of these, so
// setting it wakes every back-off, retry pause and supervision tick at once.
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace zuvex {

class CancellationEvent {
public:
    void set();
    // Only for an event no thread is waiting on any more (a finished item being retried).
    void clear();
    bool is_set() const noexcept { return _flag.load(std::memory_order_acquire); }
    // Sleeps up to `seconds` (nothing for 0 or less); true when the event is set.
    bool wait_for(double seconds) const;

private:
    std::atomic<bool> _flag{false};
    mutable std::mutex _mutex;
    mutable std::condition_variable _wake;
};

}  // namespace zuvex
