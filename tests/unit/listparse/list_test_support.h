#pragma once
// Shared helpers of the listing parser tests: fixed time zones and expected UTC moments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zuvex::testing_support {

// POSIX zone strings need no time-zone database on the machine.
inline constexpr const char* UTC_ZONE = "UTC0";
inline constexpr const char* PARIS_ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";

// Seconds since 1970 of a UTC calendar moment (timegm: independent of the code under test).
inline double utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return static_cast<double>(timegm(&fields));
}

// Sets TZ for the duration of a test and restores the previous value afterwards.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* previous = std::getenv("TZ")) _previous = previous;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (_previous)
            ::setenv("TZ", _previous->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> _previous;
};

}  // namespace zuvex::testing_support
