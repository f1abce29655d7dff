#include "engine/segments.h"

#include <algorithm>
#include <cmath>

namespace zuvex {

void SegmentTable::assign(const std::vector<Segment>& segments) {
    _segments.clear();
    for (const Segment& segment : segments) _segments.push_back(std::make_unique<Segment>(segment));
    sort();
}

Segment* SegmentTable::largest(bool active) const noexcept {
    Segment* best = nullptr;
    for (const auto& segment : _segments) {
        // Strictly greater: the first in list order wins a tie.
        if (segment->active == active && (best == nullptr || segment->remaining() > best->remaining())) {
            best = segment.get();
        }
    }
    return best;
}

Segment* SegmentTable::add_cut(Segment& victim, std::int64_t cut, bool active) {
    auto piece = std::make_unique<Segment>(Segment{cut, cut, victim.end, active});
    victim.end = cut;
    Segment* raw = piece.get();
    _segments.push_back(std::move(piece));
    return raw;
}

void SegmentTable::sort() {
    std::stable_sort(_segments.begin(), _segments.end(),
                     [](const auto& a, const auto& b) { return a->start < b->start; });
}

void SegmentTable::presplit(int n, std::int64_t min_split) {
    for (int i = 0; i < n - 1; ++i) {
        Segment* victim = largest(false);
        if (victim == nullptr || victim->remaining() < 2 * min_split) break;
        add_cut(*victim, victim->pos + victim->remaining() / 2, false);
    }
    sort();
}

std::optional<TailCut> balanced_tail_cut(const Segment& victim, double thief_speed, std::int64_t margin,
                                         std::int64_t most, double stream_start) {
    const double v = victim.speed;
    if (!victim.active || v <= 0 || thief_speed <= 0) return std::nullopt;
    const bool timed = stream_start >= 0;
    const double delay = timed ? stream_start : 0.0;
    const std::int64_t remaining = victim.remaining();
    const auto share = static_cast<std::int64_t>(
        std::ceil((static_cast<double>(remaining) + delay * thief_speed) * v / (v + thief_speed)));
    const std::int64_t keep = std::max({share, margin, victim.asked - victim.pos});
    const std::int64_t piece = std::min(remaining - keep, most);
    if (piece <= 0) return std::nullopt;
    const double alone = static_cast<double>(remaining) / v;
    const double shared =
        std::max(static_cast<double>(remaining - piece) / v, delay + static_cast<double>(piece) / thief_speed);
    const double saving = alone - shared;
    if (saving < (timed ? TAIL_CUT_MIN_SAVING_TIMED_SECONDS : TAIL_CUT_MIN_SAVING_SECONDS)) return std::nullopt;
    return TailCut{victim.end - piece, saving};
}

Segment* SegmentTable::steal_balanced_tail(double thief_speed, std::int64_t margin, double stream_start) {
    // When several workers run out at about the same time, a thief that took all of its pairwise
    // share would leave the next ones too little to cut: it takes what it can move by the time all
    // measured work would be done if every measured worker and itself shared it.
    double work = 0;
    double pace = thief_speed;
    for (const auto& segment : _segments) {
        if (segment->active && segment->speed > 0) {
            work += static_cast<double>(segment->remaining());
            pace += segment->speed;
        }
    }
    // A thief whose new stream starts `delay` late ends with the others when all finish at
    // (work + thief_speed * delay) / pace.
    const double delay = std::max(0.0, stream_start);
    const double thief_time = (work + thief_speed * delay) / pace - delay;
    if (thief_time <= 0) return nullptr;
    const auto most = static_cast<std::int64_t>(std::ceil(thief_speed * thief_time));
    Segment* victim = nullptr;
    std::optional<TailCut> best;
    for (const auto& segment : _segments) {
        const std::optional<TailCut> cut = balanced_tail_cut(*segment, thief_speed, margin, most, stream_start);
        // Strictly greater: the first in list order wins a tie.
        if (cut && (!best || cut->saving_seconds > best->saving_seconds)) {
            best = cut;
            victim = segment.get();
        }
    }
    if (victim == nullptr) return nullptr;
    Segment* stolen = add_cut(*victim, best->at, true);
    // Until the thief has measured its new range, its last pace is the best guess, so that later
    // thieves can already judge whether sharing this range pays.
    stolen->speed = thief_speed;
    sort();
    return stolen;
}

Segment* SegmentTable::steal_half(std::int64_t chunk, std::int64_t min_split) {
    Segment* victim = largest(true);
    // The victim keeps two blocks beyond its position, so the block it is moving is never cut.
    const std::int64_t margin = 2 * chunk;
    if (victim == nullptr || victim->remaining() < std::max(2 * min_split, 4 * margin)) return nullptr;
    std::int64_t mid = victim->pos + margin + (victim->remaining() - margin) / 2;
    if (victim->asked > mid) {
        // Never the bytes the victim's stream already asked for: they reach the victim anyway.
        if (victim->end - victim->asked < min_split) return nullptr;
        mid = victim->asked;
    }
    Segment* stolen = add_cut(*victim, mid, true);
    sort();
    return stolen;
}

Segment* SegmentTable::acquire(bool may_steal, std::int64_t chunk, std::int64_t min_split, double thief_speed,
                               double stream_start) {
    for (const auto& segment : _segments) {
        if (!segment->active && !segment->complete()) {
            segment->active = true;
            return segment.get();
        }
    }
    if (!may_steal) return nullptr;
    // With both paces known the cut can make victim and thief finish together, down to ranges far
    // below what halving would touch; the victim keeps only the block it is reading when its share
    // is smaller (a second block costs a slow flow more than a second at the very end of the file).
    if (thief_speed > 0) {
        const std::int64_t margin = stream_start >= 0 ? std::min(chunk, TAIL_CUT_TIMED_MARGIN) : chunk;
        if (Segment* stolen = steal_balanced_tail(thief_speed, margin, stream_start)) return stolen;
    }
    return steal_half(chunk, min_split);
}

void SegmentTable::release(Segment* segment) noexcept {
    if (segment != nullptr) {
        segment->active = false;
        segment->speed = 0;
        segment->asked = 0;
    }
}

std::int64_t SegmentTable::done_bytes() const noexcept {
    std::int64_t done = 0;
    for (const auto& segment : _segments) done += std::max<std::int64_t>(0, std::min(segment->pos, segment->end) - segment->start);
    return done;
}

int SegmentTable::active_count() const noexcept {
    return static_cast<int>(std::count_if(_segments.begin(), _segments.end(), [](const auto& s) { return s->active; }));
}

std::int64_t SegmentTable::largest_remaining() const noexcept {
    std::int64_t best = 0;
    for (const auto& segment : _segments) best = std::max(best, segment->remaining());
    return best;
}

JobSnapshot SegmentTable::snapshot() const {
    JobSnapshot spans;
    spans.reserve(_segments.size());
    for (const auto& s : _segments) spans.push_back({s->start, s->pos, s->end, s->active});
    return spans;
}

}  // namespace zuvex
