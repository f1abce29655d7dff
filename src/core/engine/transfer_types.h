#pragma once
// The small vocabulary shared by the engine, the queue and the window: which way a transfer goes,
// where it stands, and what to do with a target that already exists. Their names are the words
// of the settings file, the resume-state key and the log.
#include <optional>
#include <string_view>

namespace zuvex {

enum class Direction { download, upload };

constexpr std::string_view direction_name(Direction direction) {
    return direction == Direction::download ? "download" : "upload";
}

// queued -> running -> one of done, skipped, failed, cancelled.
enum class TransferState { queued, running, done, skipped, failed, cancelled };

constexpr std::string_view state_name(TransferState state) {
    switch (state) {
        case TransferState::queued: return "queued";
        case TransferState::running: return "running";
        case TransferState::done: return "done";
        case TransferState::skipped: return "skipped";
        case TransferState::failed: return "failed";
        case TransferState::cancelled: return "cancelled";
    }
    return "queued";
}

constexpr bool is_final(TransferState state) {
    return state != TransferState::queued && state != TransferState::running;
}

// What to do with a target that already exists. `ask`, `smart` and the conditional actions are
// rules; evaluating one with the sizes and times gives overwrite, resume, rename or skip.
enum class ConflictAction {
    ask,
    smart,
    overwrite,
    overwrite_newer,
    overwrite_diff,
    overwrite_diff_or_newer,
    resume,
    rename,
    skip,
};

constexpr std::string_view conflict_action_name(ConflictAction action) {
    switch (action) {
        case ConflictAction::ask: return "ask";
        case ConflictAction::smart: return "smart";
        case ConflictAction::overwrite: return "overwrite";
        case ConflictAction::overwrite_newer: return "overwrite_newer";
        case ConflictAction::overwrite_diff: return "overwrite_diff";
        case ConflictAction::overwrite_diff_or_newer: return "overwrite_diff_or_newer";
        case ConflictAction::resume: return "resume";
        case ConflictAction::rename: return "rename";
        case ConflictAction::skip: return "skip";
    }
    return "ask";
}

// Absent for a word that names no action.
constexpr std::optional<ConflictAction> parse_conflict_action(std::string_view name) {
    for (const ConflictAction action :
         {ConflictAction::ask, ConflictAction::smart, ConflictAction::overwrite, ConflictAction::overwrite_newer,
          ConflictAction::overwrite_diff, ConflictAction::overwrite_diff_or_newer, ConflictAction::resume,
          ConflictAction::rename, ConflictAction::skip}) {
        if (conflict_action_name(action) == name) return action;
    }
    return std::nullopt;
}

}  // namespace zuvex
