/*
 * Runs a diagnostic on a detached thread and translates the way it ends into an outcome. The
 * runner and its thread share a State, so either may go first: destroying the runner merely sets
 * the cancel flag. As the run ends, the thread calls `done`, marks its State finished, then lowers
 * the process-wide count on which wait_idle() waits.
 */
#include "diagnostics/diagnostic_runner.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/zuvex_engine.h"
#include "security/errors.h"

namespace zuvex {

namespace {

// Runs of the whole process still going, so that the engine's owner can wait for them.
struct LiveRuns {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
};

LiveRuns& live_runs() {
    static auto* runs = new LiveRuns;  // never destroyed: a run may still end during exit
    return *runs;
}

}  // namespace

// `callbacks` is filled in before the thread starts and only read afterwards, so it needs no lock;
// `lock` guards `finished`.
struct DiagnosticRunner::State {
    CancellationEvent cancel;
    Callbacks callbacks;
    mutable std::mutex lock;
    mutable std::condition_variable ended;
    bool finished = false;
};

namespace {

DiagnosticOutcome run_reporting(ZuvexEngine& engine, const Site& site, const DiagnosticRequest& request,
                                const std::function<void(const std::string&)>& fragment,
                                const CancellationEvent& cancel) {
    try {
        Diagnostic(engine, site, fragment, cancel, request.timings).run(request.bench_file, request.writable_dir);
        return DiagnosticOutcome::Finished;
    } catch (const TransferCancelled&) {
        return DiagnosticOutcome::Cancelled;  // this run's flag, or the engine shutting down
    } catch (const std::exception& error) {
        // An error raised while the flag is set counts as a result of the cancellation, so no
        // error fragment is emitted.
        if (cancel.is_set()) return DiagnosticOutcome::Cancelled;
        fragment("<span style='color:#b00'>Erreur : " + report_text(error.what(), engine, site) + "</span>");
        return DiagnosticOutcome::Failed;
    }
}

}  // namespace

DiagnosticRunner::DiagnosticRunner(ZuvexEngine& engine, Site site, DiagnosticRequest request, Callbacks callbacks)
    : _state(std::make_shared<State>()) {
    _state->callbacks = std::move(callbacks);
    {
        std::lock_guard guard(live_runs().lock);
        // Counted before the thread exists, so that a wait_idle() called right after construction
        // cannot miss this run.
        ++live_runs().count;
    }
    try {
        // The copy of the shared pointer keeps State alive after the runner is gone; the engine is
        // held by reference only.
        std::thread([state = _state, &engine, site = std::move(site), request = std::move(request)]() mutable {
            const auto& fragment = state->callbacks.fragment;
            const auto emit = [&fragment](const std::string& html) {
                if (fragment) fragment(html);
            };
            const DiagnosticOutcome outcome = run_reporting(engine, site, request, emit, state->cancel);
            if (state->callbacks.done) state->callbacks.done(outcome);
            {
                std::lock_guard guard(state->lock);
                // Set after `done` has returned, which is what lets wait_finished() promise it.
                state->finished = true;
            }
            state->ended.notify_all();
            {
                std::lock_guard guard(live_runs().lock);
                --live_runs().count;
            }
            live_runs().changed.notify_all();
        }).detach();  // see the header: closing the window never waits for the network
    } catch (...) {
        std::lock_guard guard(live_runs().lock);
        // The thread could not be started and will not lower the count itself; without this,
        // wait_idle() would time out from then on.
        --live_runs().count;
        throw;
    }
}

DiagnosticRunner::~DiagnosticRunner() { cancel(); }

void DiagnosticRunner::cancel() { _state->cancel.set(); }

bool DiagnosticRunner::wait_finished(std::chrono::milliseconds timeout) const {
    std::unique_lock guard(_state->lock);
    // The predicate is tested before waiting, so a run that ended earlier returns true at once.
    return _state->ended.wait_for(guard, timeout, [this] { return _state->finished; });
}

bool DiagnosticRunner::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock guard(live_runs().lock);
    return live_runs().changed.wait_for(guard, timeout, [] { return live_runs().count == 0; });
}

}  // namespace zuvex
