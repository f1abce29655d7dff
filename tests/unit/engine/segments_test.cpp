#include "engine/segments.h"

#include <gtest/gtest.h>

namespace zuvex {

void PrintTo(const SegmentSpan& s, std::ostream* os) {
    *os << "(" << s.start << ", " << s.pos << ", " << s.end << (s.active ? ", active)" : ")");
}

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;
constexpr std::int64_t CHUNK = 512 * KiB;
constexpr std::int64_t MIN_SPLIT = 2 * MiB;

JobSnapshot spans(std::initializer_list<SegmentSpan> list) { return JobSnapshot(list); }

// The ranges of a table must tile [0, size) without gap or overlap.
void expect_tiles(const SegmentTable& table, std::int64_t size) {
    std::int64_t next = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].start, next) << "range " << i;
        EXPECT_LE(table[i].start, table[i].pos);
        next = table[i].end;
    }
    EXPECT_EQ(next, size);
}

TEST(SegmentTable, PresplitCutsIntoEqualQuarters) {
    SegmentTable table;
    table.assign_whole(100 * MiB);
    table.presplit(4, MIN_SPLIT);
    EXPECT_EQ(table.snapshot(), spans({{0, 0, 25 * MiB, false},
                                       {25 * MiB, 25 * MiB, 50 * MiB, false},
                                       {50 * MiB, 50 * MiB, 75 * MiB, false},
                                       {75 * MiB, 75 * MiB, 100 * MiB, false}}));
}

struct PresplitCase {
    std::int64_t size;
    int n;
    std::size_t expected_ranges;
};

class PresplitSizes : public testing::TestWithParam<PresplitCase> {};

TEST_P(PresplitSizes, NeverCutsBelowTwiceMinSplit) {
    SegmentTable table;
    table.assign_whole(GetParam().size);
    table.presplit(GetParam().n, MIN_SPLIT);
    EXPECT_EQ(table.size(), GetParam().expected_ranges);
    expect_tiles(table, GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PresplitSizes,
                         testing::Values(PresplitCase{2 * MIN_SPLIT - 1, 8, 1},  // too small to cut at all
                                         PresplitCase{2 * MIN_SPLIT, 8, 2},      // one cut, two halves of min_split
                                         PresplitCase{10 * MiB, 1, 1},           // n = 1: no cut
                                         PresplitCase{10 * MiB, 8, 4},           // 5,5 -> 2.5 x4; 2.5 < 4 stops
                                         PresplitCase{0, 4, 1}));

// A tie goes to the first range in list order: the older piece, not the one just cut off.
TEST(SegmentTable, PresplitOnTopOfResumedRangesSkipsFinishedOnes) {
    SegmentTable table;
    table.assign({{0, 40 * MiB, 40 * MiB, false}, {40 * MiB, 40 * MiB, 100 * MiB, false}});
    table.presplit(3, MIN_SPLIT);
    EXPECT_EQ(table.snapshot(), spans({{0, 40 * MiB, 40 * MiB, false},
                                       {40 * MiB, 40 * MiB, 55 * MiB, false},
                                       {55 * MiB, 55 * MiB, 70 * MiB, false},
                                       {70 * MiB, 70 * MiB, 100 * MiB, false}}));
}

TEST(SegmentTable, AcquireHandsOutIdleRangesInOrderThenNothing) {
    SegmentTable table;
    table.assign({{0, 10, 10, false}, {10, 10, 20, false}, {20, 25, 30, false}});
    Segment* first = table.acquire(false, CHUNK, MIN_SPLIT);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->start, 10);  // the complete range [0, 10) is skipped
    EXPECT_TRUE(first->active);
    Segment* second = table.acquire(false, CHUNK, MIN_SPLIT);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->start, 20);
    EXPECT_EQ(table.acquire(false, CHUNK, MIN_SPLIT), nullptr);
    table.release(first);
    EXPECT_EQ(table.acquire(false, CHUNK, MIN_SPLIT), first);
}

