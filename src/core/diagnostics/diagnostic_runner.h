#pragma once
// Runs one diagnostic on a thread of its own and reports through plain callbacks, called on that
// thread: each HTML fragment as it comes, then the outcome. The window's adapter turns them into
// queued signals.
//
// Closing the window must not wait for the network, so the runner never waits for its thread:
// destroying it cancels the run, and the thread ends on its own at its next cancellation point
// (at once: every wait of the run wakes on the flag). The engine must outlive the thread;
// wait_idle() lets its owner make sure of that before destroying it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/site.h"
#include "diagnostics/diagnostic.h"

namespace zuvex {

class ZuvexEngine;

enum class DiagnosticOutcome {
    Finished,   // the report is complete (or ended on a failed connection, after saying so)
    Cancelled,  // stopped by cancel(): nothing more was reported
    Failed,     // an error left the run; its last fragment says which
};

struct DiagnosticRequest {
    std::optional<BenchFile> bench_file;       // none: no throughput benchmark
    std::optional<std::string> writable_dir;   // none: no parallel-upload probe
    DiagnosticTimings timings;
};

class DiagnosticRunner {
public:
    struct Callbacks {
        std::function<void(const std::string& fragment)> fragment;
        std::function<void(DiagnosticOutcome outcome)> done;  // called once, last
    };

    // Starts the run at once.
    DiagnosticRunner(ZuvexEngine& engine, Site site, DiagnosticRequest request, Callbacks callbacks);
    // Cancels the run; does not wait for it.
    ~DiagnosticRunner();
    DiagnosticRunner(const DiagnosticRunner&) = delete;
    DiagnosticRunner& operator=(const DiagnosticRunner&) = delete;

    void cancel();
    // True once the run has ended (its `done` callback returned) within `timeout`.
    bool wait_finished(std::chrono::milliseconds timeout) const;

    // True once every run of the process has ended within `timeout`.
    static bool wait_idle(std::chrono::milliseconds timeout);

private:
    struct State;
    std::shared_ptr<State> _state;
};

}  // namespace zuvex
