#pragma once
// Global bandwidth limit: a token bucket shared by every connection of one direction.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zuvex {

class CancellationEvent;

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using NowFn = std::function<Clock::time_point()>;

    // `now` is replaceable so the bucket's arithmetic can be checked without sleeping.
    explicit RateLimiter(NowFn now = Clock::now);

    // KiB/s; 0 or less means unlimited.
    void set_rate_kbs(std::int64_t kbs);
    double rate() const noexcept { return _rate.load(std::memory_order_relaxed); }

    // Accounts for `n` bytes and returns how long the caller owes (seconds, 0 when nothing).
    // A negative balance is a debt the next callers pay off too.
    double reserve(std::int64_t n);

    // reserve() then sleeps for the debt, at most MAX_WAIT seconds per call; `cancel` cuts the
    // sleep short.
    void consume(std::int64_t n, const CancellationEvent* cancel = nullptr);

    static constexpr double MAX_WAIT = 2.0;

private:
    NowFn _now;
    std::atomic<double> _rate{0.0};  // read without the lock on the unlimited fast path
    std::mutex _mutex;
    double _tokens = 0.0;
    Clock::time_point _last;
};

}  // namespace zuvex
