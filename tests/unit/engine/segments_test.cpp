#include "engine/segments.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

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

TEST(SegmentTable, StealingNeverTakesWhatTheVictimAlreadyAskedFor) {
    struct Case {
        const char* label;
        std::int64_t asked;
        std::optional<std::int64_t> cut;  // absent: nothing stolen
    };
    // 10 MiB left at p; halving alone cuts at p + 5.5 MiB.
    const std::int64_t p = 3 * MiB;
    for (const Case& c : std::vector<Case>{{"asked less than half", p + 4 * MiB, p + 5 * MiB + 512 * KiB},
                                           {"asked past the half", p + 7 * MiB, p + 7 * MiB},
                                           {"too little left after what was asked", p + 9 * MiB, std::nullopt}}) {
        SegmentTable table;
        Segment victim{0, p, p + 10 * MiB, true};
        victim.asked = c.asked;
        table.assign({victim});
        Segment* stolen = table.acquire(true, CHUNK, MIN_SPLIT);
        ASSERT_EQ(stolen != nullptr, c.cut.has_value()) << c.label;
        if (stolen != nullptr) {
            EXPECT_EQ(stolen->start, *c.cut) << c.label;
        }
        expect_tiles(table, p + 10 * MiB);
    }
    // A slow victim's tail is shared by speed, also behind what it asked for.
    Segment slow{0, p, p + 25 * MiB / 8, true, 640 * 1024.0};
    slow.asked = p + 3 * MiB;
    EXPECT_FALSE(balanced_tail_cut(slow, 2560 * 1024.0, 2 * CHUNK).has_value());  // 0.2 s saved: not worth it
    slow.end = p + 12 * MiB;
    const std::optional<TailCut> cut = balanced_tail_cut(slow, 2560 * 1024.0, 2 * CHUNK);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->at, p + 3 * MiB);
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

// --- sharing a tail by speed ---------------------------------------------------------------------------

constexpr std::int64_t MARGIN = 2 * CHUNK;
constexpr std::int64_t P = 7 * MiB;  // the victim's position
constexpr double KIBS = 1024.0;      // one KiB per second

struct TailCase {
    const char* label;
    std::int64_t remaining;
    double victim_speed;
    double thief_speed;
    std::optional<std::int64_t> keep;  // bytes the victim keeps; absent: no cut
};

class TailCuts : public testing::TestWithParam<TailCase> {};

