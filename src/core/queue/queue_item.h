#pragma once
// One transfer the user asked for: the request (what to move) and what the window shows of it.
//
// The window reads every item four times a second without the queue's lock, while the item's
// transfer thread and the queue change it. So everything that changes lives in one ItemSnapshot,
// published whole: a reader takes the current snapshot (one atomic load, no copy) and sees every
// field of one moment; a writer copies it, changes the copy and publishes that. Writers are few
// (the queue and the item's own thread) and take the item's small writer lock, never held by a
// reader.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/segments.h"
#include "engine/transfer_request.h"
#include "engine/transfer_types.h"

namespace zuvex {

// Everything about an item that changes while it waits, runs and ends.
struct ItemSnapshot {
    TransferState state = TransferState::queued;
    Direction direction = Direction::download;
    std::filesystem::path local_path;  // cleaned, and changed by a rename
    std::string remote_path;           // changed by a rename
    std::int64_t size = 0;             // bytes; from the listing or the local file, later from the transfer
    std::int64_t done = 0;
    double speed = 0;                  // bytes per second
    int connections = 0;               // ranges being moved right now
    std::string mode;                  // "Mono-flux" or "Zuvex x{n}"; empty before the item first ran
    std::string error;                 // why a failed or cancelled item ended
    std::shared_ptr<const JobSnapshot> segments = std::make_shared<const JobSnapshot>();  // never null
    double elapsed = 0;                // seconds the data took
    double started = 0;                // wall clock, seconds since 1970; 0 until it first runs
    double finished = 0;               // likewise, when it ended

    std::string name() const { return TransferRequest::transfer_name(direction, local_path, remote_path); }
    // (size - done), not below 0.
    std::int64_t remaining() const noexcept { return size > done ? size - done : 0; }
};

// Unique for the program's life, from 1.
inline std::int64_t next_item_id() {
    static std::atomic<std::int64_t> counter{0};
    return ++counter;
}

class QueueItem {
public:
    explicit QueueItem(TransferRequest request);
    QueueItem(const QueueItem&) = delete;
    QueueItem& operator=(const QueueItem&) = delete;

    // What the window shows: one consistent moment, never changed once published.
    std::shared_ptr<const ItemSnapshot> snapshot() const { return _snapshot.load(); }
    TransferState state() const { return snapshot()->state; }
    std::string name() const { return snapshot()->name(); }

    // The request as it stands now (paths as cleaned and renamed): what a run or a retry moves.
    TransferRequest request() const;

    // Copies the snapshot, lets `change` edit the copy, publishes it.
    template <class Change>
    void update(Change&& change) {
        std::lock_guard guard(_write_lock);
        auto next = std::make_shared<ItemSnapshot>(*_snapshot.load());
        change(*next);
        _snapshot.store(std::move(next));
    }

    const std::int64_t id = next_item_id();
    const Site site;
    const Direction direction;

private:
    const TransferRequest _request;  // as added; its paths are superseded by the snapshot's
    std::mutex _write_lock;
    std::atomic<std::shared_ptr<const ItemSnapshot>> _snapshot;
};

using ItemPtr = std::shared_ptr<QueueItem>;

}  // namespace zuvex
