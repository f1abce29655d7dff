#pragma once
// Current speed of one transfer: average over a sliding window of (time, bytes done) samples.
// Owned by the transfer's supervising thread; not shared.
#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace zuvex {

class SpeedMeter {
public:
    using Clock = std::chrono::steady_clock;

    explicit SpeedMeter(double window_seconds = 3.0) : _window(window_seconds) {}

    void add(std::int64_t done) { add(done, Clock::now()); }
    void add(std::int64_t done, Clock::time_point now);
    // Bytes per second over about the last window; 0 with fewer than two samples.
    double speed() const;
    // The time the current average spans (first to last sample kept), in seconds.
    double seconds() const;

private:
    double _window;
    std::deque<std::pair<Clock::time_point, std::int64_t>> _samples;
};

}  // namespace zuvex