TEST_P(TailCuts, ShareTheTailSoBothFinishTogether) {
    const TailCase& c = GetParam();
    const Segment victim{0, P, P + c.remaining, true, c.victim_speed};
    const std::optional<TailCut> cut = balanced_tail_cut(victim, c.thief_speed, MARGIN);
    ASSERT_EQ(cut.has_value(), c.keep.has_value()) << c.label;
    if (!cut) return;
    EXPECT_EQ(cut->at, P + *c.keep) << c.label;
    // The saving is what the victim alone would take minus the later of the two shares.
    const double alone = static_cast<double>(c.remaining) / c.victim_speed;
    const double shared = std::max(static_cast<double>(*c.keep) / c.victim_speed,
                                   static_cast<double>(c.remaining - *c.keep) / c.thief_speed);
    EXPECT_NEAR(cut->saving_seconds, alone - shared, 1e-9) << c.label;
    EXPECT_GE(cut->saving_seconds, TAIL_CUT_MIN_SAVING_SECONDS) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TailCuts,
    testing::Values(
        // 4000 KiB at 1000 KiB/s against 1500 KiB/s: 1600 + 2400 KiB, both done after 1.6 s (not 4).
        TailCase{"proportional share", 4000 * KiB, 1000 * KIBS, 1500 * KIBS, 1600 * KiB},
        // A flow capped at a quarter: its proportional share (0.8 MiB) is less than two blocks.
        TailCase{"quarter-speed victim keeps two blocks", 4 * MiB, 640 * KIBS, 2560 * KIBS, MARGIN},
        // Equal paces halve the tail: 2 s instead of 4.
        TailCase{"equal paces halve", 4000 * KiB, 1000 * KIBS, 1000 * KIBS, 2000 * KiB},
        // 1500 KiB at 2.5 MiB/s: the victim keeps two blocks, both done after 0.41 s instead of 0.6.
        TailCase{"under a second of work at an equal pace", 1500 * KiB, 2500 * KIBS, 2500 * KIBS, std::nullopt},
        TailCase{"thief speed unknown", 4 * MiB, 640 * KIBS, 0, std::nullopt},
        TailCase{"victim speed unknown", 4 * MiB, 0, 2560 * KIBS, std::nullopt},
        // 1.25 MiB at 1 MiB/s: keeping two blocks leaves 1 s, only 0.25 s saved.
        TailCase{"saving below a new stream's worth", 1280 * KiB, 1024 * KIBS, 10240 * KIBS, std::nullopt},
        TailCase{"saving just worth a new stream", 1340 * KiB, 1024 * KIBS, 10240 * KIBS, MARGIN},
        // 1.2 MiB at 100 KiB/s: 12.3 s alone, 10.2 s with the two blocks it must keep.
        TailCase{"only the moving blocks stay", 1200 * KiB, 100 * KIBS, 10240 * KIBS, MARGIN},
        TailCase{"nothing beyond the two blocks", MARGIN, 100 * KIBS, 10240 * KIBS, std::nullopt}),
    [](const testing::TestParamInfo<TailCase>& info) {
        std::string name = info.param.label;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

struct TimedTailCase {
    const char* label;
    std::int64_t remaining;
    double victim_speed;
    double thief_speed;
    double stream_start;               // what the thief's new stream takes to its first byte
    std::optional<std::int64_t> keep;  // bytes the victim keeps; absent: no cut
};

TEST(TailCuts, OnceTheJobHasTimedAStreamItsStartIsCountedAndASmallerSavingPays) {
    for (const TimedTailCase& c : std::vector<TimedTailCase>{
             // 4000 KiB at 1000 KiB/s against 1500 KiB/s starting 0.2 s late: the victim keeps
             // (4000 + 300) * 0.4 = 1720 KiB, both done after 1.72 s.
             {"the thief's late start is made up", 4000 * KiB, 1000 * KIBS, 1500 * KIBS, 0.2, 1720 * KiB},
             // Under a second of work at an equal pace: 0.29 s saved, not shared while the cost of
             // a new stream is a guess, shared once it is known to be 20 ms.
             {"a short tail is shared", 1500 * KiB, 2500 * KIBS, 2500 * KIBS, 0.02, 775 * KiB},
             {"a stream slower to start than the tail", 1500 * KiB, 2500 * KIBS, 2500 * KIBS, 0.6, std::nullopt},
             // A slow victim keeps only the small timed margin, not the block it reads.
             {"a slow victim keeps the timed margin", 1200 * KiB, 100 * KIBS, 10240 * KIBS, 0.01,
              TAIL_CUT_TIMED_MARGIN},
             {"a saving below the timed threshold", 1100 * KiB, 10240 * KIBS, 10240 * KIBS, 0.01, std::nullopt}}) {
        const Segment victim{0, P, P + c.remaining, true, c.victim_speed};
        const std::optional<TailCut> cut =
            balanced_tail_cut(victim, c.thief_speed, TAIL_CUT_TIMED_MARGIN, std::numeric_limits<std::int64_t>::max(),
                              c.stream_start);
        ASSERT_EQ(cut.has_value(), c.keep.has_value()) << c.label;
        if (!cut) continue;
        EXPECT_EQ(cut->at, P + *c.keep) << c.label;
        const double alone = static_cast<double>(c.remaining) / c.victim_speed;
        const double shared = std::max(static_cast<double>(*c.keep) / c.victim_speed,
                                       c.stream_start + static_cast<double>(c.remaining - *c.keep) / c.thief_speed);
        EXPECT_NEAR(cut->saving_seconds, alone - shared, 1e-9) << c.label;
        EXPECT_GE(cut->saving_seconds, TAIL_CUT_MIN_SAVING_TIMED_SECONDS) << c.label;
    }
    // Through the table: a slow range keeps the timed margin once a stream start is known, the
    // block it reads before.
    SegmentTable table;
    table.assign({{0, P, P + 1200 * KiB, true, 100 * KIBS}});
    Segment* stolen = table.acquire(true, CHUNK, MIN_SPLIT, 10240 * KIBS, 0.01);
    ASSERT_NE(stolen, nullptr);
    EXPECT_EQ(stolen->start, P + TAIL_CUT_TIMED_MARGIN);
    table.assign({{0, P, P + 1200 * KiB, true, 100 * KIBS}});
    stolen = table.acquire(true, CHUNK, MIN_SPLIT, 10240 * KIBS);
    ASSERT_NE(stolen, nullptr);
    EXPECT_EQ(stolen->start, P + CHUNK);
}

TEST(TailCuts, IdleRangesAreNeverVictims) {
    const Segment idle{0, P, P + 4 * MiB, false, 640 * KIBS};
    EXPECT_FALSE(balanced_tail_cut(idle, 2560 * KIBS, MARGIN));
}

TEST(SegmentTable, KnownSpeedsShareByPaceWhereHalvingWouldLeaveASlowTail) {
    // 5 MiB left at a quarter of the thief's pace: the victim keeps 1 MiB, both done in 1.6 s.
    SegmentTable table;
    table.assign({{0, P, P + 5 * MiB, true, 640 * KIBS}});
    Segment* stolen = table.acquire(true, CHUNK, MIN_SPLIT, 2560 * KIBS);
    ASSERT_NE(stolen, nullptr);
    EXPECT_EQ(stolen->start, P + 1 * MiB);
    // A thief whose pace is unknown halves, as at the start of a transfer: p + 1 MiB + 2 MiB.
    table.assign({{0, P, P + 5 * MiB, true, 640 * KIBS}});
    stolen = table.acquire(true, CHUNK, MIN_SPLIT);
    ASSERT_NE(stolen, nullptr);
    EXPECT_EQ(stolen->start, P + 3 * MiB);
}

TEST(SegmentTable, SlowTailIsSharedBelowTheHalvingThreshold) {
    SegmentTable table;
    table.assign({{0, P, P + 3900 * KiB, true, 640 * KIBS}, {P + 3900 * KiB, 20 * MiB, 20 * MiB, false}});
    // A new worker (speed unknown) leaves the slow range alone, as before.
    EXPECT_EQ(table.acquire(true, CHUNK, MIN_SPLIT), nullptr);
    // A worker that moved 2.5 MiB/s on its previous range (4x the victim) takes four fifths:
    // the victim keeps 780 KiB, more than the block it reads.
    Segment* stolen = table.acquire(true, CHUNK, MIN_SPLIT, 2560 * KIBS);
    ASSERT_NE(stolen, nullptr);
    EXPECT_EQ(stolen->start, P + 780 * KiB);
    EXPECT_EQ(stolen->end, P + 3900 * KiB);
    EXPECT_TRUE(stolen->active);
    EXPECT_EQ(stolen->speed, 2560 * KIBS);  // the thief's last pace, until it has measured this one
    EXPECT_EQ(table[0].end, P + 780 * KiB);
    EXPECT_EQ(table[1].start, P + 780 * KiB);  // sorted by start
    // From that estimate the next thief at the same pace may halve the new range at once (0.61 s
    // saved) ...
    Segment* second = table.acquire(true, CHUNK, MIN_SPLIT, 2560 * KIBS);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->start, P + 780 * KiB + 1560 * KiB);
    // ... and the one after takes what the slow range has beyond the block it reads (0.42 s saved,
    // more than halving either new range would).
    Segment* third = table.acquire(true, CHUNK, MIN_SPLIT, 2560 * KIBS);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->start, P + CHUNK);
    expect_tiles(table, 20 * MiB);
}

