#pragma once
// The file-exists question: what the engine asks (OverwriteRequest) and what the user answers
// (OverwriteDecision). The core declares the question; the UI bridge answers it while the transfer
// thread waits.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zuvex {

struct OverwriteRequest {
    std::string direction;  // "download" or "upload"
    std::string name;
    std::string src_path;   // remote path for a download, local path for an upload
    std::string dst_path;
    std::int64_t src_size = 0;
    std::int64_t dst_size = 0;
    std::optional<double> src_mtime;
    std::optional<double> dst_mtime;
};

struct OverwriteDecision {
    // overwrite, overwrite_newer, overwrite_diff, overwrite_diff_or_newer, resume, rename, skip
    std::string action = "overwrite";
    bool always = false;          // remember it for later conflicts
    bool queue_only = false;      // ... until the queue runs empty
    bool direction_only = false;  // ... for this direction only
    std::string custom_name;      // for rename; empty: number the name
};

// Blocks the calling transfer thread until the user answers; absent when the user cancelled.
using AskOverwriteFn = std::function<std::optional<OverwriteDecision>(const OverwriteRequest&)>;

}  // namespace zuvex
