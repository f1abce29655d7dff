#pragma once
// Byte ranges of one file and the rules that hand them out: pure bookkeeping over half-open
// ranges [start, end), no I/O and no lock of its own (the job's lock guards a SegmentTable).
#include <cstdint>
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
    double speed = 0;      // its worker's recent bytes per second; 0 while unknown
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

// A slow connection's tail is cut only when that clearly beats the cost of the thief's new
// connection: a projected saving of at least this many seconds ...
inline constexpr double SLOW_STEAL_MIN_SAVING_SECONDS = 1.5;
// ... by a thief at least this many times faster than the victim.
inline constexpr double SLOW_STEAL_MIN_SPEEDUP = 1.5;

// A cut of an active range that lets a faster worker share its tail.
struct TailCut {
    std::int64_t at = 0;        // the thief's range starts here
    double saving_seconds = 0;  // how much earlier both finish than the victim alone would
};

// Where to cut `victim` so that it and a thief moving at `thief_speed` bytes/s are projected to
// finish together: the victim keeps remaining * v / (v + thief_speed), never less than `margin`
// beyond its position nor less than it already asked for. Absent when speeds are unknown, the thief is not clearly faster, or the
// saving would not pay for a new connection.
std::optional<TailCut> slow_tail_cut(const Segment& victim, double thief_speed, std::int64_t margin);

class SegmentTable {
public:
    // Segments live at stable addresses for the table's life, so a worker may keep a pointer to
    // the range it holds while others split and re-sort the list.
    void assign(const std::vector<Segment>& segments);
    // A single range [0, end).
    void assign_whole(std::int64_t end) { assign({Segment{0, 0, end, false}}); }

    // Halves the largest inactive range up to n - 1 times, never below 2 * min_split.
    void presplit(int n, std::int64_t min_split);

    // The first idle unfinished range, marked active; else, when `may_steal`, a new range cut
    // from the tail of the busiest active one; else, when the thief's speed on its previous range
    // is known (`thief_speed` > 0), the tail of the much slower range whose sharing saves the most
    // time (slow_tail_cut); else null.
    Segment* acquire(bool may_steal, std::int64_t chunk, std::int64_t min_split, double thief_speed = 0);
    void release(Segment* segment) noexcept;

    std::int64_t done_bytes() const noexcept;
    int active_count() const noexcept;
    std::int64_t largest_remaining() const noexcept;
    std::size_t size() const noexcept { return _segments.size(); }
    const Segment& operator[](std::size_t i) const { return *_segments[i]; }
    JobSnapshot snapshot() const;

private:
    Segment* largest(bool active) const noexcept;
    Segment* steal_slow_tail(double thief_speed, std::int64_t margin);
    Segment* add_cut(Segment& victim, std::int64_t cut, bool active);
    void sort();

    std::vector<std::unique_ptr<Segment>> _segments;
};

}  // namespace zuvex
