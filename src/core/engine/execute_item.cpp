#include "engine/execute_item.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "engine/file_io.h"
#include "engine/resume_state.h"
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
constexpr std::int64_t OTHER_UPLOAD_MARGIN = 69206016;

bool time_present(std::optional<double> t) { return t && *t != 0; }

void close_quietly(std::unique_ptr<RemoteSession>& session) noexcept {
    if (session) session->close();
    session.reset();
}

template <class F>
auto or_absent(F&& query) noexcept -> decltype(query()) {
    try {
        return query();
    } catch (...) {
        return std::nullopt;
    }
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string extension_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return lower(split_extension(slash == std::string::npos ? path : path.substr(slash + 1)).second);
}

std::string posix_parent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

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

fs::path state_file(ZuvexEngine& engine, const QueueItem& item, const std::string& remote, const fs::path& local,
                    std::optional<std::int64_t> size) {
    const std::string key = state_key(item.direction, item.site.key(), remote, fs::absolute(local).string(), size);
    return engine.states_dir() / (key + ".json");
}

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::vector<Segment> resume_from(std::int64_t have, std::int64_t size) {
    return {Segment{0, have, have, false}, Segment{have, have, size, false}};
}

bool all_complete(const JobSnapshot& spans) {
    return std::all_of(spans.begin(), spans.end(), [](const SegmentSpan& s) { return s.pos >= s.end; });
}

[[noreturn]] void raise_missing_data(const TransferJob& job, const std::string& fallback) {
    const std::vector<std::string> errors = job.errors();
    throw TransferIoError(errors.empty() ? fallback : errors.back());
}

std::string mode_text(bool segmented, int connections) {
    return segmented ? "Zuvex x" + std::to_string(connections) : "Mono-flux";
}

// --- download ----------------------------------------------------------------------------------

ItemStatus run_download(ZuvexEngine& engine, QueueItem& item, TransferJob& job,
                        std::unique_ptr<RemoteSession>& session, const CancelToken& stop,
                        const ProgressFn& progress) {
    const auto settings = engine.settings();
    const std::string remote = item.remote_path();
    std::optional<std::int64_t> size = session->size(remote);
    if (!size && item.size.load() != 0) size = item.size.load();
    if (settings->preserve_timestamps && !item.mtime()) {
        item.set_mtime(or_absent([&] { return session->mtime(remote); }));
    }
    job.size = size;

    fs::path local = item.local_path();
    fs::create_directories(win_long_path(local.parent_path()));
    auto set_paths = [&] {
        job.part_path = win_long_path(local.string() + std::string(PART_SUFFIX));
        job.state_path = state_file(engine, item, remote, local, size);
    };
    set_paths();

    bool resume = false;
    if (fs::exists(win_long_path(local))) {
        const std::int64_t have = static_cast<std::int64_t>(fs::file_size(win_long_path(local)));
        std::optional<double> src_time = item.mtime();
        if (!src_time) src_time = or_absent([&] { return session->mtime(remote); });
        const ConflictOutcome outcome =
            _resolve_conflict(engine, item, have, size, local_mtime(win_long_path(local)), src_time, stop);
        if (outcome.action == "skip") {
            close_quietly(session);
            return ItemStatus::skipped;
        }
        if (outcome.action == "overwrite") {
            job.clear_state();
            std::error_code ignored;
            fs::remove(job.part_path, ignored);
        } else if (outcome.action == "rename") {
            if (!outcome.custom_name.empty()) {
                const fs::path candidate = local.parent_path() / custom_target_name(outcome.custom_name);
                local = fs::exists(win_long_path(candidate)) ? unique_local_name(candidate) : candidate;
            } else {
                local = unique_local_name(local);
            }
            item.set_local_path(local.string());
            set_paths();
        } else if (outcome.action == "resume" && size && *size > have) {
            fs::rename(win_long_path(local), job.part_path);
            job.set_segments(resume_from(have, *size));
            job.log("status", fmt::format("Reprise du téléchargement à {} octets", have));
            resume = true;
        }
    } else if (fs::exists(job.part_path) && job.load_state()) {
        resume = true;
        job.log("status", fmt::format("[Zuvex] Reprise segmentée : {} / {} octets déjà reçus", job.done_bytes(),
                                      size ? std::to_string(*size) : "None"));
    }

    if (!resume) {
        create_empty_file(job.part_path);
        if (size && *size != 0) resize_file(job.part_path, *size);
        job.set_segments({Segment{0, 0, size ? *size : UNKNOWN_SIZE_END, false}});
    } else {
        if (!fs::exists(job.part_path)) create_empty_file(job.part_path);
        if (size && static_cast<std::int64_t>(fs::file_size(job.part_path)) < *size) resize_file(job.part_path, *size);
    }

    const int connections = engine.max_connections_for(item.site);
    const bool segmented = settings->zuvex_enabled && size && *size != 0
                        && *size >= std::int64_t{settings->zuvex_min_size_mb} * 1048576 && connections > 1;
    job.compress = !segmented && !resume && engine.tuning().mode_z && session->supports_mode_z
                && COMPRESSIBLE_EXT.contains(extension_of(remote));
    if (job.compress) job.log("status", "[Zuvex] MODE Z (compression à la volée) activé");
    item.set_mode(mode_text(segmented, connections));

    const auto start = SteadyClock::now();
    job.run(std::move(session), segmented, progress);

    if (stop.cancelled()) throw TransferCancelled();
    if (const std::exception_ptr fatal = job.fatal_error()) std::rethrow_exception(fatal);
    const std::int64_t done = job.done_bytes();
    // A range that never reached its end is missing data, also when the size was unknown (the
    // range then ends only where the server's data ended).
    if (!all_complete(job.snapshot())) raise_missing_data(job, "Flux de données interrompu prématurément");

    const std::int64_t final_size = size ? *size : done;
    if (!size) resize_file(job.part_path, done);
    const auto actual = static_cast<std::int64_t>(fs::file_size(job.part_path));
    if (actual != final_size || done < final_size) {
        throw TransferIoError(fmt::format("Taille incohérente ({} / {} octets)", actual, final_size));
    }
    fs::rename(job.part_path, win_long_path(local));
    job.clear_state();
    if (settings->preserve_timestamps) {
        if (const auto mtime = item.mtime()) set_local_mtime(win_long_path(local), *mtime);
    }
    item.elapsed = seconds_since(start);
    return ItemStatus::done;
}

