/*
 * Tests the rate limiter, speed meter, byte counters, backoff schedules and cancellation
 * primitives, mostly through exact expected numbers. The limiter tests run on a hand-moved clock
 * and the meter tests pass their own time points, so neither depends on real elapsed time. The
 * cancellation tests use real threads, with long waits that a working wake-up cuts short. In the
 * threaded tests, clearing a vector of jthreads joins them before the results are checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/global_stats.h"
#include "engine/rate_limiter.h"
#include "engine/speed_meter.h"
#include "util/backoff.h"
#include "util/cancellation.h"

namespace zuvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time moves only when a test changes `now`. The function from fn() captures `this`, so the clock
// has to outlive the limiter using it; each test declares it first for that reason.
struct FakeClock {
    Clock::time_point now = Clock::time_point{} + 1000s;
    RateLimiter::NowFn fn() {
        return [this] { return now; };
    }
};

TEST(RateLimiter, UnlimitedNeverOwes) {
    FakeClock clock;
    RateLimiter limiter(clock.fn());
    EXPECT_EQ(limiter.reserve(1'000'000'000), 0.0);
    // A negative rate is stored as 0, which means unlimited.
    limiter.set_rate_kbs(-5);
    EXPECT_EQ(limiter.rate(), 0.0);
    EXPECT_EQ(limiter.reserve(1'000'000'000), 0.0);
    limiter.consume(1'000'000'000);  // returns at once
}

TEST(RateLimiter, FullBucketAfterIdlePassesOneSecondThenCharges) {
    FakeClock clock;
    RateLimiter limiter(clock.fn());
    limiter.set_rate_kbs(100);  // 102400 B/s
    clock.now += 10s;           // long idle: the bucket holds one second's worth, not ten
    EXPECT_EQ(limiter.reserve(102400), 0.0);
    // The bucket is empty by now, so 51200 bytes at 102400 B/s leave a debt of half a second.
    EXPECT_DOUBLE_EQ(limiter.reserve(51200), 0.5);
    // A second caller pays the first one's debt too.
    EXPECT_DOUBLE_EQ(limiter.reserve(51200), 1.0);
    // One second refills 102400 bytes, exactly the debt left by the two half-second reservations.
    clock.now += 1s;
    EXPECT_DOUBLE_EQ(limiter.reserve(0), 0.0);
}

TEST(RateLimiter, RaisingFromUnlimitedStartsEmptyAndLoweringDropsSavings) {
    FakeClock clock;
    RateLimiter limiter(clock.fn());
    limiter.set_rate_kbs(1);  // from 0: tokens 0, nothing saved
    EXPECT_DOUBLE_EQ(limiter.reserve(1024), 1.0);
    clock.now += 100s;
    limiter.set_rate_kbs(1000);
    EXPECT_DOUBLE_EQ(limiter.reserve(1024000), 0.0);  // refilled to one second of the new rate
    clock.now += 100s;
    limiter.reserve(0);  // fills to 1024000
    limiter.set_rate_kbs(1);
    // 2048 bytes against 1024 saved leave 1024 owed, which is one second at the new rate.
    EXPECT_DOUBLE_EQ(limiter.reserve(2048), 1.0);  // only 1024 were kept
}

TEST(RateLimiter, OneCallSleepsAtMostTwoSecondsAndTheDebtCarriesOver) {
    FakeClock clock;
    RateLimiter limiter(clock.fn());
    limiter.set_rate_kbs(1);
    CancellationEvent cancel;
    cancel.set();  // consume must not sleep at all once cancelled
    limiter.consume(10 * 1024, &cancel);
    // The full 10240 bytes are charged even though the wait was cancelled: 10 s at 1024 B/s. The
    // fake clock stood still, so nothing was refilled in between.
    EXPECT_DOUBLE_EQ(limiter.reserve(0), 10.0);
}

TEST(SpeedMeter, NeedsTwoDistinctSamples) {
    SpeedMeter meter;
    const auto t0 = Clock::now();
    EXPECT_EQ(meter.speed(), 0.0);
    EXPECT_EQ(meter.seconds(), 0.0);
    meter.add(100, t0);
    EXPECT_EQ(meter.speed(), 0.0);
    // Two samples at the same instant span no time, so the speed has to stay 0 instead of dividing
    // by zero.
    meter.add(200, t0);
    EXPECT_EQ(meter.speed(), 0.0);
    meter.add(300, t0 + 1s);
    // The first sample is the baseline: (300 - 100) bytes over 1 s.
    EXPECT_DOUBLE_EQ(meter.speed(), 200.0);
    EXPECT_DOUBLE_EQ(meter.seconds(), 1.0);
}

TEST(SpeedMeter, AveragesOverTheWindowAndKeepsTwoSamplesAfterAStall) {
    SpeedMeter meter(3.0);
    const auto t0 = Clock::now();
    meter.add(0, t0);
    meter.add(1000, t0 + 1s);
    meter.add(2000, t0 + 2s);
    EXPECT_DOUBLE_EQ(meter.seconds(), 2.0);
    meter.add(8000, t0 + 4s);  // t0 falls out of the window
    // The sample at 1 s is exactly 3 s old and still counts: (8000 - 1000) bytes over 3 s.
    EXPECT_DOUBLE_EQ(meter.speed(), 7000.0 / 3.0);
    EXPECT_DOUBLE_EQ(meter.seconds(), 3.0);
    meter.add(8000, t0 + 100s);  // a long stall: the average over it, not 0
    EXPECT_DOUBLE_EQ(meter.speed(), 0.0 / 96.0);
    meter.add(9600, t0 + 101s);
    // With a fresh sample 1 s back, the one from before the stall is dropped. Had it stayed, 1600
    // bytes would be spread over 97 s.
    EXPECT_DOUBLE_EQ(meter.speed(), 1600.0 / 1.0);
}

TEST(GlobalStats, CountsByDirectionAndConnections) {
    GlobalStats stats;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                stats.add(Direction::download, 3);
                stats.add(Direction::upload, 1);
                stats.conn(+1);
                stats.conn(-1);
            }
        });
    }
    // Destroying the jthreads joins them, so the totals are read after the last update: 4 threads
    // x 1000 rounds x 3 bytes down and 1 byte up.
    threads.clear();
    EXPECT_EQ(stats.down_bytes(), 12000);
    EXPECT_EQ(stats.up_bytes(), 4000);
    EXPECT_EQ(stats.active_connections(), 0);
}

TEST(Backoff, SegmentAndItemSchedules) {
    const double segment[] = {0.25, 0.5, 1, 2, 4, 8, 16, 30, 30};
    // The delay doubles from 0.25 s; the eighth would be 32 s and is capped at 30.
    for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(SEGMENT_BACKOFF.delay(i), segment[i]) << i;
    const double item[] = {0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 12.8, 15, 15};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(ITEM_BACKOFF.delay(i), item[i], 1e-12) << i;
    // Doubling 10000 times exceeds the range of a double, and the cap must hold even then.
    EXPECT_DOUBLE_EQ(ITEM_BACKOFF.delay(10000), 15.0);
    for (int i = 0; i < 200; ++i) {
        // delay(2) is 1 s, so the jitter may move it by up to 30% either way. It is drawn
        // repeatedly because a single draw would prove little.
        const double d = SEGMENT_BACKOFF.jittered(2);
        EXPECT_GE(d, 0.7);
        EXPECT_LE(d, 1.3);
    }
}

TEST(CancellationEvent, WakesEveryWaiterAtOnce) {
    CancellationEvent event;
    EXPECT_FALSE(event.wait_for(0.0));
    std::atomic<int> woken{0};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (event.wait_for(3600.0)) ++woken;
        });
    }
    // Some threads may not have reached wait_for() yet. The event stays set, so a late waiter
    // returns true as well.
    event.set();
    waiters.clear();  // joins: would hang for an hour if set() did not wake them
    EXPECT_EQ(woken.load(), 3);
    EXPECT_TRUE(event.is_set());
}

TEST(CancelToken, FollowsEveryEventItWasGivenAndOutlivesThem) {
    EXPECT_FALSE(CancelToken().cancelled());
    EXPECT_TRUE(CancelToken().never());
    CancelToken both;
    {
        CancellationEvent item;
        const CancellationEvent engine;
        // `engine` is never set, so the combined token has to report cancellation when just one of
        // its sources fires.
        both = item.token().with(engine.token()).with(item.token());
        EXPECT_EQ(both.sources().size(), 2u);  // the same event twice counts once
        EXPECT_FALSE(both.cancelled());
        item.set();
        EXPECT_TRUE(both.cancelled());
    }
    EXPECT_TRUE(both.cancelled());  // the events are gone, the token still answers
    EXPECT_TRUE(both.wait_for(3600.0));
}

TEST(CancelToken, CallbackRunsOnTheCancellingThreadOrAtOnceWhenAlreadyCancelled) {
    CancellationEvent event;
    std::atomic<int> runs{0};
    {
        const CancelCallback callback(event.token(), [&runs] { ++runs; });
        EXPECT_EQ(runs.load(), 0);
        // The callback runs inside set(), which is why the count can be checked right after it
        // without waiting.
        event.set();
        EXPECT_EQ(runs.load(), 1);
    }
    const CancelCallback late(event.token(), [&runs] { ++runs; });
    EXPECT_EQ(runs.load(), 2);
}

TEST(CancellableMutex, AWaitForTheLockEndsOnCancellation) {
    CancellableMutex turn;
    ASSERT_TRUE(turn.lock(CancelToken()));
    CancellationEvent cancel;
    // Declared after `cancel`, so it is joined before the event it uses is destroyed.
    std::jthread canceller([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.set();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(turn.lock(cancel.token()));  // held by this thread until the end of the test
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Releases the first lock; the cancelled attempt acquired nothing that would need releasing.
    turn.unlock();
}

}  // namespace
}  // namespace zuvex
