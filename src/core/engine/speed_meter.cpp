#include "engine/speed_meter.h"

namespace zuvex {

void SpeedMeter::add(std::int64_t done, Clock::time_point now) {
    _samples.emplace_back(now, done);
    // Two samples always stay, so a long stall reads as a low average rather than as 0.
    while (_samples.size() > 2 && std::chrono::duration<double>(now - _samples.front().first).count() > _window) {
        _samples.pop_front();
    }
}

double SpeedMeter::seconds() const {
    if (_samples.size() < 2) return 0.0;
    return std::chrono::duration<double>(_samples.back().first - _samples.front().first).count();
}

double SpeedMeter::speed() const {
    if (_samples.size() < 2) return 0.0;
    const auto& [t0, b0] = _samples.front();
    const auto& [t1, b1] = _samples.back();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    if (seconds <= 0) return 0.0;
    return static_cast<double>(b1 - b0) / seconds;
}

}  // namespace zuvex
