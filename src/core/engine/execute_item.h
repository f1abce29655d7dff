#pragma once
// Carries out one transfer on its own thread: path checks, whole-attempt retries, the file-exists
// conflict, the transfer job (single stream or segmented), verification, the move of the partial
// file into place and the modification time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "engine/progress_sink.h"
#include "engine/transfer_job.h"
#include "engine/transfer_request.h"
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

// Done or skipped; raises otherwise: TransferCancelled when `cancel` is set or the engine shuts
// down, TargetBusyError while another transfer writes the same target, LocalFileError /
// PermissionDeniedError / StorageQuotaError (French, naming the path) when the local disk fails,
// the session's errors.
// `sink` hears the paths, the mode and the progress.
TransferOutcome execute_item(ZuvexEngine& engine, const TransferRequest& request, const CancellationEvent& cancel,
                             LogFn log, ProgressSink& sink);

// The path itself when free, else "{base} ({i}){ext}" for the first i = 1, 2, ... that is free.
std::filesystem::path unique_local_name(const std::filesystem::path& path);

struct ConflictOutcome {
    ConflictAction action = ConflictAction::overwrite;  // overwrite, resume, rename or skip
    std::string custom_name;                            // for rename; empty: number the name
};

// The rule for an existing target (the request's, a remembered answer, the setting, or the
// user's answer), evaluated with the sizes and times. Asks through the engine's prompt lock;
// waiting for the lock or the answer ends with TransferCancelled as soon as `cancel` is cancelled.
ConflictOutcome _resolve_conflict(ZuvexEngine& engine, const TransferRequest& request,
                                  std::optional<std::int64_t> dst_size, std::optional<std::int64_t> src_size,
                                  std::optional<double> dst_mtime, std::optional<double> src_mtime,
                                  const CancelToken& cancel);

ConflictAction _eval_rule(ConflictAction rule, std::optional<std::int64_t> dst_size,
                          std::optional<std::int64_t> src_size, std::optional<double> dst_mtime,
                          std::optional<double> src_mtime);

// "name.ext" -> ("name", ".ext"); a leading dot does not start an extension.
std::pair<std::string, std::string> split_extension(const std::string& name);

}  // namespace zuvex
