#pragma once
// Receive and send rates from the engine's byte totals: one pair per tick of the window (for the
// status bar and the monitor), and the samples of the speed graph, one per whole period of the
// graph, so that the graph's time axis holds however late a tick comes. Plain arithmetic on
// given times (seconds on a monotonic clock).
#include <cstdint>

namespace zuvex {

struct ByteTotals {
    std::int64_t down = 0;
    std::int64_t up = 0;
};

struct Rates {
    double down = 0;  // bytes per second
    double up = 0;
};

struct RateStep {
    Rates since_last_tick;
    // How many graph samples are due now (0 most ticks), each of them `graph_rates`: the average
    // since the previous sample. A tick late by several periods fills them all with that average.
    int graph_samples = 0;
    Rates graph_rates;
};

class TransferRates {
public:
    // `graph_period` seconds per graph sample; at most `max_samples` are due at once.
    TransferRates(double now, ByteTotals totals, double graph_period, int max_samples);

    RateStep step(double now, ByteTotals totals);

private:
    static Rates rates_between(ByteTotals from, ByteTotals to, double seconds);

    double _period;
    int _max_samples;
    double _last_tick;
    ByteTotals _at_last_tick;
    double _last_sample;
    ByteTotals _at_last_sample;
    double _next_sample_due;
};

}  // namespace zuvex
