#pragma once
// The one exponential back-off of the program. The engine uses it twice: a segment connection
// (0.25 s doubling to 30 s) and a whole item attempt (0.2 s doubling to 15 s). Sessions never
// sleep on their own.
#include <algorithm>
#include <cmath>

namespace zuvex {

class Backoff {
public:
    constexpr Backoff(double first_seconds, double cap_seconds) : _first(first_seconds), _cap(cap_seconds) {}

    // Delay before jitter for failure number `step` (0 = the first wait).
    double delay(int step) const {
        // Past 2^30 every cap in use is long reached; the bound only keeps pow() finite.
        const int exponent = std::clamp(step, 0, 30);
        return std::min(_cap, _first * std::ldexp(1.0, exponent));
    }

    // delay(step) times a factor drawn uniformly from [0.7, 1.3], so that connections that failed
    // together do not come back together.
    double jittered(int step) const;

private:
    double _first;
    double _cap;
};

inline constexpr Backoff SEGMENT_BACKOFF{0.25, 30.0};
inline constexpr Backoff ITEM_BACKOFF{0.2, 15.0};

}  // namespace zuvex
