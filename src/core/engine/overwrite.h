#pragma once
// The file-exists question: what the engine asks (OverwriteRequest) and what the user answers
// (OverwriteDecision). The core declares the question and waits for the answer; the UI bridge
// shows it and answers from the GUI thread, which never waits for the transfer.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/transfer_types.h"
#include "util/cancellation.h"

namespace zuvex {

struct OverwriteRequest {
    Direction direction = Direction::download;
    std::string name;
    std::string src_path;   // remote path for a download, local path for an upload
    std::string dst_path;
    std::int64_t src_size = 0;
    std::int64_t dst_size = 0;
    std::optional<double> src_mtime;
    std::optional<double> dst_mtime;
};

struct OverwriteDecision {
    // overwrite, overwrite_newer, overwrite_diff, overwrite_diff_or_newer, resume, rename or skip
    ConflictAction action = ConflictAction::overwrite;
    bool always = false;          // remember it for later conflicts
    bool queue_only = false;      // ... until the queue runs empty
    bool direction_only = false;  // ... for this direction only
    std::string custom_name;      // for rename; empty: number the name
};

// One file-exists question in flight. The transfer thread asks it and waits; the user interface
// answers it from its own thread without ever waiting; a transfer cancelled meanwhile (its item,
// the queue or the whole engine shut down) stops waiting at once and withdraws the question.
class OverwriteQuestion {
public:
    explicit OverwriteQuestion(OverwriteRequest request_) : request(std::move(request_)) {}
    OverwriteQuestion(const OverwriteQuestion&) = delete;
    OverwriteQuestion& operator=(const OverwriteQuestion&) = delete;

    const OverwriteRequest request;

    // The user's answer; absent when the user closed the dialog without choosing. Only the first
    // answer counts; one given after a withdrawal is dropped. Never blocks.
    void answer(std::optional<OverwriteDecision> decision);
    // True once the transfer has stopped waiting: a dialog still showing the question may close.
    bool withdrawn() const;

    // Transfer thread: the answer; TransferCancelled when `cancel` fires first.
    std::optional<OverwriteDecision> wait(const CancelToken& cancel);

private:
    mutable std::mutex _mutex;
    std::condition_variable_any _wake;
    bool _answered = false;
    bool _withdrawn = false;
    std::optional<OverwriteDecision> _decision;
};

// Puts the question to the user and returns without waiting (the UI posts it to the GUI thread);
// the answer comes back through question->answer(), from any thread.
using AskOverwriteFn = std::function<void(std::shared_ptr<OverwriteQuestion>)>;

}  // namespace zuvex
