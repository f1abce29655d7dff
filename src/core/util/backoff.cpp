/*
 * Spreads a retry delay at random; one generator per thread, so callers share no state.
 */
#include "util/backoff.h"

#include <random>

namespace zuvex {

double Backoff::jittered(int step) const {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_real_distribution<double> factor(0.7, 1.3);
    return delay(step) * factor(generator);
}

}  // namespace zuvex
