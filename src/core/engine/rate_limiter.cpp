/*
 * Turns byte counts into waiting time: reserve() refills the bucket from the clock, takes the
 * bytes and prices any shortfall at the current rate, and consume() sleeps for it.
 */
#include "engine/rate_limiter.h"

#include <algorithm>
#include <thread>

#include "util/cancellation.h"

namespace zuvex {

RateLimiter::RateLimiter(NowFn now) : _now(std::move(now)), _last(_now()) {}

void RateLimiter::set_rate_kbs(std::int64_t kbs) {
    std::lock_guard guard(_mutex);
    const double rate = static_cast<double>(std::max<std::int64_t>(0, kbs)) * 1024.0;
    _rate.store(rate, std::memory_order_relaxed);
    // A lower limit must not inherit an allowance saved up under the old one.
    _tokens = std::min(_tokens, rate);
}

double RateLimiter::reserve(std::int64_t n) {
    if (_rate.load(std::memory_order_relaxed) <= 0) return 0.0;
    std::lock_guard guard(_mutex);
    // Read again under the lock: the limit may have been lifted since the first check, and a zero
    // rate must not reach the division.
    const double rate = _rate.load(std::memory_order_relaxed);
    if (rate <= 0) return 0.0;
    const Clock::time_point now = _now();
    const double elapsed = std::chrono::duration<double>(now - _last).count();
    _tokens = std::min(rate, _tokens + elapsed * rate);  // capacity: one second's worth
    _last = now;
    // May go negative: at 1024 bytes per second, taking 512 from an empty bucket leaves -512, a
    // wait of 0.5 s.
    _tokens -= static_cast<double>(n);
    return _tokens < 0 ? -_tokens / rate : 0.0;
}

void RateLimiter::consume(std::int64_t n, const CancellationEvent* cancel) {
    // The cap shortens only this sleep; the rest of the debt stays in _tokens.
    const double wait = std::min(reserve(n), MAX_WAIT);
    if (wait <= 0) return;
    if (cancel != nullptr) {
        cancel->wait_for(wait);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
}

}  // namespace zuvex
