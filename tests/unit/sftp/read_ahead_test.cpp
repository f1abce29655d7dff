#include <gtest/gtest.h>

#include "sessions/ssh/read_ahead.h"

namespace zuvex {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// One complete sample of `rate` bytes per second with the quickest round trip `trip`, from the
// start depth.
std::uint64_t depth_after(double rate, ReadAhead::Clock::duration trip, std::uint64_t max = 256 * MiB) {
    const auto t0 = ReadAhead::Clock::time_point{};
    ReadAhead ahead(max, t0);
    const auto sample = std::chrono::duration_cast<ReadAhead::Clock::duration>(
        std::chrono::duration<double>(ReadAhead::SAMPLE_SECONDS));
    ahead.delivered(static_cast<std::uint64_t>(rate * ReadAhead::SAMPLE_SECONDS), trip, t0 + sample);
    return ahead.bytes();
}

TEST(ReadAhead, FollowsTheRateAndTheRoundTripWithinItsBounds) {
    const struct {
        const char* what;
        double rate;  // bytes per second
        ReadAhead::Clock::duration trip;
        std::uint64_t expected;
    } cases[] = {
        // A throttled flow on a short path keeps little queued: the floor, not seconds of data.
        {"20 Mbit/s, 0.1 ms", 2.5e6, 100us, 512 * KiB},
        {"40 MB/s, 1 ms", 40e6, 1ms, 800000},             // 20 ms of the rate
        {"loopback 400 MB/s, 0.1 ms", 400e6, 100us, 4 * MiB},  // the floor's top
        {"10 MB/s, 50 ms", 10e6, 50ms, 2000000},           // four round trips
        {"10 MB/s, 400 ms", 10e6, 400ms, 10000000},        // at most a second of the rate
        {"2 GB/s, 400 ms", 2e9, 400ms, 256 * MiB},         // the caller's cap
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(static_cast<double>(depth_after(c.rate, c.trip)), static_cast<double>(c.expected),
                    static_cast<double>(c.expected) * 0.01)
            << c.what;
    }
}

TEST(ReadAhead, StartsAtTheTopOfItsFloorAndWaitsForAWholeSample) {
    const auto t0 = ReadAhead::Clock::time_point{};
    ReadAhead ahead(256 * MiB, t0);
    EXPECT_EQ(ahead.bytes(), ReadAhead::FAST_FLOOR_BYTES);
    ahead.delivered(100 * MiB, 1ms, t0 + 100ms);  // a burst from buffers says nothing yet
    EXPECT_EQ(ahead.bytes(), ReadAhead::FAST_FLOOR_BYTES);
    ahead.delivered(0, 1ms, t0 + 1s);
    EXPECT_EQ(ahead.bytes(), 2 * MiB);  // 100 MiB/s over the whole second, 1 ms: 20 ms of the rate
}

}  // namespace
}  // namespace zuvex
