#include "sessions/listparse/listing_clock.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace zuvex {

namespace {

// Listings rarely span more than a few hundred distinct days; 6 KiB per listing.
constexpr std::size_t CACHED_DAYS = 256;
constexpr std::int64_t MAX_FOLD_SECONDS = 24 * 3600;

bool is_leap(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The local wall-clock reading, as seconds since 1970 "if it were UTC", of the instant `utc`.
// localtime_r rather than mktime: with TZ unset glibc's mktime stats /etc/localtime on every
// call (half a microsecond), localtime_r does not.
std::int64_t local_reading(std::int64_t utc) noexcept {
    std::time_t seconds = static_cast<std::time_t>(utc);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return utc;
    return days_from_civil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) * 86400 + local.tm_hour * 3600
           + local.tm_min * 60 + local.tm_sec;
}

// The instant whose local reading is `local`: solves local_reading(u) == local. An ambiguous
// reading (clocks turned back) takes the earlier instant; a reading inside a gap (clocks turned
// forward) is read with the offset in force before the change. These are the rules of Python's
// datetime.timestamp() for naive local times (fold = 0), which users' other tools follow.
std::int64_t local_to_utc(std::int64_t local) noexcept {
    std::int64_t a = local_reading(local) - local;
    std::int64_t u1 = local - a;
    std::int64_t t1 = local_reading(u1);
    std::int64_t b;
    if (t1 == local) {
        std::int64_t earlier = u1 - MAX_FOLD_SECONDS;
        b = local_reading(earlier) - earlier;
        if (a == b) return u1;
    } else {
        b = t1 - u1;
    }
    std::int64_t u2 = local - b;
    if (local_reading(u2) == local) return u2;
    if (t1 == local) return u1;
    return u1 > u2 ? u1 : u2;  // in the gap
}

}  // namespace

std::int64_t days_from_civil(int year, int month, int day) noexcept {
    // H. Hinnant, "chrono-Compatible Low-Level Date Algorithms".
    std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int days_in_month(int year, int month) noexcept {
    static constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

ListingClock::ListingClock(double now) : _now(now), _days(CACHED_DAYS) {
    ::tzset();  // take up a time-zone change made since the last listing
    std::time_t seconds = static_cast<std::time_t>(std::floor(now));
    std::tm local{};
    _local_year = localtime_r(&seconds, &local) != nullptr ? local.tm_year + 1900 : 1970;
}

double ListingClock::system_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::optional<double> ListingClock::local_to_epoch(int year, int month, int day, int hour, int minute,
                                                   int second) {
    if (year < 1 || year > 9999 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;

    std::int64_t day_number = days_from_civil(year, month, day);
    std::int64_t within_day = hour * 3600 + minute * 60 + second;
    CachedDay& cached = _days[static_cast<std::size_t>(day_number) % _days.size()];
    if (cached.day != day_number) {
        cached.day = day_number;
        cached.midnight = local_to_utc(day_number * 86400);
        // One offset from 00:00:00 to 23:59:59 means no clock change that day.
        std::int64_t offset = day_number * 86400 - cached.midnight;
        std::int64_t end = cached.midnight + 86399;
        cached.uniform = local_reading(cached.midnight) == day_number * 86400 && local_reading(end) - end == offset;
    }
    if (cached.uniform) return static_cast<double>(cached.midnight + within_day);
    return static_cast<double>(local_to_utc(day_number * 86400 + within_day));
}

}  // namespace zuvex
