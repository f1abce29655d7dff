// LIST dates are local times: checked in a zone with summer time (Paris rules as a POSIX TZ
// string, so no time-zone database is needed).
#include <gtest/gtest.h>

#include "entry_printer.h"
#include "list_test_support.h"
#include "sessions/listparse/listparse.h"

namespace zuvex {
namespace {

using namespace testing_support;

std::optional<double> mtime_of(const std::string& line, double now) {
    ListingClock clock(now);
    std::optional<RemoteEntry> entry = parse_list_line(line, clock);
    EXPECT_TRUE(entry.has_value()) << line;
    return entry ? entry->mtime : std::nullopt;
}

TEST(ListLocalTime, WinterAndSummerOffsetsApply) {
    TimeZone zone(PARIS_ZONE);
    const double now = utc(2024, 6, 15, 12, 0);
    EXPECT_EQ(mtime_of("01-15-24  03:04PM  <DIR>  Photos", now), utc(2024, 1, 15, 14, 4));  // CET
    EXPECT_EQ(mtime_of("-rw-r--r-- 1 u g 1 Jul  1  2023 f", now), utc(2023, 6, 30, 22, 0));  // CEST
    EXPECT_EQ(mtime_of("-rw-r--r-- 1 u g 1 Jun 15 13:30 f", now), utc(2024, 6, 15, 11, 30));
}

TEST(ListLocalTime, DayOfTheClockChangeConvertsEachSideExactly) {
    TimeZone zone(PARIS_ZONE);
    const double now = utc(2024, 6, 15, 12, 0);
    // 31 March 2024: 02:00 CET becomes 03:00 CEST. 27 October 2024: 03:00 CEST becomes 02:00 CET.
    EXPECT_EQ(mtime_of("03-31-24  01:00AM  1 f", now), utc(2024, 3, 31, 0, 0));
    EXPECT_EQ(mtime_of("03-31-24  10:00AM  1 f", now), utc(2024, 3, 31, 8, 0));
    EXPECT_EQ(mtime_of("03-31-24  11:59PM  1 f", now), utc(2024, 3, 31, 21, 59));
    EXPECT_EQ(mtime_of("10-27-23  01:00AM  1 f", now), utc(2023, 10, 26, 23, 0));
    EXPECT_EQ(mtime_of("10-27-24  05:00AM  1 f", now), utc(2024, 10, 27, 4, 0));
    // 02:30 never happened on 31 March: read with the winter offset. It happened twice on
    // 27 October: the earlier (summer time) instant.
    EXPECT_EQ(mtime_of("03-31-24  02:30AM  1 f", now), utc(2024, 3, 31, 1, 30));
    EXPECT_EQ(mtime_of("10-27-24  02:30AM  1 f", now), utc(2024, 10, 27, 0, 30));
    EXPECT_EQ(mtime_of("10-27-24  03:00AM  1 f", now), utc(2024, 10, 27, 2, 0));
    // The day before and after use the cached whole-day offset.
    EXPECT_EQ(mtime_of("03-30-24  10:00AM  1 f", now), utc(2024, 3, 30, 9, 0));
    EXPECT_EQ(mtime_of("04-01-24  10:00AM  1 f", now), utc(2024, 4, 1, 8, 0));
}

TEST(ListLocalTime, YearOfATimeOfDayFollowsTheLocalCalendar) {
    TimeZone zone(PARIS_ZONE);
    // 31 Dec 2024 23:30 UTC is already 1 Jan 2025 00:30 in Paris: the local year is 2025.
    const double now = utc(2024, 12, 31, 23, 30);
    EXPECT_EQ(mtime_of("-rw-r--r-- 1 u g 1 Jan  2 12:00 f", now), utc(2025, 1, 2, 11, 0));
    EXPECT_EQ(mtime_of("-rw-r--r-- 1 u g 1 Dec 31 23:00 f", now), utc(2024, 12, 31, 22, 0));
}

TEST(ListLocalTime, LeapDayMovedToACommonYearHasNoTime) {
    TimeZone zone(UTC_ZONE);
    // In January 2024, "Feb 29" is more than two days ahead: the previous year has no 29 February.
    EXPECT_EQ(mtime_of("-rw-r--r-- 1 u g 1 Feb 29 08:00 f", utc(2024, 1, 10)), std::nullopt);
    // In 2025 the current year has none either.
    EXPECT_EQ(mtime_of("-rw-r--r-- 1 u g 1 Feb 29 08:00 f", utc(2025, 6, 1)), std::nullopt);
}

TEST(ListingClockTest, RepeatedDaysGiveTheSameAnswerAsFirstTime) {
    TimeZone zone(PARIS_ZONE);
    ListingClock clock(utc(2024, 6, 15));
    EXPECT_EQ(clock.local_year(), 2024);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(clock.local_to_epoch(2024, 3, 31, 1, 0), utc(2024, 3, 31, 0, 0));
        EXPECT_EQ(clock.local_to_epoch(2024, 3, 31, 4, 0), utc(2024, 3, 31, 2, 0));
        EXPECT_EQ(clock.local_to_epoch(2024, 6, 1, 12, 0, 30), utc(2024, 6, 1, 10, 0, 30));
        // 256 days later (winter time again) the cache slot is shared: the answer must not be
        // the other day's.
        ASSERT_EQ(days_from_civil(2025, 2, 12) - days_from_civil(2024, 6, 1), 256);
        EXPECT_EQ(clock.local_to_epoch(2025, 2, 12, 12, 0), utc(2025, 2, 12, 11, 0));
    }
    EXPECT_EQ(clock.local_to_epoch(2023, 2, 29, 0, 0), std::nullopt);
    EXPECT_EQ(clock.local_to_epoch(2024, 13, 1, 0, 0), std::nullopt);
    EXPECT_EQ(clock.local_to_epoch(2024, 1, 1, 24, 0), std::nullopt);
}

}  // namespace
}  // namespace zuvex