// --- upload ------------------------------------------------------------------------------------

std::string numbered_remote_name(RemoteSession& session, const std::string& remote) {
    const std::string folder = posix_parent(remote);
    const auto [base, ext] = split_extension(last_component(remote));
    for (int i = 1;; ++i) {
        const std::string candidate = RemoteSession::join(folder, fmt::format("{} ({}){}", base, i, ext));
        if (!session.size(candidate)) return candidate;
    }
}

void upload_head(ZuvexEngine& engine, RemoteSession& session, const std::string& remote, const fs::path& local,
                 std::int64_t head) {
    std::vector<char> buffer(static_cast<std::size_t>(head));
    LocalFile file(win_long_path(local), LocalFile::Mode::read);
    std::size_t got = 0;
    while (got < buffer.size()) {
        const std::size_t n = file.read_at(std::span<char>(buffer).subspan(got), static_cast<std::int64_t>(got));
        if (n == 0) throw TransferIoError("Fichier local raccourci pendant l'envoi");
        got += n;
    }
    auto stream = session.open_write(remote, {.offset = 0, .truncate = true});
    stream->write(buffer);
    stream->close();
    engine.stats.add("upload", head);
}

ItemStatus run_upload(ZuvexEngine& engine, QueueItem& item, TransferJob& job, std::unique_ptr<RemoteSession>& session,
                      const CancelToken& stop, const ProgressFn& progress) {
    const auto settings = engine.settings();
    const fs::path local = item.local_path();
    const auto size = static_cast<std::int64_t>(fs::file_size(win_long_path(local)));
    job.size = size;
    std::string remote = item.remote_path();
    const std::string folder = posix_parent(remote);
    if (item.make_dirs) session->mkdirs(folder);
    job.state_path = state_file(engine, item, remote, local, size);

    bool resume = false;
    if (const std::optional<std::int64_t> remote_size = session->size(remote)) {
        if (fs::exists(job.state_path) && job.load_state()) {
            resume = true;
            job.log("status", fmt::format("[Zuvex] Reprise de l'upload segmenté : {} / {} octets", job.done_bytes(), size));
        } else {
            const std::optional<double> remote_time = or_absent([&] { return session->mtime(remote); });
            const ConflictOutcome outcome = _resolve_conflict(engine, item, remote_size, size, remote_time,
                                                              local_mtime(win_long_path(local)), stop);
            if (outcome.action == "skip") {
                close_quietly(session);
                return ItemStatus::skipped;
            }
            if (outcome.action == "overwrite") {
                job.clear_state();
            } else if (outcome.action == "rename") {
                if (!outcome.custom_name.empty()) {
                    const std::string candidate = RemoteSession::join(folder, custom_target_name(outcome.custom_name));
                    remote = session->size(candidate) ? numbered_remote_name(*session, candidate) : candidate;
                } else {
                    remote = numbered_remote_name(*session, remote);
                }
                item.set_remote_path(remote);
                job.state_path = state_file(engine, item, remote, local, size);
            } else if (outcome.action == "resume" && *remote_size < size) {
                job.set_segments(resume_from(*remote_size, size));
                job.log("status", fmt::format("Reprise de l'upload à {} octets", *remote_size));
                resume = true;
            }
        }
    }

    const int connections = engine.max_connections_for(item.site);
    bool segmented = settings->zuvex_enabled && settings->zuvex_segmented_upload
                  && size >= std::int64_t{settings->zuvex_min_size_mb} * 1048576 && connections > 1;
    if (segmented) segmented = engine.probe_sparse_upload(*session, folder);

    if (!resume) {
        if (segmented) {
            const std::int64_t head = std::min(size, UPLOAD_HEAD);
            upload_head(engine, *session, remote, local, head);
            job.set_segments(resume_from(head, size));
        } else {
            job.set_segments({Segment{0, 0, size, false}});
        }
    }
    job.compress = !segmented && !resume && engine.tuning().mode_z && session->supports_mode_z
                && COMPRESSIBLE_EXT.contains(extension_of(local.filename().string()));
    item.set_mode(mode_text(segmented, connections));

    if (size == 0) {
        session->open_write(remote, {.offset = 0, .truncate = true})->close();
        if (settings->preserve_timestamps) {
            if (const auto mtime = local_mtime(win_long_path(local))) session->set_mtime(remote, *mtime);
        }
        if (progress) progress(0, 0, 0.0, 0, std::make_shared<const JobSnapshot>());
        close_quietly(session);
        job.clear_state();
        return ItemStatus::done;
    }

    const auto start = SteadyClock::now();
    item.keep_primary = true;
    const bool ftp_family = session->protocol.rfind("ftp", 0) == 0;
    job.upload_margin = (ftp_family ? FTP_UPLOAD_MARGIN : OTHER_UPLOAD_MARGIN) + 2 * job.chunk;
    job.run(std::move(session), segmented, progress);

    if (stop.cancelled()) {
        close_quietly(item.primary_session);
        throw TransferCancelled();
    }
    if (const std::exception_ptr fatal = job.fatal_error()) {
        close_quietly(item.primary_session);
        std::rethrow_exception(fatal);
    }
    if (job.done_bytes() < size) {
        close_quietly(item.primary_session);
        raise_missing_data(job, "Upload incomplet");
    }

    std::unique_ptr<RemoteSession> verifier = std::move(item.primary_session);
    if (!verifier) verifier = engine.new_session(item.site, {}, stop);
    try {
        const std::optional<std::int64_t> remote_size = verifier->size(remote);
        if (remote_size && *remote_size != size) {
            throw TransferIoError(fmt::format("Vérification échouée : taille distante {} != {}", *remote_size, size));
        }
        if (settings->preserve_timestamps) {
            if (const auto mtime = local_mtime(win_long_path(local))) verifier->set_mtime(remote, *mtime);
        }
    } catch (...) {
        close_quietly(verifier);
        throw;
    }
    close_quietly(verifier);
    job.clear_state();
    item.elapsed = seconds_since(start);
    return ItemStatus::done;
}