TEST(SegmentTable, ThievesArrivingTogetherShareASlowTailSoAllFinishAboutTogether) {
    // The seven fast workers run out at once while the slow one has 12 MiB left (19 s alone). Each
    // thief in turn takes no more than it can move by the time all measured work would be done,
    // so the last ones still find a share worth taking.
    const std::int64_t end = P + 12 * MiB;
    SegmentTable table;
    table.assign({{0, P, end, true, 640 * KIBS}});
    for (int thief = 0; thief < 7; ++thief) {
        ASSERT_NE(table.acquire(true, CHUNK, MIN_SPLIT, 2560 * KIBS), nullptr) << "thief " << thief;
    }
    expect_tiles(table, end);
    const double ideal = static_cast<double>(12 * MiB) / (7 * 2560 * KIBS + 640 * KIBS);  // 0.66 s
    double last = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        last = std::max(last, static_cast<double>(table[i].remaining()) / table[i].speed);
    }
    // The slow range keeps at least the block it reads: 0.8 s at its pace.
    EXPECT_LE(last, std::max(1.25 * ideal, static_cast<double>(CHUNK) / (640 * KIBS)) + 1e-9) << "last ends after " << last << " s";
}

TEST(SegmentTable, SlowStealPicksTheLargestSavingThenTheFirstOnATie) {
    SegmentTable table;
    table.assign({{0, 0, 3 * MiB, true, 640 * KIBS},
                  {10 * MiB, 10 * MiB, 13 * MiB, true, 320 * KIBS},  // slower: it would finish last
                  {20 * MiB, 20 * MiB, 23 * MiB, true, 320 * KIBS}});
    Segment* stolen = table.acquire(true, CHUNK, MIN_SPLIT, 2560 * KIBS);
    ASSERT_NE(stolen, nullptr);
    EXPECT_EQ(stolen->start, 10 * MiB + CHUNK);
}

