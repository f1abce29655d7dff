#pragma once
// How a running transfer reports itself: a typed sink that whoever shows transfers adapts onto
// its own records (the queue onto its items). Calls come from the transfer's threads and return
// at once; a sink never calls back into the engine.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/segments.h"
#include "engine/transfer_types.h"

namespace zuvex {

struct TransferProgress {
    std::int64_t done = 0;
    std::optional<std::int64_t> size;  // absent while the server has not told it
    double speed = 0;                  // bytes per second, over the last seconds
    int connections = 0;               // ranges being moved right now
    std::shared_ptr<const JobSnapshot> segments;  // the segment map; never changed once published
};

// One stream, or ZuvexBoost over up to `connections` connections.
struct TransferMode {
    bool segmented = false;
    int connections = 1;

    std::string text() const { return segmented ? "Zuvex x" + std::to_string(connections) : "Mono-flux"; }
    bool operator==(const TransferMode&) const = default;
};

// How a transfer that did not fail ended.
struct TransferOutcome {
    TransferState state = TransferState::done;  // done or skipped
    double elapsed = 0;                         // seconds the data took (0 when skipped)
};

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    // About every 50 ms while data moves, and once at the end of each attempt.
    virtual void progress(const TransferProgress&) {}
    // Once per attempt, before data moves.
    virtual void mode(const TransferMode&) {}
    // The paths the transfer really uses: after cleaning, and again after a rename.
    virtual void target(const std::filesystem::path& /*local*/, const std::string& /*remote*/) {}
};

}  // namespace zuvex
