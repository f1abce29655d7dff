/*
 * Joins stop tokens into one cancellation signal and builds the waits on it. Both the sleep and
 * the mutex go through CancelToken::wait_until, whose CancelCallback wakes them.
 */
#include "util/cancellation.h"

#include <algorithm>

namespace zuvex {

CancelToken::CancelToken(std::stop_token source) {
    // Sources that can never stop are dropped, which lets never() be a plain test for emptiness.
    if (source.stop_possible()) _sources.push_back(std::move(source));
}

CancelToken CancelToken::with(const CancelToken& other) const {
    CancelToken both = *this;
    for (const std::stop_token& source : other._sources) {
        if (std::find(both._sources.begin(), both._sources.end(), source) == both._sources.end()) {
            both._sources.push_back(source);
        }
    }
    return both;
}

bool CancelToken::cancelled() const noexcept {
    return std::any_of(_sources.begin(), _sources.end(), [](const std::stop_token& s) { return s.stop_requested(); });
}

bool CancelToken::wait_for(double seconds) const {
    if (cancelled()) return true;
    // Written as a negation so that NaN also returns at once.
    if (!(seconds > 0)) return false;
    std::mutex mutex;
    std::condition_variable_any wake;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    wait_until(mutex, wake, deadline, [] { return false; });
    return cancelled();
}

CancelCallback::CancelCallback(const CancelToken& token, std::function<void()> on_cancel)
    : _on_cancel(std::move(on_cancel)) {
    for (const std::stop_token& source : token.sources()) {
        // An already stopped source runs the callback inside this constructor, so _on_cancel must
        // be set first.
        _registrations.push_back(std::make_unique<std::stop_callback<Call>>(source, Call{&_on_cancel}));
    }
}

bool CancellableMutex::lock(const CancelToken& cancel) {
    const auto take = [this] {
        if (_held) return false;
        _held = true;
        return true;
    };
    for (;;) {
        // The hour is no limit, only one round of the wait: a timeout without cancellation loops.
        // `take` tests and sets _held under _mutex.
        if (cancel.wait_until(_mutex, _free, CancelToken::Clock::now() + std::chrono::hours(1), take)) return true;
        if (cancel.cancelled()) return false;
    }
}

void CancellableMutex::unlock() {
    {
        std::lock_guard guard(_mutex);
        _held = false;
    }
    _free.notify_one();
}

}  // namespace zuvex
