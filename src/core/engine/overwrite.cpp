/*
 * Passes one decision from the answering thread to the waiting transfer thread; both sides settle
 * under one mutex, so whichever comes first, answer or withdrawal, stands.
 */
#include "engine/overwrite.h"

#include "security/errors.h"

namespace zuvex {

void OverwriteQuestion::answer(std::optional<OverwriteDecision> decision) {
    {
        std::lock_guard guard(_mutex);
        if (_answered || _withdrawn) return;
        _decision = std::move(decision);
        _answered = true;
    }
    _wake.notify_all();
}

bool OverwriteQuestion::withdrawn() const {
    std::lock_guard guard(_mutex);
    return _withdrawn;
}

std::optional<OverwriteDecision> OverwriteQuestion::wait(const CancelToken& cancel) {
    // The user may take all the time in the world; only a cancellation ends the wait early.
    for (;;) {
        const auto a_year = CancelToken::Clock::now() + std::chrono::hours(24 * 365);
        if (cancel.wait_until(_mutex, _wake, a_year, [this] { return _answered; })) break;
        if (!cancel.cancelled()) continue;
        // An answer can arrive between the end of the wait and this lock. It then counts despite
        // the cancellation; otherwise the withdrawal is recorded before any later answer() can
        // take the lock.
        std::lock_guard guard(_mutex);
        if (_answered) break;
        _withdrawn = true;
        throw TransferCancelled();
    }
    std::lock_guard guard(_mutex);
    return _decision;
}

}  // namespace zuvex