TEST(SegmentTable, StealingCutsTheBusiestRangeBehindTwoBlocksOfMargin) {
    // 5 MiB left at p: cut at p + 1 MiB (margin) + 2 MiB (half of the other 4).
    const std::int64_t p = 3 * MiB;
    SegmentTable table;
    table.assign({{0, p, p + 5 * MiB, true}});
    Segment* stolen = table.acquire(true, CHUNK, MIN_SPLIT);
    ASSERT_NE(stolen, nullptr);
    EXPECT_EQ(table.snapshot(), spans({{0, p, p + 3 * MiB, true}, {p + 3 * MiB, p + 3 * MiB, p + 5 * MiB, true}}));
    EXPECT_EQ(stolen->start, p + 3 * MiB);
}

TEST(SegmentTable, StealingLeavesSmallRangesAlone) {
    SegmentTable table;
    table.assign({{0, 0, 3 * MiB + 900 * KiB, true}});
    EXPECT_EQ(table.acquire(true, CHUNK, MIN_SPLIT), nullptr);
    // Exactly at the threshold a cut is allowed.
    table.assign({{0, 0, 4 * MiB, true}});
    EXPECT_NE(table.acquire(true, CHUNK, MIN_SPLIT), nullptr);
}

TEST(SegmentTable, StealingPicksTheFirstOfEqualVictimsAndKeepsOrder) {
    SegmentTable table;
    table.assign({{0, 0, 10 * MiB, true}, {10 * MiB, 10 * MiB, 20 * MiB, true}});
    Segment* stolen = table.acquire(true, CHUNK, MIN_SPLIT);
    ASSERT_NE(stolen, nullptr);
    EXPECT_EQ(stolen->start, 1 * MiB + 9 * MiB / 2);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[1].start, stolen->start);  // sorted by start
    expect_tiles(table, 20 * MiB);
}

TEST(SegmentTable, PointersStayValidAcrossSplits) {
    SegmentTable table;
    table.assign_whole(64 * MiB);
    Segment* held = table.acquire(true, CHUNK, MIN_SPLIT);
    for (int i = 0; i < 5; ++i) ASSERT_NE(table.acquire(true, CHUNK, MIN_SPLIT), nullptr);
    held->pos += 1;  // the worker still writes through its pointer
    EXPECT_EQ(table[0].pos, 1);
    expect_tiles(table, 64 * MiB);
}

TEST(SegmentTable, DoneBytesCountsEachRangeUpToItsEnd) {
    SegmentTable table;
    table.assign({{0, 10, 10, false}, {10, 15, 20, true}, {20, 20, 30, false}});
    EXPECT_EQ(table.done_bytes(), 15);
    EXPECT_EQ(table.active_count(), 1);
    EXPECT_EQ(table.largest_remaining(), 10);
}

TEST(SegmentTable, EmptyFileHasNothingToHandOut) {
    SegmentTable table;
    table.assign_whole(0);
    EXPECT_EQ(table.acquire(true, CHUNK, MIN_SPLIT), nullptr);
    EXPECT_EQ(table.done_bytes(), 0);
}

TEST(SegmentTable, ManyWorkersStealingNeverOverlap) {
    // Work stealing simulated step by step: every worker moves one block, then an idle worker takes
    // work; at the end the ranges still tile the file and every byte was moved exactly once.
    const std::int64_t size = 200 * MiB + 12345;
    SegmentTable table;
    table.assign_whole(size);
    table.presplit(4, MIN_SPLIT);
    std::vector<Segment*> held(8, nullptr);
    std::int64_t moved = 0;
    for (int round = 0; round < 100000; ++round) {
        bool any = false;
        for (auto& segment : held) {
            if (segment == nullptr) segment = table.acquire(true, CHUNK, MIN_SPLIT);
            if (segment == nullptr) continue;
            any = true;
            const std::int64_t step = std::min(CHUNK, segment->end - segment->pos);
            segment->pos += step;
            moved += step;
            if (segment->complete()) {
                table.release(segment);
                segment = nullptr;
            }
        }
        if (!any) break;
    }
    EXPECT_EQ(moved, size);
    EXPECT_EQ(table.done_bytes(), size);
    expect_tiles(table, size);
}

}  // namespace
}  // namespace zuvex
