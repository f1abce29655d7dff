#pragma once
// How far a download over SSH lets the server run ahead of its reader: the SFTP reads kept in
// flight, or the window of an exec'd command's output (SCP).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace zuvex {

// The delivery rate times a few round trips, so the link stays busy, and no further: bytes
// queued beyond that only add memory traffic on both ends, which a busy machine pays for in
// throughput (loopback under load: 32 MiB ahead moved 0.58-0.79x what OpenSSH's sftp did, 4 MiB
// 1.04-1.67x). The round trip is the session's quickest answer to a lone request.
// The floor follows the rate too: 20 ms of it, from 512 KiB up to 4 MiB. A fixed 4 MiB floor
// queued well over a second of data on each connection of a throttled segmented download (8 x
// 20 Mbit/s: 0.65-0.70x the throughput of lftp, 1.12x with this floor), and a segment's thief
// cannot take the bytes its victim has already asked for. Until the first sample the depth is
// that floor's top: starting at 512 KiB cost a long round trip its first second (+50 ms, 64 MiB:
// 1.54x OpenSSH's sftp instead of 2.27x).
class ReadAhead {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t MIN_BYTES = 512u << 10;
    static constexpr std::uint64_t FAST_FLOOR_BYTES = 4u << 20;
    static constexpr double FLOOR_SECONDS = 0.02;
    static constexpr double ROUND_TRIPS = 4.0;
    static constexpr double MAX_SECONDS = 1.0;
    static constexpr double SAMPLE_SECONDS = 0.25;

    explicit ReadAhead(std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max(),
                       Clock::time_point now = Clock::now())
        : _max(std::max(max_bytes, MIN_BYTES)), _bytes(std::min(FAST_FLOOR_BYTES, _max)), _sample_start(now) {}

    std::uint64_t bytes() const { return _bytes; }

    // Counts bytes handed to the reader; once a sample of SAMPLE_SECONDS or more is complete,
    // sizes the read-ahead from its rate.
    void delivered(std::uint64_t n, Clock::duration round_trip, Clock::time_point now = Clock::now()) {
        _sample_bytes += n;
        const double seconds = std::chrono::duration<double>(now - _sample_start).count();
        if (seconds < SAMPLE_SECONDS) return;
        const double rate = static_cast<double>(_sample_bytes) / seconds;
        const double trip = std::chrono::duration<double>(round_trip).count();
        const double cover = std::min(MAX_SECONDS, ROUND_TRIPS * trip);
        const double floor = std::clamp(rate * FLOOR_SECONDS, static_cast<double>(MIN_BYTES),
                                        static_cast<double>(FAST_FLOOR_BYTES));
        const double wanted = std::min(std::max(rate * cover, floor), static_cast<double>(_max));
        _bytes = std::clamp(static_cast<std::uint64_t>(wanted), MIN_BYTES, _max);
        _sample_start = now;
        _sample_bytes = 0;
    }

private:
    std::uint64_t _max;
    std::uint64_t _bytes;
    Clock::time_point _sample_start;
    std::uint64_t _sample_bytes = 0;
};

}  // namespace zuvex
