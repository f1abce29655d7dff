#include "sessions/listparse/listing_clock.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace zuvex {

namespace {

bool is_leap(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::int64_t local_mktime(int year, int month, int day, int hour, int minute, int second) noexcept {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;  // let the zone rules decide
    return static_cast<std::int64_t>(std::mktime(&fields));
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

ListingClock::ListingClock(double now) : _now(now) {
    std::time_t seconds = static_cast<std::time_t>(std::floor(now));
    std::tm local{};
    _local_year = localtime_r(&seconds, &local) != nullptr ? local.tm_year + 1900 : 1970;
}

ListingClock ListingClock::system() {
    using namespace std::chrono;
    return ListingClock(duration<double>(system_clock::now().time_since_epoch()).count());
}

std::optional<double> ListingClock::local_to_epoch(int year, int month, int day, int hour, int minute,
                                                   int second) {
    if (year < 1 || year > 9999 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;

    std::int64_t day_number = days_from_civil(year, month, day);
    CachedDay& cached = _days[static_cast<std::size_t>(day_number) % _days.size()];
    if (cached.day != day_number) {
        cached.day = day_number;
        cached.midnight = local_mktime(year, month, day, 0, 0, 0);
        // A day without a clock change spans exactly 86,399 s from 00:00:00 to 23:59:59.
        cached.uniform = local_mktime(year, month, day, 23, 59, 59) - cached.midnight == 86399;
    }
    std::int64_t within_day = hour * 3600 + minute * 60 + second;
    if (cached.uniform) return static_cast<double>(cached.midnight + within_day);
    return static_cast<double>(local_mktime(year, month, day, hour, minute, second));
}

}  // namespace zuvex
