/*
 * Feeds single listing lines to parse_list_line and whole listings to parse_list, and compares
 * what comes back with entries built by hand. A line ends in one of three ways: an entry, an empty
 * optional when it is no entry, or a SecurityError when its name is hostile. Tables of Row drive
 * one parameterised test for the first two; a table of plain strings drives the third. The
 * fixtures hold TZ at UTC and the clock is built from NOW, so a date printed without a year has
 * one right answer on whatever day and machine the test runs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "entry_printer.h"
#include "list_test_support.h"
#include "security/errors.h"
#include "sessions/listparse/listparse.h"

namespace zuvex {
namespace {

using namespace testing_support;

// Every table below reads its lines on 15 June 2024 at 12:00 UTC.
const double NOW = utc(2024, 6, 15, 12, 0);

struct Row {
    // Becomes part of the test name, so it may hold letters, digits and underscores and must be
    // unique within its table. single_digit_hour can stand in both Dates and Dos because the
    // table's prefix tells the two apart.
    const char* label;
    std::string line;
    // Empty means that the parser must report no entry. An entry whose mtime is empty is a
    // different result: the line counts, but its date names no real moment.
    std::optional<RemoteEntry> expected;
};

// GoogleTest finds this by argument-dependent lookup when it describes a row; without it the raw
// bytes of the struct would be printed. PrintToString quotes and escapes the line, so tabs and a
// trailing CRLF stay visible.
void PrintTo(const Row& row, std::ostream* os) { *os << ::testing::PrintToString(row.line); }

// Passed as the last argument of the tables, so that a failure reads
// RealServers/ListLineUtc.Parses/named_pipe instead of ending in a bare index.
std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.label; }

// Builds the expected result of a Unix-style line. The owner argument is the owner and group
// columns joined by one blank, whatever the padding in the line was ("1000 1000"), or the owner
// alone when the listing has no group column.
RemoteEntry unix_entry(std::string name, bool is_dir, std::int64_t size, std::optional<double> mtime,
                       std::string perms, std::string owner, std::string target = {}) {
    RemoteEntry entry;
    // The name starts after one separating blank and runs to the line ending: "2020   spaced "
    // gives "  spaced " with its blanks, while a final CRLF is dropped.
    entry.name = std::move(name);
    // A link counts as a directory when its target ends in a slash: "www -> htdocs/" gives true,
    // "www -> htdocs" gives false.
    entry.is_dir = is_dir;
    // The largest signed 64-bit value, 9223372036854775807, is kept as it is. A longer number such
    // as 99999999999999999999 is expected as 0, and the line still yields its entry.
    entry.size = size;
    // Apr 31 2020, hour 25 or day 0 leave this empty without losing the entry. A time of day in
    // place of the year takes the year of NOW unless the result lies two days or more ahead: Jun
    // 17 11:59 stays in 2024, while Jun 17 12:00 is exactly 48 hours after NOW and goes back to
    // 2023.
    entry.mtime = mtime;
    // Must come before the move of perms on the next line, which leaves the string with an
    // unspecified value. Deriving the flag here means a row cannot state a link flag that
    // contradicts its permission letters.
    entry.is_link = perms.starts_with('l');
    // Ten characters, or eleven with an ACL, SELinux or extended attribute marker, which is kept:
    // "-rw-r--r--+" stays whole. The Absent table expects nine or twelve characters to be refused.
    entry.perms = std::move(perms);
    entry.owner = std::move(owner);
    // Link lines are split at the first arrow: "a -> b -> c/" gives the name "a" and the target "b
    // -> c/". A link without an arrow has an empty target, and a plain file called "a -> b" keeps
    // its whole name.
    entry.link_target = std::move(target);
    return entry;
}

// Builds the expected result of a DOS-style line. Such a line has no columns for permissions,
// owner or link, so those fields keep the defaults of RemoteEntry and a parser that filled them
// would fail the comparison.
RemoteEntry dos_entry(std::string name, bool is_dir, std::int64_t size, std::optional<double> mtime) {
    RemoteEntry entry;
    entry.name = std::move(name);
    entry.is_dir = is_dir;
    // Directories are given 0 here, since their line shows <DIR> where a file has its size.
    entry.size = size;
    // Two-digit years turn over between 68 and 69: 01-01-68 is 2068 and 01-01-69 is 1969. With a
    // suffix the hour must be 1 to 12, so 12:30AM is 00:30 and 12:30PM is 12:30, while 13:00PM and
    // 00:30AM leave the time empty.
    entry.mtime = mtime;
    return entry;
}

class ListLineUtc : public ::testing::TestWithParam<Row> {
protected:
    // GoogleTest builds a new fixture object for each row, so TZ is set before the test body runs
    // and put back when that object is destroyed.
    TimeZone zone{UTC_ZONE};
};

// Serves both the rows that yield an entry and those of the Absent table: an empty expected value
// equals the result only if the parser returned nothing.
TEST_P(ListLineUtc, Parses) {
    // A new clock per row keeps an offset cached for one date from influencing the next row.
    ListingClock clock(NOW);
    EXPECT_EQ(parse_list_line(GetParam().line, clock), GetParam().expected);
}

// Lines as real servers and tools print them.
INSTANTIATE_TEST_SUITE_P(
    RealServers, ListLineUtc,
    ::testing::Values(
        Row{"vsftpd_numeric_ids", "-rw-r--r--    1 1000     1000         1048 Jun 14 09:30 notes.txt",
            unix_entry("notes.txt", false, 1048, utc(2024, 6, 14, 9, 30), "-rw-r--r--", "1000 1000")},
        Row{"vsftpd_old_directory", "drwxr-xr-x    2 0        0            4096 Jan 01  2020 pub",
            unix_entry("pub", true, 4096, utc(2020, 1, 1), "drwxr-xr-x", "0 0")},
        Row{"proftpd_name_with_spaces", "-rw-r--r--   1 owner group    1048576 Mar  5 14:02 report final.pdf",
            unix_entry("report final.pdf", false, 1048576, utc(2024, 3, 5, 14, 2), "-rw-r--r--", "owner group")},
        Row{"proftpd_link_to_directory", "lrwxrwxrwx   1 u g 7 Jan 1 2020 www -> htdocs/",
            unix_entry("www", true, 7, utc(2020, 1, 1), "lrwxrwxrwx", "u g", "htdocs/")},
        Row{"link_to_file", "lrwxrwxrwx   1 u g 7 Jan 1 2020 www -> htdocs",
            unix_entry("www", false, 7, utc(2020, 1, 1), "lrwxrwxrwx", "u g", "htdocs")},
        Row{"link_absolute_target", "lrwxrwxrwx 1 root root 11 Jun 15 10:00 passwd -> /etc/passwd",
            unix_entry("passwd", false, 11, utc(2024, 6, 15, 10, 0), "lrwxrwxrwx", "root root", "/etc/passwd")},
        Row{"link_first_arrow_splits", "lrwxrwxrwx 1 u g 1 Jan 1 2020 a -> b -> c/",
            unix_entry("a", true, 1, utc(2020, 1, 1), "lrwxrwxrwx", "u g", "b -> c/")},
        Row{"link_without_arrow", "lrwxrwxrwx 1 u g 1 Jan 1 2020 dangling",
            unix_entry("dangling", false, 1, utc(2020, 1, 1), "lrwxrwxrwx", "u g")},
        Row{"arrow_in_a_plain_file_name", "-rw-r--r-- 1 u g 1 Jan 1 2020 a -> b",
            unix_entry("a -> b", false, 1, utc(2020, 1, 1), "-rw-r--r--", "u g")},
        Row{"pureftpd", "-rw-r--r--    1 tuser      tuser            5 Jun 15 10:00 a.txt",
            unix_entry("a.txt", false, 5, utc(2024, 6, 15, 10, 0), "-rw-r--r--", "tuser tuser")},
        Row{"busybox_no_group_column", "drwxr-xr-x 2 owner 4096 Jan 1 2020 docs",
            unix_entry("docs", true, 4096, utc(2020, 1, 1), "drwxr-xr-x", "owner")},
        Row{"numeric_owner_no_group", "drwxr-xr-x 2 1000 4096 Jan 1 2020 docs",
            unix_entry("docs", true, 4096, utc(2020, 1, 1), "drwxr-xr-x", "1000")},
        Row{"numeric_group_is_a_group", "-rw-r--r-- 1 owner 12 345 Jan 1 2020 x",
            unix_entry("x", false, 345, utc(2020, 1, 1), "-rw-r--r--", "owner 12")},
        Row{"acl_marker", "-rw-r--r--+ 1 u g 1 Jan 1 2020 acl",
            unix_entry("acl", false, 1, utc(2020, 1, 1), "-rw-r--r--+", "u g")},
        Row{"selinux_marker", "-rw-r--r--. 1 u g 1 Jan 1 2020 se",
            unix_entry("se", false, 1, utc(2020, 1, 1), "-rw-r--r--.", "u g")},
        Row{"macos_xattr_marker", "-rw-r--r--@ 1 u staff 1 Jan 1 2020 mac",
            unix_entry("mac", false, 1, utc(2020, 1, 1), "-rw-r--r--@", "u staff")},
        Row{"setuid_sticky_letters", "drwxrwxrwt 9 root root 4096 Jun 15 11:59 tmp",
            unix_entry("tmp", true, 4096, utc(2024, 6, 15, 11, 59), "drwxrwxrwt", "root root")},
        Row{"device_with_plain_size", "crw-rw-rw- 1 root root 0 Jan 1 2020 null",
            unix_entry("null", false, 0, utc(2020, 1, 1), "crw-rw-rw-", "root root")},
        Row{"block_device", "brw-rw---- 1 root disk 0 Jan 1 2020 sda",
            unix_entry("sda", false, 0, utc(2020, 1, 1), "brw-rw----", "root disk")},
        Row{"named_pipe", "prw-r--r-- 1 u g 0 Jan 1 2020 fifo",
            unix_entry("fifo", false, 0, utc(2020, 1, 1), "prw-r--r--", "u g")},
        Row{"socket", "srwxrwxrwx 1 u g 0 Jan 1 2020 sock",
            unix_entry("sock", false, 0, utc(2020, 1, 1), "srwxrwxrwx", "u g")},
        Row{"tabs_between_fields", "-rw-r--r--\t1\tu\tg\t5\tJan\t1\t2020\ttabbed",
            unix_entry("tabbed", false, 5, utc(2020, 1, 1), "-rw-r--r--", "u g")},
        Row{"crlf_is_not_part_of_the_name", "-rw-r--r-- 1 u g 5 Jan 1 2020 f.txt\r\n",
            unix_entry("f.txt", false, 5, utc(2020, 1, 1), "-rw-r--r--", "u g")},
        Row{"extra_blanks_belong_to_the_name", "-rw-r--r-- 1 u g 5 Jan 1 2020   spaced ",
            unix_entry("  spaced ", false, 5, utc(2020, 1, 1), "-rw-r--r--", "u g")},
        Row{"non_ascii_name", "-rw-r--r-- 1 u g 5 Jan 1 2020 \xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt",
            unix_entry("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt", false, 5, utc(2020, 1, 1), "-rw-r--r--", "u g")},
        Row{"three_dots_is_a_name", "-rw-r--r-- 1 u g 5 Jan 1 2020 ...",
            unix_entry("...", false, 5, utc(2020, 1, 1), "-rw-r--r--", "u g")},
        Row{"huge_size", "-rw-r--r-- 1 u g 9223372036854775807 Jan 1 2020 big",
            unix_entry("big", false, 9223372036854775807LL, utc(2020, 1, 1), "-rw-r--r--", "u g")},
        Row{"size_beyond_64_bits_reads_0", "-rw-r--r-- 1 u g 99999999999999999999 Jan 1 2020 big",
            unix_entry("big", false, 0, utc(2020, 1, 1), "-rw-r--r--", "u g")}),
    row_name);

// Months, years and times of day (now = 2024-06-15 12:00).
INSTANTIATE_TEST_SUITE_P(
    Dates, ListLineUtc,
    ::testing::Values(
        Row{"month_any_case", "-rw-r--r-- 1 u g 1 fEB 3 2021 f",
            unix_entry("f", false, 1, utc(2021, 2, 3), "-rw-r--r--", "u g")},
        Row{"unknown_month_reads_january", "-rw-r--r-- 1 u g 1 Foo 3 2021 f",
            unix_entry("f", false, 1, utc(2021, 1, 3), "-rw-r--r--", "u g")},
        Row{"single_digit_hour", "-rw-r--r-- 1 u g 1 Jun 1 9:05 f",
            unix_entry("f", false, 1, utc(2024, 6, 1, 9, 5), "-rw-r--r--", "u g")},
        Row{"just_under_two_days_ahead_is_this_year", "-rw-r--r-- 1 u g 1 Jun 17 11:59 f",
            unix_entry("f", false, 1, utc(2024, 6, 17, 11, 59), "-rw-r--r--", "u g")},
        Row{"two_days_ahead_is_last_year", "-rw-r--r-- 1 u g 1 Jun 17 12:00 f",
            unix_entry("f", false, 1, utc(2023, 6, 17, 12, 0), "-rw-r--r--", "u g")},
        Row{"december_seen_in_june_is_last_year", "-rw-r--r-- 1 u g 1 Dec 31 23:59 old.log",
            unix_entry("old.log", false, 1, utc(2023, 12, 31, 23, 59), "-rw-r--r--", "u g")},
        Row{"leap_day_of_this_year", "-rw-r--r-- 1 u g 1 Feb 29 08:00 f",
            unix_entry("f", false, 1, utc(2024, 2, 29, 8, 0), "-rw-r--r--", "u g")},
        Row{"day_31_of_a_30_day_month", "-rw-r--r-- 1 u g 1 Apr 31 2020 f",
            unix_entry("f", false, 1, std::nullopt, "-rw-r--r--", "u g")},
        Row{"hour_25", "-rw-r--r-- 1 u g 1 Jun 1 25:00 f",
            unix_entry("f", false, 1, std::nullopt, "-rw-r--r--", "u g")},
        Row{"minute_60", "-rw-r--r-- 1 u g 1 Jun 1 10:60 f",
            unix_entry("f", false, 1, std::nullopt, "-rw-r--r--", "u g")},
        Row{"day_0", "-rw-r--r-- 1 u g 1 Jun 0 2020 f",
            unix_entry("f", false, 1, std::nullopt, "-rw-r--r--", "u g")},
        Row{"year_0", "-rw-r--r-- 1 u g 1 Jun 1 0000 f",
            unix_entry("f", false, 1, std::nullopt, "-rw-r--r--", "u g")}),
    row_name);

// IIS and other DOS-style listings.
INSTANTIATE_TEST_SUITE_P(
    Dos, ListLineUtc,
    ::testing::Values(
        Row{"iis_directory", "01-15-24  03:04PM       <DIR>          Photos",
            dos_entry("Photos", true, 0, utc(2024, 1, 15, 15, 4))},
        Row{"iis_file", "01-15-24  09:41AM              1234567 setup.exe",
            dos_entry("setup.exe", false, 1234567, utc(2024, 1, 15, 9, 41))},
        Row{"four_digit_year_24_hour", "01-15-2024  15:04  1234 a b.txt",
            dos_entry("a b.txt", false, 1234, utc(2024, 1, 15, 15, 4))},
        Row{"midnight_is_12am", "06-01-24  12:30AM  1 f", dos_entry("f", false, 1, utc(2024, 6, 1, 0, 30))},
        Row{"noon_is_12pm", "06-01-24  12:30PM  1 f", dos_entry("f", false, 1, utc(2024, 6, 1, 12, 30))},
        Row{"lower_case_with_space", "06-01-24  03:04 pm  1 f", dos_entry("f", false, 1, utc(2024, 6, 1, 15, 4))},
        Row{"single_digit_hour", "06-01-24  3:04PM  1 f", dos_entry("f", false, 1, utc(2024, 6, 1, 15, 4))},
        Row{"year_69_is_1969", "01-01-69  12:00AM  1 f", dos_entry("f", false, 1, utc(1969, 1, 1))},
        Row{"year_68_is_2068", "01-01-68  12:00PM  1 f", dos_entry("f", false, 1, utc(2068, 1, 1, 12))},
        Row{"year_99_is_1999", "12-31-99  11:59PM  5 old.txt", dos_entry("old.txt", false, 5, utc(1999, 12, 31, 23, 59))},
        Row{"dir_size_is_0", "01-15-24  03:04PM  <DIR>  x", dos_entry("x", true, 0, utc(2024, 1, 15, 15, 4))},
        Row{"impossible_day", "02-30-24  10:00AM  1 f", dos_entry("f", false, 1, std::nullopt)},
        Row{"month_13", "13-01-24  10:00AM  1 f", dos_entry("f", false, 1, std::nullopt)},
        Row{"hour_13_pm", "01-15-24  13:00PM  1 f", dos_entry("f", false, 1, std::nullopt)},
        Row{"hour_00_am", "01-15-24  00:30AM  1 f", dos_entry("f", false, 1, std::nullopt)},
        Row{"hour_24", "01-15-24  24:00  1 f", dos_entry("f", false, 1, std::nullopt)},
        Row{"half_suffix", "01-15-24  03:04P  1 f", dos_entry("f", false, 1, std::nullopt)},
        Row{"three_digit_year", "01-15-202  03:04PM  1 f", dos_entry("f", false, 1, std::nullopt)},
        Row{"crlf", "01-15-24  03:04PM  <DIR>  Photos\r\n", dos_entry("Photos", true, 0, utc(2024, 1, 15, 15, 4))}),
    row_name);

// Lines that are not entries.
INSTANTIATE_TEST_SUITE_P(
    Absent, ListLineUtc,
    ::testing::Values(
        Row{"empty", "", std::nullopt}, Row{"crlf_only", "\r\n", std::nullopt},
        Row{"total", "total 42", std::nullopt}, Row{"total_upper_case", "TOTAL 0", std::nullopt},
        Row{"dot", "drwxr-xr-x 2 u g 4096 Jun 15 10:00 .", std::nullopt},
        Row{"dot_dot", "drwxr-xr-x 2 u g 4096 Jun 15 10:00 ..", std::nullopt},
        Row{"dot_dot_link", "lrwxrwxrwx 1 u g 1 Jun 15 10:00 .. -> /", std::nullopt},
        Row{"blank_padded_dot_dot", "drwxr-xr-x 2 u g 4096 Jun 15 10:00  .. ", std::nullopt},
        Row{"dos_dot_dot", "01-15-24  03:04PM  <DIR>  ..", std::nullopt},
        Row{"prose", "Listing of /pub follows", std::nullopt},
        Row{"nine_permission_letters", "-rw-r--r- 1 u g 5 Jan 1 2020 f", std::nullopt},
        Row{"twelve_permission_letters", "-rw-r--r--++ 1 u g 5 Jan 1 2020 f", std::nullopt},
        Row{"unknown_type_letter", "xrw-r--r-- 1 u g 5 Jan 1 2020 f", std::nullopt},
        Row{"leading_blank", " -rw-r--r-- 1 u g 5 Jan 1 2020 f", std::nullopt},
        Row{"no_name", "-rw-r--r-- 1 u g 5 Jan 1 2020", std::nullopt},
        Row{"empty_name", "-rw-r--r-- 1 u g 5 Jan 1 2020 ", std::nullopt},
        Row{"four_letter_month", "-rw-r--r-- 1 u g 5 June 1 2020 f", std::nullopt},
        Row{"three_digit_day", "-rw-r--r-- 1 u g 5 Jun 100 2020 f", std::nullopt},
        Row{"five_digit_year", "-rw-r--r-- 1 u g 5 Jun 1 20201 f", std::nullopt},
        Row{"gnu_ls_device_numbers", "crw-rw-rw- 1 root root 1, 3 Jan 1 2020 null", std::nullopt},
        Row{"dos_single_digit_month", "1-15-24  03:04PM  1 f", std::nullopt},
        Row{"dos_no_name", "01-15-24  03:04PM  1", std::nullopt},
        Row{"dos_bad_size", "01-15-24  03:04PM  12k f", std::nullopt}),
    row_name);

// Hostile names raise SecurityError; parse_list drops them, the FTP session logs them.
class HostileListLine : public ::testing::TestWithParam<std::string> {
protected:
    // The date is parsed in the same fixed zone as in the other tables, so these lines differ from
    // good ones in their name alone.
    TimeZone zone{UTC_ZONE};
};

TEST_P(HostileListLine, RaisesSecurityError) {
    // Built outside EXPECT_THROW, so that an exception from the clock could not be taken for the
    // one expected from the parser.
    ListingClock clock(NOW);
    EXPECT_THROW(parse_list_line(GetParam(), clock), SecurityError);
}

// Covers both separators, drive prefixes, a carriage return and a NUL inside the name, in Unix and
// DOS lines. The NUL row is joined from pieces because a plain literal converted to std::string
// would stop at the NUL and leave the harmless name "a". In the link row it is the name before the
// arrow that is hostile, not the target. A bare ".." is absent here: it counts as no entry and
// does not throw.
INSTANTIATE_TEST_SUITE_P(
    Names, HostileListLine,
    ::testing::Values("-rw-r--r-- 1 u g 5 Jan 1 2020 a/b", "-rw-r--r-- 1 u g 5 Jan 1 2020 ../../etc/passwd",
                      "-rw-r--r-- 1 u g 5 Jan 1 2020 /etc/passwd", "-rw-r--r-- 1 u g 5 Jan 1 2020 a\\b",
                      "-rw-r--r-- 1 u g 5 Jan 1 2020 ..\\..\\boot.ini", "-rw-r--r-- 1 u g 5 Jan 1 2020 C:evil",
                      "-rw-r--r-- 1 u g 5 Jan 1 2020 c:", "-rw-r--r-- 1 u g 5 Jan 1 2020 a\rb",
                      std::string("-rw-r--r-- 1 u g 5 Jan 1 2020 a") + '\0' + "b",
                      "lrwxrwxrwx 1 u g 5 Jan 1 2020 ../x -> y", "01-15-24  03:04PM  12 ..\\x",
                      "01-15-24  03:04PM  <DIR>  D:\\", "01-15-24  03:04PM  1 dir/file"));

// Shows that a hostile line costs the listing just that line: the SecurityError of parse_list_line
// must not escape from parse_list, and the entries after it must still arrive.
TEST(ParseList, KeepsEntriesInOrderAndDropsEverythingElseSilently) {
    TimeZone zone(UTC_ZONE);
    ListingClock clock(NOW);
    // Nine lines, of which three survive. Good lines stand after each kind of rejected one, so
    // stopping early would lose "second" or "third". The last line is DOS-style, so the format has
    // to be recognised line by line and not once for the listing.
    const std::vector<std::string> lines = {
        "total 12",
        "drwxr-xr-x 2 u g 4096 Jun 15 10:00 .",
        "-rw-r--r-- 1 u g 5 Jan 1 2020 first",
        "-rw-r--r-- 1 u g 5 Jan 1 2020 ../escape",
        "",
        "garbage",
        "-rw-r--r-- 1 u g 5 Jan 1 2020 bad\rname",
        "drwxr-xr-x 2 u g 4096 Jan 1 2020 second",
        "01-15-24  03:04PM  <DIR>  third",
    };
    std::vector<std::string> names;
    // Names are enough here, as the other fields are checked row by row in the tables above.
    for (const RemoteEntry& entry : parse_list(lines, clock)) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));
}

// Covers the overloads that take no clock. No TimeZone is set: both calls run in the zone of the
// machine, so their results can be compared whatever that zone is.
TEST(ParseList, WallClockVersionsAgreeWithAClockReadNow) {
    // The year is written out, so the result does not depend on the current time and the two calls
    // agree even if midnight or New Year falls between them.
    const std::string line = "-rw-r--r-- 1 u g 5 Jan 1 2020 f";
    ListingClock clock(ListingClock::system_now());
    EXPECT_EQ(parse_list_line(line), parse_list_line(line, clock));
    EXPECT_EQ(parse_list(std::vector<std::string>{line}).size(), 1u);
}

}  // namespace
}  // namespace zuvex