TEST(SegmentTable, ReleaseForgetsTheSpeed) {
    SegmentTable table;
    table.assign({{0, 0, 10 * MiB, false}});
    Segment* held = table.acquire(false, CHUNK, MIN_SPLIT);
    held->speed = 1e6;
    table.release(held);
    EXPECT_EQ(table[0].speed, 0);
}

// Eight workers in simulated time, one of them on a flow capped at a quarter of the others'. The
// table only ever sees what the engine gives it: each range's worker speed once measured, and a
// thief's speed on its previous range. Every range a worker takes starts moving only after a
// tenth of a second (a new request or data connection). The slow flow's tail must not hold up the
// end of the file, at the sizes users move: at 128 MiB the tail is a large part of the whole.
TEST(SegmentTable, SlowFlowFinishesCloseToTheIdealTime) {
    const double fast = 2.5 * 1048576.0;
    const std::vector<double> speeds = {fast, fast, fast, fast / 4, fast, fast, fast, fast};
    const double dt = 0.01;
    const double stream_start = 0.1;
    const double measured_after = 1.0;  // a range's own speed is known after a second of moving

    for (const std::int64_t size : {128 * MiB, 512 * MiB}) {
        const double ideal = static_cast<double>(size) / (7 * fast + fast / 4);
        // Halving only; speeds known; speeds and the new streams' start known (as the engine
        // times them).
        for (int mode : {0, 1, 2}) {
            const bool known_speeds = mode >= 1;
            const double timed_start = mode == 2 ? stream_start : -1;
            SegmentTable table;
            table.assign_whole(size);
            table.presplit(8, MIN_SPLIT);
            std::vector<Segment*> held(speeds.size(), nullptr);
            std::vector<double> previous(speeds.size(), 0.0);
            std::vector<double> held_since(speeds.size(), 0.0);
            std::vector<bool> ended(speeds.size(), false);
            std::vector<double> carry(speeds.size(), 0.0);
            double t = 0;
            for (; t < 10 * ideal; t += dt) {
                bool any = false;
                for (std::size_t w = 0; w < speeds.size(); ++w) {
                    if (ended[w]) continue;
                    if (held[w] == nullptr) {
                        held[w] = table.acquire(true, CHUNK, MIN_SPLIT, known_speeds ? previous[w] : 0, timed_start);
                        // A worker finding nothing ends, as in the engine.
                        if (held[w] == nullptr) {
                            ended[w] = true;
                            continue;
                        }
                        held_since[w] = t;
                    }
                    any = true;
                    if (t - held_since[w] < stream_start) continue;
                    Segment& s = *held[w];
                    carry[w] += speeds[w] * dt;
                    const auto step = std::min(static_cast<std::int64_t>(carry[w]), s.end - s.pos);
                    carry[w] -= static_cast<double>(step);
                    s.pos += step;
                    if (known_speeds && t - held_since[w] >= stream_start + measured_after) s.speed = speeds[w];
                    if (s.complete()) {
                        previous[w] = speeds[w];
                        table.release(held[w]);
                        held[w] = nullptr;
                    }
                }
                if (!any) break;
            }
            EXPECT_EQ(table.done_bytes(), size);
            expect_tiles(table, size);
            if (known_speeds) {
                EXPECT_LT(t, 1.05 * ideal) << size / MiB << " MiB: finished after " << t << " s, ideal " << ideal << " s";
            } else {
                EXPECT_GT(t, 1.10 * ideal) << size / MiB << " MiB: halving alone was expected to leave a slow tail";
            }
        }
    }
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
