#pragma once
// The moment and the local calendar that LIST dates are read against.
#include <cstdint>
#include <optional>
#include <vector>

namespace zuvex {

// LIST output gives local dates, often without a year; reading them needs "now" and the local
// time zone. One clock serves one listing on one thread: it caches the conversion of each local
// day it meets (a conversion costs a few localtime_r calls). Tests pass a fixed `now` (and set
// TZ) to make dates reproducible.
class ListingClock {
public:
    explicit ListingClock(double now);  // seconds since 1970
    // The wall clock: seconds since 1970, now.
    static double system_now();

    double now() const noexcept { return _now; }
    // The calendar year of `now` in the local time zone.
    int local_year() const noexcept { return _local_year; }

    // Seconds since 1970 of a local calendar date and time; absent when no such date or time
    // exists (day 31 of a 30-day month, 29 February of a common year, hour 24, minute 60, year 0).
    // A time repeated when clocks go back is the earlier instant; a time skipped when they go
    // forward is read with the offset before the change.
    std::optional<double> local_to_epoch(int year, int month, int day, int hour, int minute, int second = 0);

private:
    struct CachedDay {
        std::int64_t day = INT64_MIN;  // days since 1970-01-01 of the local date
        std::int64_t midnight = 0;     // seconds since 1970 of its local 00:00:00
        bool uniform = false;          // one UTC offset for the whole day (no clock change)
    };

    double _now;
    int _local_year;
    std::vector<CachedDay> _days;  // direct-mapped on the day number
};

// Days since 1970-01-01 of a proleptic Gregorian date (negative before).
std::int64_t days_from_civil(int year, int month, int day) noexcept;
int days_in_month(int year, int month) noexcept;

}  // namespace zuvex
