/*
 * Turns running byte totals into rates by dividing their growth by the time elapsed. Two baselines
 * are kept apart: one moves on every step, the other only when a graph sample falls due, so a
 * graph sample averages the whole stretch since the last one.
 */
#include "queue_view/transfer_rates.h"

#include <algorithm>
#include <cmath>

namespace zuvex {

namespace {

// Two ticks in quick succession (a tick run by hand right after the timer's) must not divide
// by almost nothing.
constexpr double MIN_TICK_SECONDS = 0.05;

}  // namespace

TransferRates::TransferRates(double now, ByteTotals totals, double graph_period, int max_samples)
    : _period(graph_period), _max_samples(max_samples), _last_tick(now), _at_last_tick(totals), _last_sample(now),
      _at_last_sample(totals), _next_sample_due(now + graph_period) {}

Rates TransferRates::rates_between(ByteTotals from, ByteTotals to, double seconds) {
    return {static_cast<double>(to.down - from.down) / seconds, static_cast<double>(to.up - from.up) / seconds};
}

RateStep TransferRates::step(double now, ByteTotals totals) {
    RateStep result;
    result.since_last_tick = rates_between(_at_last_tick, totals, std::max(MIN_TICK_SECONDS, now - _last_tick));
    _last_tick = now;
    _at_last_tick = totals;

    if (now >= _next_sample_due) {
        // With a period of 1 s, a sample due at 10 and a tick at 12.5, floor(2.5) + 1 gives 3
        // samples, and the next is due at 13. Advancing from the schedule rather than from `now`
        // keeps lateness from adding up.
        const double periods = std::floor((now - _next_sample_due) / _period) + 1;
        _next_sample_due += periods * _period;
        // Capped while still a double, so a very long pause cannot overflow the int; the due time
        // above has already moved by the full count.
        result.graph_samples = static_cast<int>(std::min(periods, static_cast<double>(_max_samples)));
        result.graph_rates = rates_between(_at_last_sample, totals, std::max(MIN_TICK_SECONDS, now - _last_sample));
        _last_sample = now;
        _at_last_sample = totals;
    }
    return result;
}

}  // namespace zuvex
