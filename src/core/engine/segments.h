#pragma once
// Byte ranges of one file and the rules that hand them out: pure bookkeeping over half-open
// ranges [start, end), no I/O and no lock of its own (the job's lock guards a SegmentTable).
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace zuvex {

// End of the single range of a download whose size the server does not tell (2^62).
inline constexpr std::int64_t UNKNOWN_SIZE_END = std::int64_t{1} << 62;

struct Segment {
    std::int64_t start = 0;
    std::int64_t pos = 0;  // next byte to move; start <= pos
    std::int64_t end = 0;  // exclusive; lowered when another worker steals the tail
    bool active = false;   // a worker holds it
    double speed = 0;      // its worker's recent bytes per second, or an estimate; 0 while unknown
    // The first byte its worker's stream has not asked for yet; 0 where the stream does not ask
    // ahead. A thief never cuts before it: those bytes reach the victim anyway.
    std::int64_t asked = 0;

    std::int64_t remaining() const noexcept { return end > pos ? end - pos : 0; }
    bool complete() const noexcept { return remaining() == 0; }
};

// One entry of the segment map: (start, pos, end, active).
struct SegmentSpan {
    std::int64_t start = 0;
    std::int64_t pos = 0;
    std::int64_t end = 0;
    bool active = false;
    bool operator==(const SegmentSpan&) const = default;
};
using JobSnapshot = std::vector<SegmentSpan>;

// Once speeds are known, a thief shares a range's tail so that both finish together. A cut is
// made only when it clearly beats what the thief's new stream costs (a request, a data connection,
// TCP's slow start): a projected saving of at least this many seconds while that cost is unknown.
inline constexpr double TAIL_CUT_MIN_SAVING_SECONDS = 0.3;
// Once the job has timed its own new streams (request to first byte), the thief's share is
// balanced with that delay counted, and a cut pays when it saves at least this much more ...
inline constexpr double TAIL_CUT_MIN_SAVING_TIMED_SECONDS = 0.05;
// ... and the victim keeps only this much beyond its position: a cut inside the block it is
// reading costs it nothing (it writes up to the new end and drops the rest), while every byte
// left to a slow flow at the very end of the file holds up the whole transfer.
inline constexpr std::int64_t TAIL_CUT_TIMED_MARGIN = 64 * 1024;

// A cut of an active range that lets another worker share its tail.
struct TailCut {
    std::int64_t at = 0;        // the thief's range starts here
    double saving_seconds = 0;  // how much earlier both finish than the victim alone would
};

// Where to cut `victim` so that it and a thief moving at `thief_speed` bytes/s are projected to
// finish together: the victim keeps remaining * v / (v + thief_speed), never less than `margin`
// beyond its position nor less than it already asked for; the thief takes the rest of the tail,
// but never more than `most` bytes (the victim keeps those too, for other thieves to share).
// With `stream_start` (seconds a new stream of this job takes to deliver its first byte; negative
// while unknown) the thief is projected to start that much later, so the victim keeps
// (remaining + stream_start * thief_speed) * v / (v + thief_speed), and a saving of
// TAIL_CUT_MIN_SAVING_TIMED_SECONDS is enough.
// Absent when either speed is unknown or the saving would not pay for the thief's new stream.
std::optional<TailCut> balanced_tail_cut(const Segment& victim, double thief_speed, std::int64_t margin,
                                         std::int64_t most = std::numeric_limits<std::int64_t>::max(),
                                         double stream_start = -1);

class SegmentTable {
public:
    // Segments live at stable addresses for the table's life, so a worker may keep a pointer to
    // the range it holds while others split and re-sort the list.
    void assign(const std::vector<Segment>& segments);
    // A single range [0, end).
    void assign_whole(std::int64_t end) { assign({Segment{0, 0, end, false}}); }

    // Halves the largest inactive range up to n - 1 times, never below 2 * min_split.
    void presplit(int n, std::int64_t min_split);

    // The first idle unfinished range, marked active; else, when `may_steal`: when the thief's
    // speed on its previous range is known (`thief_speed` > 0), the tail of the active range whose
    // sharing saves the most time (balanced_tail_cut; the new range starts with the thief's speed
    // as its estimate), no larger than the thief can move by the time every measured range would
    // end if all shared the work; else a new range halved off the busiest active one; else null.
    // `stream_start`: what a new stream of this job takes to deliver its first byte, in seconds,
    // negative while unknown (see balanced_tail_cut); once known, the victim keeps
    // TAIL_CUT_TIMED_MARGIN rather than a block.
    Segment* acquire(bool may_steal, std::int64_t chunk, std::int64_t min_split, double thief_speed = 0,
                     double stream_start = -1);
    void release(Segment* segment) noexcept;

    std::int64_t done_bytes() const noexcept;
    int active_count() const noexcept;
    std::int64_t largest_remaining() const noexcept;
    std::size_t size() const noexcept { return _segments.size(); }
    const Segment& operator[](std::size_t i) const { return *_segments[i]; }
    JobSnapshot snapshot() const;

private:
    Segment* largest(bool active) const noexcept;
    Segment* steal_balanced_tail(double thief_speed, std::int64_t margin, double stream_start);
    Segment* steal_half(std::int64_t chunk, std::int64_t min_split);
    Segment* add_cut(Segment& victim, std::int64_t cut, bool active);
    void sort();

    std::vector<std::unique_ptr<Segment>> _segments;
};

}  // namespace zuvex
