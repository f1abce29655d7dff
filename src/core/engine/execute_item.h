#pragma once
// Carries out one queued item on its transfer thread: path checks, whole-attempt retries, the
// file-exists conflict, the transfer job (single stream or segmented), verification, the move of
// the partial file into place and the modification time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "engine/transfer_job.h"
#include "queue/queue_item.h"
#include "util/cancellation.h"
#include "util/log.h"

namespace zuvex {

class ZuvexEngine;

// Extensions a single-stream transfer may compress on the fly (MODE Z).
inline const std::set<std::string> COMPRESSIBLE_EXT = {
    ".c",   ".h",   ".js",  ".md",  ".py",  ".ts",  ".bat", ".cfg",  ".cpp",  ".css",  ".csv",
    ".htm", ".ini", ".jsx", ".log", ".php", ".ps1", ".rtf", ".sql",  ".svg",  ".tex",  ".tsv",
    ".tsx", ".txt", ".vue", ".xml", ".yml", ".conf", ".html", ".java", ".json", ".yaml"};

inline constexpr std::string_view PART_SUFFIX = ".zuvexpart";

// ItemStatus::done or ItemStatus::skipped; raises otherwise (TransferCancelled when `cancel` is set
// or the engine shuts down).
ItemStatus execute_item(ZuvexEngine& engine, QueueItem& item, const CancellationEvent& cancel, LogFn log,
                        ProgressFn progress);

// The path itself when free, else "{base} ({i}){ext}" for the first i = 1, 2, ... that is free.
std::filesystem::path unique_local_name(const std::filesystem::path& path);

struct ConflictOutcome {
    std::string action;       // overwrite, resume, rename or skip
    std::string custom_name;  // for rename; empty: number the name
};

// The rule for an existing target (the item's, a remembered answer, the setting, or the user's
// answer), evaluated with the sizes and times. Asks through the engine's prompt lock; waiting
// for the lock or the answer ends with TransferCancelled as soon as `cancel` is cancelled.
ConflictOutcome _resolve_conflict(ZuvexEngine& engine, const QueueItem& item, std::optional<std::int64_t> dst_size,
                                  std::optional<std::int64_t> src_size, std::optional<double> dst_mtime,
                                  std::optional<double> src_mtime, const CancelToken& cancel);

std::string _eval_rule(const std::string& rule, std::optional<std::int64_t> dst_size,
                       std::optional<std::int64_t> src_size, std::optional<double> dst_mtime,
                       std::optional<double> src_mtime);

// "name.ext" -> ("name", ".ext"); a leading dot does not start an extension.
std::pair<std::string, std::string> split_extension(const std::string& name);

}  // namespace zuvex
