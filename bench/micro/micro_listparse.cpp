// LIST/MLSD parsing throughput (lines per second, one core). Goal: >= 1,000,000 typical Unix
// lines/s. The RE2 baseline only matches the Unix pattern (no entry built): it shows what a
// compiled-regex parser would cost before doing any of the work.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "sessions/listparse/listparse.h"

namespace {

using zuvex::ListingClock;

constexpr double NOW = 1718452800.0;  // 2024-06-15 12:00 UTC
constexpr int LINES = 10000;

const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A listing as vsftpd/ProFTPD print it: mostly files, some folders and links; names from 5 to
// 40 characters (half beyond the small-string buffer); recent files with a time of day, older
// ones with a year. A real folder holds files made in batches: its dates come from a pool of
// `distinct_days` days (the worst case, every line on another day, is measured too).
std::vector<std::string> unix_listing(int distinct_days) {
    std::vector<std::string> lines;
    std::srand(42);
    for (int i = 0; i < LINES; ++i) {
        int kind = i % 10;
        const char* perms = kind == 0 ? "drwxr-xr-x" : kind == 1 ? "lrwxrwxrwx" : "-rw-r--r--";
        std::string name = "file_" + std::to_string(i);
        name += std::string(static_cast<std::size_t>(std::rand() % 30), 'x');
        name += kind == 0 ? "" : ".dat";
        if (kind == 1) name += " -> ../shared/" + name;
        int date = std::rand() % distinct_days;
        int month = date % 12;
        int day = 1 + (date / 12) % 28;
        char when[16];
        if (date % 3 == 0)
            std::snprintf(when, sizeof when, "%5d", 2015 + (date / 336) % 9);
        else
            std::snprintf(when, sizeof when, "%02d:%02d", std::rand() % 24, std::rand() % 60);
        char line[512];
        std::snprintf(line, sizeof line, "%s    1 tuser    tuser    %10d %s %2d %s %s", perms, std::rand(),
                      MONTHS[month], day, when, name.c_str());
        lines.emplace_back(line);
    }
    return lines;
}

std::vector<std::string> mlsd_listing() {
    std::vector<std::string> lines;
    for (int i = 0; i < LINES; ++i) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "modify=2024%02d%02d101112;perm=adfrw;size=%d;type=%s;unique=803U%d;UNIX.group=1000;"
                      "UNIX.groupname=tuser;UNIX.mode=0644;UNIX.owner=1000;UNIX.ownername=tuser; file_%d.dat",
                      1 + i % 12, 1 + i % 28, i * 37, i % 10 == 0 ? "dir" : "file", i, i);
        lines.emplace_back(line);
    }
    return lines;
}

std::vector<std::string> dos_listing() {
    std::vector<std::string> lines;
    for (int i = 0; i < LINES; ++i) {
        char line[256];
        if (i % 10 == 0)
            std::snprintf(line, sizeof line, "%02d-%02d-24  %02d:%02dPM       <DIR>          Folder %d", 1 + i % 12,
                          1 + i % 28, 1 + i % 12, i % 60, i);
        else
            std::snprintf(line, sizeof line, "%02d-%02d-24  %02d:%02dAM             %8d report %d.pdf", 1 + i % 12,
                          1 + i % 28, 1 + i % 12, i % 60, i * 91, i);
        lines.emplace_back(line);
    }
    return lines;
}

constexpr int TYPICAL_DAYS = 100;
constexpr int SPREAD_DAYS = 3024;  // 12 months x 28 days x 9 years: no two batches share a day

// Listing dates are local. Zone 0: the system's (TZ unset, /etc/localtime, as users run it);
// zone 1: Paris rules given as a POSIX TZ string (cheaper for the C library's mktime).
void use_zone(std::int64_t zone) {
    if (zone == 0)
        ::unsetenv("TZ");
    else
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
}

// One clock per listing, as a session reading a whole listing uses it.
void BM_UnixLines(benchmark::State& state) {
    use_zone(state.range(1));
    const std::vector<std::string> lines = unix_listing(static_cast<int>(state.range(0)));
    std::size_t parsed = 0;
    for (auto _ : state) {
        ListingClock clock(NOW);
        for (const std::string& line : lines) {
            auto entry = zuvex::parse_list_line(line, clock);
            parsed += entry.has_value();
            benchmark::DoNotOptimize(entry);
        }
    }
    if (parsed != lines.size() * state.iterations()) state.SkipWithError("a line did not parse");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_UnixLines)
    ->ArgNames({"days", "zone"})
    ->Args({TYPICAL_DAYS, 0})
    ->Args({TYPICAL_DAYS, 1})
    ->Args({SPREAD_DAYS, 0})
    ->Args({SPREAD_DAYS, 1});

// The whole listing through parse_list (entries collected into a vector).
void BM_UnixParseList(benchmark::State& state) {
    use_zone(0);
    const std::vector<std::string> lines = unix_listing(TYPICAL_DAYS);
    for (auto _ : state) {
        ListingClock clock(NOW);
        benchmark::DoNotOptimize(zuvex::parse_list(lines, clock));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_UnixParseList);

// The single-line wall-clock overload reads the clock and converts dates afresh on every call.
void BM_UnixLinesWallClockEachLine(benchmark::State& state) {
    use_zone(0);
    const std::vector<std::string> lines = unix_listing(TYPICAL_DAYS);
    for (auto _ : state)
        for (const std::string& line : lines) benchmark::DoNotOptimize(zuvex::parse_list_line(line));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_UnixLinesWallClockEachLine);

void BM_MlsdLines(benchmark::State& state) {
    const std::vector<std::string> lines = mlsd_listing();
    for (auto _ : state)
        for (const std::string& line : lines) benchmark::DoNotOptimize(zuvex::parse_mlsd_line(line));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_MlsdLines);

void BM_DosLines(benchmark::State& state) {
    use_zone(0);
    const std::vector<std::string> lines = dos_listing();
    for (auto _ : state) {
        ListingClock clock(NOW);
        for (const std::string& line : lines) benchmark::DoNotOptimize(zuvex::parse_list_line(line, clock));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_DosLines);

// Baseline: RE2 full match of the Unix pattern with its nine captures, nothing else.
void BM_Re2UnixPatternMatchOnly(benchmark::State& state) {
    const std::vector<std::string> lines = unix_listing(TYPICAL_DAYS);
    const RE2 pattern(
        R"(([-ldbcpsDw][\w\-+.@]{9,10})\s+(\d+)\s+(\S+)\s+(?:(\S+)\s+)?(\d+)\s+([A-Za-z]{3})\s+)"
        R"((\d{1,2})\s+(\d{1,2}:\d{2}|\d{4})\s(.+))");
    re2::StringPiece perms, links, owner, group, size, month, day, time, name;
    std::size_t matched = 0;
    for (auto _ : state)
        for (const std::string& line : lines)
            matched += RE2::FullMatch(line, pattern, &perms, &links, &owner, &group, &size, &month, &day, &time, &name);
    if (matched != lines.size() * state.iterations()) state.SkipWithError("the pattern did not match");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_Re2UnixPatternMatchOnly);

}  // namespace