void check_paths(QueueItem& item) {
    if (item.is_download()) {
        const std::string name = last_component(item.remote_path());
        if (!name.empty()) validate_entry_name(name);
    }
    std::optional<fs::path> root;
    if (item.allowed_root) root = fs::path(*item.allowed_root);
    item.set_local_path(sanitize_local_path(item.local_path(), root).string());
}

}  // namespace

std::pair<std::string, std::string> split_extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return {name, ""};
    // Leading dots belong to the name (".profile", "..hidden").
    if (name.find_first_not_of('.') >= dot) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

fs::path unique_local_name(const fs::path& path) {
    if (!fs::exists(win_long_path(path))) return path;
    const auto [base, ext] = split_extension(path.filename().string());
    for (int i = 1;; ++i) {
        const fs::path candidate = path.parent_path() / fmt::format("{} ({}){}", base, i, ext);
        if (!fs::exists(win_long_path(candidate))) return candidate;
    }
}

std::string _eval_rule(const std::string& rule, std::optional<std::int64_t> dst_size_,
                       std::optional<std::int64_t> src_size_, std::optional<double> dst_mtime,
                       std::optional<double> src_mtime) {
    const std::int64_t dst_size = dst_size_.value_or(0);
    const std::int64_t src_size = src_size_.value_or(0);
    const bool times = time_present(dst_mtime) && time_present(src_mtime);
    const bool source_newer = times && *src_mtime > *dst_mtime + 1.0;
    if (rule == "smart") {
        if (dst_size == src_size) return "skip";
        return dst_size < src_size ? "resume" : "overwrite";
    }
    if (rule == "overwrite_newer") return !times || source_newer ? "overwrite" : "skip";
    if (rule == "overwrite_diff") return dst_size != src_size ? "overwrite" : "skip";
    if (rule == "overwrite_diff_or_newer") return dst_size != src_size || source_newer ? "overwrite" : "skip";
    if (rule == "resume") return src_size != 0 && dst_size < src_size ? "resume" : "skip";
    return rule;
}

