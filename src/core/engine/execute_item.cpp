/*
 * Runs one upload or download from start to finish, with retries. The local path is cleaned and
 * the target claimed once; each attempt then gets a new job and session, while the request, a
 * rename and the claim carry over in one shared record. An attempt settles what to do about an
 * existing target, lays out new or resumed segments, lets the job move the bytes and checks the
 * result before it drops the resume state. Between attempts, progress survives only in the state
 * file and the partly written target.
 */
#include "engine/execute_item.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "engine/file_io.h"
#include "engine/resume_state.h"
#include "engine/target_claims.h"
#include "engine/transfer_errors.h"
#include "engine/zuvex_engine.h"
#include "security/errors.h"
#include "security/guards.h"
#include "security/local_path.h"
#include "util/backoff.h"

namespace zuvex {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t UPLOAD_HEAD = 262144;        // first block of a segmented upload, one connection
constexpr std::int64_t FTP_UPLOAD_MARGIN = 4194304;  // bytes an FTP server may have lost on a cut
// 66 MiB, used for every session whose protocol name does not begin with "ftp".
constexpr std::int64_t OTHER_UPLOAD_MARGIN = 69206016;

// What one call of execute_item carries from attempt to attempt: the request as cleaned and
// renamed so far, and the claim on the target it writes.
struct Execution {
    ZuvexEngine& engine;
    // A copy of the caller's request, so cleaning and renaming change only this one. A retry after
    // a rename goes on with the new name and does not return to the old target.
    TransferRequest work;
    const CancellationEvent& cancel;
    // The item's own cancellation and the engine's shutdown: they end every wait below, the
    // sessions' socket waits and the file-exists question included.
    const CancelToken stop;
    ProgressSink& sink;
    // Taken before the first attempt and kept through the retries; a rename replaces it with the
    // claim on the new name.
    TargetClaims::Claim claim;
};

// A time of zero counts as unknown, like an absent one.
bool time_present(std::optional<double> t) { return t && *t != 0; }

// Accepts a null session and leaves it null, so it can run again on a path where the session was
// already closed or handed to the job.
void close_quietly(std::unique_ptr<RemoteSession>& session) noexcept {
    if (session) session->close();
    session.reset();
}

// For queries whose answer is only a help, such as a modification time: any exception becomes an
// absent value. The query must return an optional, since its return type is also the type of the
// fallback.
template <class F>
auto or_absent(F&& query) noexcept -> decltype(query()) {
    try {
        return query();
    } catch (...) {
        return std::nullopt;
    }
}

// The standard library's file functions report in English; the user reads the program's words.
template <class F>
auto with_local_errors(F&& step) -> decltype(step()) {
    // Only filesystem_error is translated. Network errors, cancellation and the program's own
    // errors pass through unchanged, and the retry loop depends on their types.
    try {
        return step();
    } catch (const fs::filesystem_error& error) {
        raise_local_error(error.code().value(), error.path1());
    }
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold with non-ASCII text.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Cuts off the folders first, so a dot in one of them is not taken for an extension:
// "/v1.2/README" gives "", "/v1.2/A.TXT" gives ".txt".
std::string extension_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return lower(split_extension(slash == std::string::npos ? path : path.substr(slash + 1)).second);
}

// "/a/b.txt" gives "/a"; both "/b.txt" and a bare "b.txt" give "/".
std::string posix_parent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Trailing slashes are dropped first, so "/a/b/" gives "b", while "/" gives an empty string.
std::string last_component(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The user's name for a renamed target: its last component, or "renamed_file" when nothing valid
// remains. Raises SecurityError for separators or control characters.
std::string custom_target_name(const std::string& custom_name) {
    return validate_entry_name(last_component(custom_name)).value_or("renamed_file");
}

// "{base} ({i}){ext}" in the folder of `path`.
fs::path numbered_local(const fs::path& path, int i) {
    // "report.pdf" with 2 becomes "report (2).pdf". Only the last extension moves behind the
    // number, so "a.tar.gz" with 1 becomes "a.tar (1).gz".
    const auto [base, ext] = split_extension(path.filename().string());
    return path.parent_path() / fmt::format("{} ({}){}", base, i, ext);
}

std::string numbered_remote(const std::string& remote, int i) {
    const auto [base, ext] = split_extension(last_component(remote));
    return RemoteSession::join(posix_parent(remote), fmt::format("{} ({}){}", base, i, ext));
}

// The name depends on the target paths and the size, so it must be computed again after a rename.
// The local path is made absolute to keep the key independent of the current directory.
fs::path state_file(const Execution& ex, std::optional<std::int64_t> size) {
    const std::string key = state_key(direction_name(ex.work.direction), ex.work.site.key(), ex.work.remote_path,
                                      fs::absolute(ex.work.local_path).string(), size);
    return ex.engine.states_dir() / (key + ".json");
}

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Describes a file whose first `have` bytes are already in place: a finished segment, then one for
// the rest. With 1000 of 5000 bytes these are 0 to 1000 with its position at the end, and 1000 to
// 5000 with its position at the start.
std::vector<Segment> resume_from(std::int64_t have, std::int64_t size) {
    return {Segment{0, have, have, false}, Segment{have, have, size, false}};
}

bool all_complete(const JobSnapshot& spans) {
    return std::all_of(spans.begin(), spans.end(), [](const SegmentSpan& s) { return s.pos >= s.end; });
}

// The last error the job recorded says more than the general sentence, which is used only when
// there is none.
[[noreturn]] void raise_missing_data(const TransferJob& job, const std::string& fallback) {
    const std::vector<std::string> errors = job.errors();
    throw TransferIoError(errors.empty() ? fallback : errors.back());
}

// --- targets -----------------------------------------------------------------------------------

[[noreturn]] void raise_busy(const TransferRequest& request) {
    if (request.is_download()) {
        throw TargetBusyError("Un autre transfert écrit déjà dans le fichier local "
                              + quoted(request.local_path.string()));
    }
    throw TargetBusyError("Un autre transfert écrit déjà dans le fichier distant " + quoted(request.remote_path));
}

// Runs once, ahead of the retry loop, so a target that another transfer holds fails the item at
// once and is not tried again.
void claim_target(Execution& ex) {
    ex.claim = ex.engine.targets.try_claim(target_key(ex.work));
    if (!ex.claim) raise_busy(ex.work);
}

void report_target(Execution& ex) { ex.sink.target(ex.work.local_path, ex.work.remote_path); }

// The first of `wanted`, "{base} (1){ext}", "{base} (2){ext}", ... that does not exist and that
// no other transfer writes; claimed, so a rename never meets another transfer's target.
void rename_local_target(Execution& ex, const fs::path& wanted) {
    // With "a.txt" and "a (1).txt" on disk and "a (2).txt" claimed by another transfer, the result
    // is "a (3).txt".
    for (int i = 0;; ++i) {
        const fs::path candidate = i == 0 ? wanted : numbered_local(wanted, i);
        if (fs::exists(win_long_path(candidate))) continue;
        TargetClaims::Claim claim = ex.engine.targets.try_claim(local_target_key(candidate));
        if (!claim) continue;
        // The new claim is already held when it replaces the old one, so there is no moment
        // without a claim. The path changes only after that.
        ex.claim = std::move(claim);
        ex.work.local_path = candidate;
        report_target(ex);
        return;
    }
}

// Likewise on the server: the first name the server reports no size for.
void rename_remote_target(Execution& ex, RemoteSession& session, const std::string& wanted) {
    for (int i = 0;; ++i) {
        const std::string candidate = i == 0 ? wanted : numbered_remote(wanted, i);
        // An absent size is read as a free name, so the claim and the rename rest on the server's
        // answer to this query.
        if (session.size(candidate)) continue;
        TargetClaims::Claim claim = ex.engine.targets.try_claim(remote_target_key(ex.work.site, candidate));
        if (!claim) continue;
        ex.claim = std::move(claim);
        ex.work.remote_path = candidate;
        report_target(ex);
        return;
    }
}

// --- download ----------------------------------------------------------------------------------

TransferOutcome run_download(Execution& ex, TransferJob& job, std::unique_ptr<RemoteSession>& session) {
    ZuvexEngine& engine = ex.engine;
    TransferRequest& work = ex.work;
    const auto settings = engine.settings();
    const std::string remote = work.remote_path;
    std::optional<std::int64_t> size = session->size(remote);
    // The server's answer comes first; the size from the listing is the fallback, where 0 means
    // that it is not known.
    if (!size && work.size != 0) size = work.size;
    if (settings->preserve_timestamps && !work.mtime) work.mtime = or_absent([&] { return session->mtime(remote); });
    job.size = size;

    fs::create_directories(win_long_path(work.local_path.parent_path()));
    if (work.allowed_root) job.local_root = *work.allowed_root;
    // Captures by reference, so a second call after a rename picks up the new local path for both
    // the part file and the state file.
    auto set_paths = [&] {
        job.part_path = win_long_path(work.local_path.string() + std::string(PART_SUFFIX));
        job.state_path = state_file(ex, size);
    };
    set_paths();

    bool resume = false;
    const fs::path local = win_long_path(work.local_path);
    if (fs::exists(local)) {
        const auto have = static_cast<std::int64_t>(fs::file_size(local));
        std::optional<double> src_time = work.mtime;
        // With timestamps not preserved, the server is asked for the time only here, because the
        // conflict rules may compare it.
        if (!src_time) src_time = or_absent([&] { return session->mtime(remote); });
        const ConflictOutcome outcome =
            _resolve_conflict(engine, work, have, size, local_mtime(local), src_time, ex.stop);
        switch (outcome.action) {
            case ConflictAction::skip:
                close_quietly(session);
                return {TransferState::skipped, 0};
            // Drops what an earlier attempt left behind. The existing target itself stays until
            // the final rename replaces it, so a failed download does not cost the user the old
            // file.
            case ConflictAction::overwrite: {
                job.clear_state();
                std::error_code ignored;
                fs::remove(job.part_path, ignored);
                break;
            }
            case ConflictAction::rename:
                rename_local_target(ex, outcome.custom_name.empty()
                                            ? work.local_path
                                            : work.local_path.parent_path() / custom_target_name(outcome.custom_name));
                set_paths();
                break;
            case ConflictAction::resume:
                // The existing file becomes the part file and its bytes the finished first
                // segment. _eval_rule answers "resume" only for a target shorter than a source of
                // known size, which is the condition tested here too.
                if (size && *size > have) {
                    fs::rename(local, job.part_path);
                    job.set_segments(resume_from(have, *size));
                    job.log("status", fmt::format("Reprise du téléchargement à {} octets", have));
                    resume = true;
                }
                break;
            default:
                break;
        }
    } else if (fs::exists(job.part_path) && job.load_state()) {
        resume = true;
        job.log("status", fmt::format("[Zuvex] Reprise segmentée : {} / {} octets déjà reçus", job.done_bytes(),
                                      size ? std::to_string(*size) : "None"));
    }

    if (!resume) {
        create_empty_file(job.part_path, job.local_root);
        // Giving the part file its full length now lets each segment write at its own offset. Its
        // length therefore says nothing about how much has arrived; the segments keep that count.
        if (size && *size != 0) resize_file(job.part_path, *size, job.local_root);
        job.set_segments({Segment{0, 0, size ? *size : UNKNOWN_SIZE_END, false}});
    } else {
        if (!fs::exists(fs::symlink_status(job.part_path))) create_empty_file(job.part_path, job.local_root);
        // A part file made from a shorter existing target has only its old length. With 1000 of
        // 5000 bytes present it grows to 5000 before the remaining range is written.
        if (size) extend_file(job.part_path, *size, job.local_root);
    }

    const int connections = engine.max_connections_for(work.site);
    // The minimum is set in MiB: a setting of 10 asks for at least 10485760 bytes. A file of
    // unknown or zero size is fetched over one connection, because there is no range to divide.
    const bool segmented = settings->zuvex_enabled && size && *size != 0
                        && *size >= std::int64_t{settings->zuvex_min_size_mb} * 1048576 && connections > 1;
    // Compression is kept to whole files fetched from the start over one connection. It also needs
    // the tuning switch, a session that supports it and a listed extension.
    job.compress = !segmented && !resume && engine.tuning().mode_z && session->supports_mode_z
                && COMPRESSIBLE_EXT.contains(extension_of(remote));
    if (job.compress) job.log("status", "[Zuvex] MODE Z (compression à la volée) activé");
    ex.sink.mode({.segmented = segmented, .connections = connections});

    const auto start = SteadyClock::now();
    // The session belongs to the job from here on, and nothing below uses it.
    job.run(std::move(session), segmented, ex.sink);

    // The order of these checks matters. A cancelled or failed job also leaves unfinished
    // segments, and testing those first would report a broken stream in place of the real cause.
    if (ex.stop.cancelled()) throw TransferCancelled();
    if (const std::exception_ptr fatal = job.fatal_error()) std::rethrow_exception(fatal);
    const std::int64_t done = job.done_bytes();
    // A range that never reached its end is missing data, also when the size was unknown (the
    // range then ends only where the server's data ended).
    if (!all_complete(job.snapshot())) raise_missing_data(job, "Flux de données interrompu prématurément");

    const std::int64_t final_size = size ? *size : done;
    // With no size known in advance, the bytes received define it, and the part file is cut to
    // that length.
    if (!size) resize_file(job.part_path, done, job.local_root);
    const auto actual = static_cast<std::int64_t>(fs::file_size(job.part_path));
    // Both numbers are needed: the part file had its full length from the start, so only `done`
    // shows missing bytes, while `actual` shows a file whose length was changed.
    if (actual != final_size || done < final_size) {
        throw TransferIoError(fmt::format("Taille incohérente ({} / {} octets)", actual, final_size));
    }
    // The target's name appears only now, on a complete file. The state is cleared after the
    // rename, so a failed rename keeps it for the next attempt.
    fs::rename(job.part_path, win_long_path(work.local_path));
    job.clear_state();
    if (settings->preserve_timestamps && work.mtime) set_local_mtime(win_long_path(work.local_path), *work.mtime);
    return {TransferState::done, seconds_since(start)};
}

// --- upload ------------------------------------------------------------------------------------

void upload_head(ZuvexEngine& engine, RemoteSession& session, const std::string& remote, const fs::path& local,
                 std::int64_t head) {
    std::vector<char> buffer(static_cast<std::size_t>(head));
    LocalFile file(win_long_path(local), LocalFile::Mode::read);
    std::size_t got = 0;
    // One read may return fewer bytes than asked, so it repeats until the block is full. A read of
    // zero bytes means that the file became shorter after its size was taken.
    while (got < buffer.size()) {
        const std::size_t n = file.read_at(std::span<char>(buffer).subspan(got), static_cast<std::int64_t>(got));
        if (n == 0) throw TransferIoError("Fichier local raccourci pendant l'envoi");
        got += n;
    }
    auto stream = session.open_write(remote, {.offset = 0, .truncate = true});
    stream->write(buffer);
    // Closed explicitly, so that an error at the end of the write is raised before the bytes are
    // counted.
    stream->close();
    engine.stats.add(Direction::upload, head);
}

// Asks the server for the size of what was sent. A mismatch also discards the resume state: it
// says every byte arrived, so a retry resuming from it would send nothing and fail the same way.
void verify_upload(ZuvexEngine& engine, TransferJob& job, RemoteSession& verifier, const TransferRequest& work,
                   std::int64_t size) {
    const std::optional<std::int64_t> remote_size = verifier.size(work.remote_path);
    // A server that reports no size leaves nothing to compare, and the upload passes. The time is
    // set only after the size check.
    if (remote_size && *remote_size != size) {
        job.clear_state();
        throw TransferIoError(fmt::format("Vérification échouée : taille distante {} != {}", *remote_size, size));
    }
    if (engine.settings()->preserve_timestamps) {
        if (const auto mtime = local_mtime(win_long_path(work.local_path))) verifier.set_mtime(work.remote_path, *mtime);
    }
}

// Writes directly to the remote target, without a part file, so the state file is what tells a
// partial upload from a file that was there before. The result is checked by asking the server for
// its size.
TransferOutcome run_upload(Execution& ex, TransferJob& job, std::unique_ptr<RemoteSession>& session) {
    ZuvexEngine& engine = ex.engine;
    TransferRequest& work = ex.work;
    const auto settings = engine.settings();
    const fs::path local = win_long_path(work.local_path);
    // Measured once per attempt. The segments, the state file's name and the final check all rest
    // on this value.
    const auto size = static_cast<std::int64_t>(fs::file_size(local));
    job.size = size;
    const std::string folder = posix_parent(work.remote_path);
    // Comes before the size query and the sparse-file probe, which both work in this folder.
    if (work.make_dirs) session->mkdirs(folder);
    job.state_path = state_file(ex, size);

    bool resume = false;
    if (const std::optional<std::int64_t> remote_size = session->size(work.remote_path)) {
        // A matching state means that the remote file is this item's own partial upload, so it
        // resumes and asks nothing. A state whose remote file has vanished is not consulted.
        if (fs::exists(job.state_path) && job.load_state()) {
            resume = true;
            job.log("status", fmt::format("[Zuvex] Reprise de l'upload segmenté : {} / {} octets", job.done_bytes(), size));
        } else {
            const std::optional<double> remote_time = or_absent([&] { return session->mtime(work.remote_path); });
            const ConflictOutcome outcome =
                _resolve_conflict(engine, work, remote_size, size, remote_time, local_mtime(local), ex.stop);
            switch (outcome.action) {
                case ConflictAction::skip:
                    close_quietly(session);
                    return {TransferState::skipped, 0};
                case ConflictAction::overwrite:
                    job.clear_state();
                    break;
                case ConflictAction::rename:
                    rename_remote_target(ex, *session,
                                         outcome.custom_name.empty()
                                             ? work.remote_path
                                             : RemoteSession::join(folder, custom_target_name(outcome.custom_name)));
                    // The state file's key includes the remote path, so the new name needs its own
                    // state file.
                    job.state_path = state_file(ex, size);
                    break;
                case ConflictAction::resume:
                    if (*remote_size < size) {
                        job.set_segments(resume_from(*remote_size, size));
                        job.log("status", fmt::format("Reprise de l'upload à {} octets", *remote_size));
                        resume = true;
                    }
                    break;
                default:
                    break;
            }
        }
    }
    // Read only after the conflict is settled, because a rename changes it. A download can read it
    // at the start, since it renames only the local side.
    const std::string remote = work.remote_path;

    const int connections = engine.max_connections_for(work.site);
    bool segmented = settings->zuvex_enabled && settings->zuvex_segmented_upload
                  && size >= std::int64_t{settings->zuvex_min_size_mb} * 1048576 && connections > 1;
    // Asked last, because it uses the session: an upload that the settings or the size already
    // keep on one connection does without the probe.
    if (segmented) segmented = engine.probe_sparse_upload(*session, folder);

    if (!resume) {
        if (segmented) {
            // For a file of 10485760 bytes, 262144 are sent here. The segments then start as 0 to
            // 262144, finished, and 262144 to 10485760, open.
            const std::int64_t head = std::min(size, UPLOAD_HEAD);
            upload_head(engine, *session, remote, local, head);
            job.set_segments(resume_from(head, size));
        } else {
            job.set_segments({Segment{0, 0, size, false}});
        }
    }
    job.compress = !segmented && !resume && engine.tuning().mode_z && session->supports_mode_z
                && COMPRESSIBLE_EXT.contains(extension_of(work.local_path.filename().string()));
    ex.sink.mode({.segmented = segmented, .connections = connections});

    // An empty file has no bytes for the job to move. Opening with truncate and closing creates
    // it, and the sink gets one closing progress report, because job.run is not reached.
    if (size == 0) {
        session->open_write(remote, {.offset = 0, .truncate = true})->close();
        if (settings->preserve_timestamps) {
            if (const auto mtime = local_mtime(local)) session->set_mtime(remote, *mtime);
        }
        ex.sink.progress({.done = 0, .size = 0, .speed = 0, .connections = 0,
                          .segments = std::make_shared<const JobSnapshot>()});
        close_quietly(session);
        job.clear_state();
        return {TransferState::done, 0};
    }

    const auto start = SteadyClock::now();
    // Asks the job to hand its first session back, so that the check below need not log in again.
    job.keep_primary = true;
    // Tests the start of the name: "ftp" and "ftps" match, "sftp" does not.
    const bool ftp_family = session->protocol.rfind("ftp", 0) == 0;
    // With a chunk of 65536 bytes, an FTP upload gets 4194304 + 131072 = 4325376.
    job.upload_margin = (ftp_family ? FTP_UPLOAD_MARGIN : OTHER_UPLOAD_MARGIN) + 2 * job.chunk;
    job.run(std::move(session), segmented, ex.sink);

    // The session worker 0 handed back verifies the result; any other outcome closes it.
    std::unique_ptr<RemoteSession> verifier = job.take_kept_session();
    // The same order as for a download: cancellation, then a fatal error, then missing bytes. Each
    // exit closes the session that was handed back, because the caller's pointer no longer holds
    // it.
    if (ex.stop.cancelled()) {
        close_quietly(verifier);
        throw TransferCancelled();
    }
    if (const std::exception_ptr fatal = job.fatal_error()) {
        close_quietly(verifier);
        std::rethrow_exception(fatal);
    }
    if (job.done_bytes() < size) {
        close_quietly(verifier);
        raise_missing_data(job, "Upload incomplet");
    }
    // When no session came back, a new one is opened just for the check.
    if (!verifier) verifier = engine.new_session(work.site, {}, ex.stop);
    try {
        verify_upload(engine, job, *verifier, work, size);
    } catch (...) {
        close_quietly(verifier);
        throw;
    }
    close_quietly(verifier);
    job.clear_state();
    return {TransferState::done, seconds_since(start)};
}

void check_paths(Execution& ex) {
    if (ex.work.is_download()) {
        // Only the exception of this check matters; its result is not used. An empty name, as from
        // "/", skips it.
        const std::string name = last_component(ex.work.remote_path);
        if (!name.empty()) validate_entry_name(name);
    }
    // Must come before the claim, so that the claim's key is built from the cleaned path.
    ex.work.local_path = sanitize_local_path(ex.work.local_path, ex.work.allowed_root);
    report_target(ex);
}

// Connections beyond the primary that a download will run at once, when its listed size already
// says it will be segmented and no question about an existing target can stop it first; else 0.
int foreseen_extra_connections(const Execution& ex) {
    const TransferRequest& work = ex.work;
    const auto settings = ex.engine.settings();
    if (!work.is_download() || !settings->zuvex_enabled) return 0;
    // No session is open yet, so the size from the listing is all there is to go by; 0 or less
    // means unknown.
    if (work.size <= 0 || work.size < std::int64_t{settings->zuvex_min_size_mb} * 1048576) return 0;
    std::error_code ignored;
    // The error_code form does not throw. This is only a forecast, and run_download looks at the
    // target again.
    if (fs::exists(win_long_path(work.local_path), ignored)) return 0;
    const int limit = ex.engine.max_connections_for(work.site);
    if (limit <= 1) return 0;
    // The primary connection is taken off: a limit of 4 with 8 initial segments gives 3, and a
    // single initial segment gives 0.
    return std::min(limit, std::max(1, settings->zuvex_initial_segments)) - 1;
}

// Each attempt starts with a new job and a new session. What it learns passes to the next one
// through `ex.work`, the claim and the files on disk.
TransferOutcome run_attempt(Execution& ex, const LogFn& log) {
    TransferJob job(ex.engine, ex.work, ex.cancel, log);
    std::unique_ptr<RemoteSession> session;
    try {
        // The other connections log in while the primary one does and asks its questions.
        job.prefetch_sessions(foreseen_extra_connections(ex));
        session = ex.engine.new_session(ex.work.site, {}, ex.stop);
        // The session is passed by reference, so it can still be closed here if a step throws
        // before the job has taken it.
        const TransferOutcome outcome = with_local_errors([&] {
            return ex.work.is_download() ? run_download(ex, job, session) : run_upload(ex, job, session);
        });
        close_quietly(session);
        return outcome;
    } catch (...) {
        close_quietly(session);
        throw;
    }
}

}  // namespace

// The extension keeps its dot, so the two parts joined give the name again: "a.tar.gz" splits into
// "a.tar" and ".gz", and ".a.txt" into ".a" and ".txt".
std::pair<std::string, std::string> split_extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return {name, ""};
    // Leading dots belong to the name (".profile", "..hidden").
    if (name.find_first_not_of('.') >= dot) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

// Looks only at the disk and claims nothing, so the name is free at the moment of the call but not
// reserved. rename_local_target is the one that also claims.
fs::path unique_local_name(const fs::path& path) {
    for (int i = 0;; ++i) {
        const fs::path candidate = i == 0 ? path : numbered_local(path, i);
        if (!fs::exists(win_long_path(candidate))) return candidate;
    }
}

// Turns a rule into a concrete action by comparing destination and source. Unknown sizes count as
// 0; ask, skip, overwrite and rename come back unchanged.
ConflictAction _eval_rule(ConflictAction rule, std::optional<std::int64_t> dst_size_,
                          std::optional<std::int64_t> src_size_, std::optional<double> dst_mtime,
                          std::optional<double> src_mtime) {
    const std::int64_t dst_size = dst_size_.value_or(0);
    const std::int64_t src_size = src_size_.value_or(0);
    const bool times = time_present(dst_mtime) && time_present(src_mtime);
    // One second of tolerance absorbs servers that store coarser times. With a destination at
    // 100.0, a source at 100.8 is not newer, but one at 101.5 is.
    const bool source_newer = times && *src_mtime > *dst_mtime + 1.0;
    const auto overwrite_if = [](bool condition) { return condition ? ConflictAction::overwrite : ConflictAction::skip; };
    switch (rule) {
        case ConflictAction::smart:
            // Against a source of 500 bytes, a destination of 500 is skipped, one of 300 resumed
            // and one of 700 overwritten.
            if (dst_size == src_size) return ConflictAction::skip;
            return dst_size < src_size ? ConflictAction::resume : ConflictAction::overwrite;
        // When either time is unknown, this rule overwrites. The rule two lines below then goes by
        // the sizes alone, because `source_newer` is false.
        case ConflictAction::overwrite_newer: return overwrite_if(!times || source_newer);
        case ConflictAction::overwrite_diff: return overwrite_if(dst_size != src_size);
        case ConflictAction::overwrite_diff_or_newer: return overwrite_if(dst_size != src_size || source_newer);
        case ConflictAction::resume:
            return src_size != 0 && dst_size < src_size ? ConflictAction::resume : ConflictAction::skip;
        default: return rule;
    }
}

ConflictOutcome _resolve_conflict(ZuvexEngine& engine, const TransferRequest& request,
                                  std::optional<std::int64_t> dst_size, std::optional<std::int64_t> src_size,
                                  std::optional<double> dst_mtime, std::optional<double> src_mtime,
                                  const CancelToken& cancel) {
    // A setting that names no action counts as its default, "ask".
    ConflictAction rule = request.conflict.value_or(engine.remembered_overwrite(request.direction).value_or(
        parse_conflict_action(engine.settings()->overwrite_action).value_or(ConflictAction::ask)));
    std::string custom_name;
    if (rule == ConflictAction::ask) {
        if (!engine.ask_overwrite) {
            // With nobody to ask, the sizes decide.
            rule = ConflictAction::smart;
        } else {
            const bool download = request.is_download();
            const std::string local = request.local_path.string();
            const OverwriteRequest question{
                .direction = request.direction,
                .name = request.name(),
                .src_path = download ? request.remote_path : local,
                .dst_path = download ? local : request.remote_path,
                .src_size = src_size.value_or(0),
                .dst_size = dst_size.value_or(0),
                .src_mtime = src_mtime,
                .dst_mtime = dst_mtime,
            };
            // One question at a time: the lock is held until the answer has come and been stored.
            // The wait for it also ends on cancellation, which is then raised; adopt_lock takes
            // over the lock already held, so that it is released on return.
            if (!engine.prompt_lock().lock(cancel)) throw TransferCancelled();
            const std::lock_guard prompt(engine.prompt_lock(), std::adopt_lock);
            // Another transfer may have asked while this one waited for the lock.
            if (const std::optional<ConflictAction> remembered = engine.remembered_overwrite(request.direction)) {
                rule = *remembered;
            } else {
                auto asked = std::make_shared<OverwriteQuestion>(question);
                engine.ask_overwrite(asked);
                const std::optional<OverwriteDecision> decision = asked->wait(cancel);
                // Without a decision the item is skipped, and nothing is remembered for the
                // others.
                if (!decision) return {ConflictAction::skip, ""};
                rule = decision->action;
                custom_name = decision->custom_name;
                if (decision->always) {
                    // Stored while the lock is still held, so the next transfer waiting for it
                    // finds the answer in the check above and does not ask.
                    engine.remember_overwrite(request.direction, rule, decision->queue_only, decision->direction_only);
                }
            }
        }
    }
    // An answer goes through the same evaluation as a setting, so a choice of "smart" also ends as
    // skip, resume or overwrite.
    return {_eval_rule(rule, dst_size, src_size, dst_mtime, src_mtime), custom_name};
}

namespace {

// The server's own words (often English: "No such file") follow the sentence that says what the
// user asked for and what is missing.
std::string not_found_message(const TransferRequest& request, const std::exception& error) {
    // A download lacks its source file. An upload creates its own target, so what is missing there
    // is the folder.
    if (request.is_download()) {
        return fmt::format("Téléchargement impossible : le fichier distant {} n'existe pas ({})", request.remote_path,
                           error.what());
    }
    return fmt::format("Envoi impossible : le dossier distant {} n'existe pas ({})", posix_parent(request.remote_path),
                       error.what());
}

}  // namespace

TransferOutcome execute_item(ZuvexEngine& engine, const TransferRequest& request, const CancellationEvent& cancel,
                             LogFn log, ProgressSink& sink) {
    Execution ex{.engine = engine,
                 .work = request,
                 .cancel = cancel,
                 .stop = engine.cancellation(cancel.token()),
                 .sink = sink,
                 .claim = {}};
    // Runs outside the loop: a path that is refused would be refused again, so it is not retried.
    with_local_errors([&] { check_paths(ex); });
    claim_target(ex);
    // The first try comes on top of the retries: 3 retries give 4 attempts, and a negative setting
    // still gives one.
    const int attempts = std::max(1, engine.settings()->retries + 1);
    for (int attempt = 0;; ++attempt) {
        if (ex.stop.cancelled()) throw TransferCancelled();
        try {
            return run_attempt(ex, log);
        } catch (const std::exception& error) {
            // Tested first, so that a missing file or folder ends the item at once with a message
            // that names it. After a cancellation the error goes on as it is.
            if (is_remote_not_found(error) && !ex.stop.cancelled()) {
                throw RemoteNotFoundError(not_found_message(request, error));
            }
            if (is_permanent(error) || ex.stop.cancelled() || attempt + 1 >= attempts) throw;
        }
        // A cancellation ends this wait early, and the check at the top of the loop then raises it
        // before another attempt starts.
        ex.stop.wait_for(ITEM_BACKOFF.jittered(attempt));
    }
}

}  // namespace zuvex
