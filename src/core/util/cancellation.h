#pragma once
// Cancellation. A CancellationEvent is set by whoever stops a piece of work (the queue cancelling
// an item, the engine shutting down); a CancelToken is what the work honours: it follows one or
// more events (a transfer's own and the engine's shutdown), is cheap to copy, and stays valid
// after the events themselves are gone. Every sleep of the engine and every socket wait of the
// network layer ends as soon as its token is cancelled.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace zuvex {

class CancelToken {
public:
    using Clock = std::chrono::steady_clock;

    // Never cancelled.
    CancelToken() = default;
    explicit CancelToken(std::stop_token source);

    // Cancelled as soon as this token or `other` is.
    [[nodiscard]] CancelToken with(const CancelToken& other) const;
    bool cancelled() const noexcept;
    // True when nothing can ever cancel it.
    bool never() const noexcept { return _sources.empty(); }
    const std::vector<std::stop_token>& sources() const noexcept { return _sources; }

    // Sleeps up to `seconds` (nothing for 0 or less); true when cancelled, at once when it is.
    bool wait_for(double seconds) const;
    // Waits on `wake` until `ready()` returns true (true), the token is cancelled or `deadline`
    // passes (false). `ready` is called with `mutex` held, and never again once it returned true;
    // whoever makes it true notifies `wake` after changing its state under `mutex`.
    template <class Ready>
    bool wait_until(std::mutex& mutex, std::condition_variable_any& wake, Clock::time_point deadline,
                    Ready ready) const;

private:
    std::vector<std::stop_token> _sources;
};

// Runs `on_cancel` when the token is cancelled (at once, on this thread, when it already is),
// for as long as it lives; the destructor waits for a run in progress on another thread. With
// several sources it may run once per source: `on_cancel` must be harmless to repeat and must
// not block.
class CancelCallback {
public:
    CancelCallback(const CancelToken& token, std::function<void()> on_cancel);
    CancelCallback(const CancelCallback&) = delete;
    CancelCallback& operator=(const CancelCallback&) = delete;

private:
    struct Call {
        const std::function<void()>* on_cancel;
        void operator()() const { (*on_cancel)(); }
    };
    std::function<void()> _on_cancel;
    std::vector<std::unique_ptr<std::stop_callback<Call>>> _registrations;  // after _on_cancel: gone first
};

class CancellationEvent {
public:
    CancellationEvent() = default;
    CancellationEvent(const CancellationEvent&) = delete;
    CancellationEvent& operator=(const CancellationEvent&) = delete;

    // Wakes every waiter and runs the callbacks of the tokens that follow this event. Never blocks.
    void set() noexcept { _source.request_stop(); }
    bool is_set() const noexcept { return _source.stop_requested(); }
    // Sleeps up to `seconds` (nothing for 0 or less); true when the event is set.
    bool wait_for(double seconds) const { return token().wait_for(seconds); }
    CancelToken token() const { return CancelToken(_source.get_token()); }

private:
    std::stop_source _source;
};

// A lock whose wait ends on cancellation, for a turn that is held across a long wait (one
// file-exists question at a time, held while the user answers). Release it with unlock(), or
// hand it to std::lock_guard with std::adopt_lock.
class CancellableMutex {
public:
    // True once held; false when `cancel` fired first.
    [[nodiscard]] bool lock(const CancelToken& cancel);
    void unlock();

private:
    std::mutex _mutex;
    std::condition_variable_any _free;
    bool _held = false;
};

template <class Ready>
bool CancelToken::wait_until(std::mutex& mutex, std::condition_variable_any& wake, Clock::time_point deadline,
                             Ready ready) const {
    // Locking before notifying closes the gap between a waiter's test and its sleep.
    const CancelCallback interrupt(*this, [&mutex, &wake] {
        { std::lock_guard guard(mutex); }
        wake.notify_all();
    });
    std::unique_lock lock(mutex);
    for (;;) {
        if (ready()) return true;
        if (cancelled()) return false;
        if (wake.wait_until(lock, deadline) == std::cv_status::timeout) return ready();
    }
}

}  // namespace zuvex
