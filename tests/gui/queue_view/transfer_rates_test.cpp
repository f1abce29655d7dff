// Rates from the engine's byte totals: per tick, and the speed graph's samples per half second.
#include <gtest/gtest.h>

#include "queue_view/transfer_rates.h"

namespace zuvex {
namespace {

TEST(TransferRates, RatesAreTheBytesSinceTheLastTickOverItsDuration) {
    TransferRates rates(100.0, {1000, 0}, 0.5, 120);
    const RateStep step = rates.step(100.25, {1000 + 25600, 512});
    EXPECT_DOUBLE_EQ(step.since_last_tick.down, 102400.0);
    EXPECT_DOUBLE_EQ(step.since_last_tick.up, 2048.0);
    EXPECT_EQ(step.graph_samples, 0);
    // Two ticks a moment apart count as 0.05 s.
    const RateStep quick = rates.step(100.251, {1000 + 25600 + 5120, 512});
    EXPECT_DOUBLE_EQ(quick.since_last_tick.down, 102400.0);
}

TEST(TransferRates, OneGraphSamplePerHalfSecondSoThat120CoverAMinute) {
    TransferRates rates(0.0, {}, 0.5, 120);
    int samples = 0;
    std::int64_t bytes = 0;
    // A minute of ticks every 250 ms, each a little early or late, as timers are.
    for (int tick = 1; tick <= 240; ++tick) {
        bytes += 1000;
        const double jitter = (tick % 3 == 0 ? 0.012 : (tick % 3 == 1 ? -0.011 : 0.0));
        const RateStep step = rates.step(tick * 0.25 + jitter, {bytes, 0});
        samples += step.graph_samples;
        if (step.graph_samples > 0) {
            EXPECT_NEAR(step.graph_rates.down, 4000.0, 250.0) << tick;
        }
    }
    EXPECT_NEAR(samples, 120, 1);
}

TEST(TransferRates, ALateTickFillsTheMissedSamplesWithTheAverage) {
    TransferRates rates(0.0, {}, 0.5, 120);
    ASSERT_EQ(rates.step(0.5, {500, 0}).graph_samples, 1);
    const RateStep late = rates.step(2.6, {500 + 4200, 0});  // 2.1 s without a tick
    EXPECT_EQ(late.graph_samples, 4);                        // 1.0, 1.5, 2.0, 2.5
    EXPECT_DOUBLE_EQ(late.graph_rates.down, 2000.0);
    EXPECT_EQ(rates.step(2.9, {4700, 0}).graph_samples, 0);
    EXPECT_EQ(rates.step(3.0, {4700, 0}).graph_samples, 1);
    // Never more than the graph holds.
    EXPECT_EQ(rates.step(1000.0, {4700, 0}).graph_samples, 120);
}

}  // namespace
}  // namespace zuvex