ConflictOutcome _resolve_conflict(ZuvexEngine& engine, const QueueItem& item, std::optional<std::int64_t> dst_size,
                                  std::optional<std::int64_t> src_size, std::optional<double> dst_mtime,
                                  std::optional<double> src_mtime, const CancelToken& cancel) {
    std::string rule = item.overwrite;
    if (rule.empty()) rule = engine.remembered_overwrite(item.direction);
    if (rule.empty()) rule = engine.settings()->overwrite_action;
    std::string custom_name;
    if (rule == "ask") {
        if (!engine.ask_overwrite) {
            rule = "smart";
        } else {
            const bool download = item.is_download();
            const OverwriteRequest request{
                .direction = item.direction,
                .name = item.name(),
                .src_path = download ? item.remote_path() : item.local_path(),
                .dst_path = download ? item.local_path() : item.remote_path(),
                .src_size = src_size.value_or(0),
                .dst_size = dst_size.value_or(0),
                .src_mtime = src_mtime,
                .dst_mtime = dst_mtime,
            };
            if (!engine.prompt_lock().lock(cancel)) throw TransferCancelled();
            const std::lock_guard prompt(engine.prompt_lock(), std::adopt_lock);
            // Another transfer may have asked while this one waited for the lock.
            const std::string remembered = engine.remembered_overwrite(item.direction);
            if (!remembered.empty()) {
                rule = remembered;
            } else {
                auto question = std::make_shared<OverwriteQuestion>(request);
                engine.ask_overwrite(question);
                const std::optional<OverwriteDecision> decision = question->wait(cancel);
                if (!decision) return {"skip", ""};
                rule = decision->action.empty() ? "overwrite" : decision->action;
                custom_name = decision->custom_name;
                if (decision->always) {
                    engine.remember_overwrite(item.direction, rule, decision->queue_only, decision->direction_only);
                }
            }
        }
    }
    return {_eval_rule(rule, dst_size, src_size, dst_mtime, src_mtime), custom_name};
}

ItemStatus execute_item(ZuvexEngine& engine, QueueItem& item, const CancellationEvent& cancel, LogFn log,
                        ProgressFn progress) {
    check_paths(item);
    // The item's own cancellation and the engine's shutdown end every wait below, the sessions'
    // socket waits and the file-exists question included.
    const CancelToken stop = engine.cancellation(cancel.token());
    const int attempts = std::max(1, engine.settings()->retries + 1);
    for (int attempt = 0;; ++attempt) {
        if (stop.cancelled()) throw TransferCancelled();
        TransferJob job(engine, item, cancel, log);
        std::unique_ptr<RemoteSession> session;
        try {
            session = std::move(item.primary_session);
            if (!session) session = engine.new_session(item.site, {}, stop);
            item.primary_session.reset();
            item.keep_primary = false;
            const ItemStatus result = item.is_download() ? run_download(engine, item, job, session, stop, progress)
                                                         : run_upload(engine, item, job, session, stop, progress);
            close_quietly(session);
            close_quietly(item.primary_session);
            return result;
        } catch (const std::exception& error) {
            close_quietly(session);
            close_quietly(item.primary_session);
            if (is_permanent(error) || stop.cancelled() || attempt + 1 >= attempts) throw;
        }
        stop.wait_for(ITEM_BACKOFF.jittered(attempt));
    }
}

}  // namespace zuvex
