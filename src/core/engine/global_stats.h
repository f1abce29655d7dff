#pragma once
// Bytes moved and transfer connections held since start. Written by every segment worker, read
// every 250 ms by the GUI thread: plain atomics, so no reader ever sees a torn value.
#include <atomic>
#include <cstdint>

#include "engine/transfer_types.h"

namespace zuvex {

class GlobalStats {
public:
    void add(Direction direction, std::int64_t n) noexcept {
        (direction == Direction::download ? _down : _up).fetch_add(n, std::memory_order_relaxed);
    }
    void conn(int delta) noexcept { _connections.fetch_add(delta, std::memory_order_relaxed); }

    std::int64_t down_bytes() const noexcept { return _down.load(std::memory_order_relaxed); }
    std::int64_t up_bytes() const noexcept { return _up.load(std::memory_order_relaxed); }
    std::int64_t active_connections() const noexcept { return _connections.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> _down{0};
    std::atomic<std::int64_t> _up{0};
    std::atomic<std::int64_t> _connections{0};
};

}  // namespace zuvex
