// zuvex-drive: moves one file through the engine, headless, and prints what it measured.
//
//   zuvex-drive [options] URL LOCAL_PATH
//   URL: ftp://user:pass@host:port/path  (schemes: ftp, ftpes, ftps, sftp, scp, webdav, webdavs)
//
// Prints one line of key=value pairs on standard output:
//   result=done bytes=104857600 moved=104857600 seconds=5.21 throughput_mib_s=19.19 connections=8 refused=0
//   cpu_seconds=0.42 peak_rss_kib=9120 ramp_seconds=6.02 after_ramp_mib_s=11.87 mode="Zuvex x8"
// The ramp ends when adaptive scaling stops ("Débit optimal atteint"), or else when the largest
// number of connections was first reached; after_ramp_mib_s is the throughput from then on.
// Exit status: 0 done or skipped, 1 failed, 2 bad arguments, 130 interrupted (SIGINT/SIGTERM:
// the transfer is cancelled and its resume state kept, as the application does on close).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/config_store.h"
#include "engine/execute_item.h"
#include "engine/zuvex_engine.h"
#include "security/errors.h"
#include "sessions/factory/session_factory.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvex;

struct Options {
    std::string url;
    std::string local;
    Direction direction = Direction::download;
    int connections = 0;  // 0: the settings' zuvex_max_segments
    std::optional<int> initial;
    std::optional<bool> adaptive;
    std::optional<bool> dynamic_split;
    std::optional<bool> zuvex;
    std::optional<int> chunk_kb;
    std::optional<int> min_split_mb;
    std::optional<int> min_size_mb;
    std::optional<int> socket_buffer_kb;
    std::optional<int> retries;
    std::optional<int> network_wait;
    std::optional<int> timeout;
    std::optional<int> limit_kbs;
    std::int64_t listed_size = 0;  // what a listing showed, as the queue passes it; 0: not known
    std::string overwrite = "overwrite";
    fs::path config = "zuvex-drive-config";
    int repeat = 1;  // the same transfer again in the same engine (learned caps carry over)
    bool verbose = false;
    std::string trace;  // file for the segment map over time
};

const std::map<std::string, std::string> SCHEMES = {
    {"ftp", "ftp"},   {"ftpes", "ftps_explicit"}, {"ftps", "ftps_implicit"}, {"sftp", "sftp"},
    {"scp", "scp"},   {"webdav", "webdav"},       {"http", "webdav"},        {"webdavs", "webdavs"},
    {"https", "webdavs"}};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "zuvex-drive: " << problem << "\n"
              << "usage: zuvex-drive [--direction download|upload] [-n CONNECTIONS] [--initial N]\n"
                 "         [--no-adaptive] [--no-dynamic-split] [--no-zuvex] [--chunk-kb N] [--min-split-mb N]\n"
                 "         [--min-size-mb N] [--socket-buffer-kb N] [--retries N] [--network-wait S]\n"
                 "         [--timeout S] [--limit-kbs N] [--listed-size BYTES] [--overwrite ACTION] [--config DIR]\n"
                 "         [--trace FILE] [-v]\n"
                 "         URL LOCAL_PATH\n";
    std::exit(2);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1]))
            && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Target {
    Site site;
    std::string path;
};

Target parse_url(const std::string& url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) usage("URL sans schéma : " + url);
    const auto scheme = SCHEMES.find(url.substr(0, scheme_end));
    if (scheme == SCHEMES.end()) usage("schéma inconnu : " + url.substr(0, scheme_end));
    std::string rest = url.substr(scheme_end + 3);
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) usage("URL sans chemin de fichier");
    std::string authority = rest.substr(0, slash);
    Target target;
    target.path = percent_decode(rest.substr(slash));
    target.site.protocol = scheme->second;
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        const std::string credentials = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const std::size_t colon = credentials.find(':');
        target.site.user = percent_decode(credentials.substr(0, colon));
        if (colon != std::string::npos) target.site.password = percent_decode(credentials.substr(colon + 1));
    }
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        target.site.port = std::stoi(authority.substr(colon + 1));
        authority = authority.substr(0, colon);
    }
    target.site.host = authority;
    target.site.name = "zuvex-drive";
    // Plain ftp:// means plain FTP (the application's "auto" would try AUTH TLS first).
    if (target.site.protocol == "ftp") target.site.encryption = "plain";
    return target;
}

Options parse_args(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) usage(std::string("valeur manquante après ") + argv[i]);
        return argv[++i];
    };
    auto number = [&](int& i) { return std::stoi(value(i)); };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-d" || a == "--direction") {
            const std::string direction = value(i);
            if (direction != "download" && direction != "upload") usage("direction : download ou upload");
            o.direction = direction == "download" ? Direction::download : Direction::upload;
        }
        else if (a == "-n" || a == "--connections") o.connections = number(i);
        else if (a == "--initial") o.initial = number(i);
        else if (a == "--no-adaptive") o.adaptive = false;
        else if (a == "--no-dynamic-split") o.dynamic_split = false;
        else if (a == "--no-zuvex") o.zuvex = false;
        else if (a == "--chunk-kb") o.chunk_kb = number(i);
        else if (a == "--min-split-mb") o.min_split_mb = number(i);
        else if (a == "--min-size-mb") o.min_size_mb = number(i);
        else if (a == "--socket-buffer-kb") o.socket_buffer_kb = number(i);
        else if (a == "--retries") o.retries = number(i);
        else if (a == "--network-wait") o.network_wait = number(i);
        else if (a == "--timeout") o.timeout = number(i);
        else if (a == "--limit-kbs") o.limit_kbs = number(i);
        else if (a == "--listed-size") o.listed_size = std::stoll(value(i));
        else if (a == "--overwrite") o.overwrite = value(i);
        else if (a == "--config") o.config = value(i);
        else if (a == "--repeat") o.repeat = std::max(1, number(i));
        else if (a == "-v" || a == "--verbose") o.verbose = true;
        else if (a == "--trace") o.trace = value(i);
        else if (a.starts_with("-")) usage("option inconnue : " + a);
        else positional.push_back(a);
    }
    if (positional.size() != 2) usage("il faut une URL et un chemin local");
    o.url = positional[0];
    o.local = positional[1];
    return o;
}

Settings driver_settings(Settings s, const Options& o) {
    s.overwrite_action = o.overwrite;
    if (o.connections > 0) s.zuvex_max_segments = o.connections;
    if (o.initial) s.zuvex_initial_segments = *o.initial;
    if (o.adaptive) s.zuvex_adaptive = *o.adaptive;
    if (o.dynamic_split) s.zuvex_dynamic_split = *o.dynamic_split;
    if (o.zuvex) s.zuvex_enabled = *o.zuvex;
    if (o.chunk_kb) s.zuvex_chunk_kb = *o.chunk_kb;
    if (o.min_split_mb) s.zuvex_min_split_mb = *o.min_split_mb;
    if (o.min_size_mb) s.zuvex_min_size_mb = *o.min_size_mb;
    if (o.socket_buffer_kb) s.zuvex_socket_buffer_kb = *o.socket_buffer_kb;
    if (o.retries) s.retries = *o.retries;
    if (o.network_wait) s.network_wait_seconds = *o.network_wait;
    if (o.timeout) s.timeout = *o.timeout;
    if (o.limit_kbs) {
        s.speed_limit_down_kbs = *o.limit_kbs;
        s.speed_limit_up_kbs = *o.limit_kbs;
    }
    return s;
}

std::atomic<bool> interrupted{false};
// When adaptive scaling last stopped adding connections (steady clock, nanoseconds; -1: not yet).
std::atomic<std::int64_t> frozen_at_ns{-1};

std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct ProgressSample {
    std::chrono::steady_clock::time_point at;
    std::int64_t done;
    int active;
};

// (seconds from the start to the end of the ramp, throughput after it in MiB/s)
std::pair<double, double> after_ramp(const std::vector<ProgressSample>& samples,
                                     std::chrono::steady_clock::time_point start,
                                     std::chrono::steady_clock::time_point end, std::int64_t bytes,
                                     int peak_connections) {
    if (samples.empty()) return {0.0, 0.0};
    auto ramp_end = samples.back().at;
    const std::int64_t frozen = frozen_at_ns.load();
    if (frozen >= steady_ns(start)) {
        ramp_end = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(frozen));
    } else {
        for (const auto& sample : samples) {
            if (sample.active >= peak_connections) {
                ramp_end = sample.at;
                break;
            }
        }
    }
    std::int64_t done_then = 0;
    for (const auto& sample : samples) {
        if (sample.at > ramp_end) break;
        done_then = sample.done;
    }
    const double ramp = std::chrono::duration<double>(ramp_end - start).count();
    const double rest = std::chrono::duration<double>(end - ramp_end).count();
    return {ramp, rest > 0 ? static_cast<double>(bytes - done_then) / rest / 1048576.0 : 0.0};
}

void on_signal(int) { interrupted = true; }

double cpu_seconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
         + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Follows one transfer: the peak of connections, the samples for the ramp, the mode, and the
// segment map every quarter second and at every split ("seconds done start:pos:end[*] ...",
// * = active) for a look at how work stealing shared the file.
class DriverSink final : public ProgressSink {
public:
    explicit DriverSink(const std::string& trace_path)
        : _trace(trace_path.empty() ? nullptr : std::fopen(trace_path.c_str(), "a"), &std::fclose) {}

    void progress(const TransferProgress& p) override {
        done = p.done;
        if (p.connections > peak_connections) peak_connections = p.connections;
        std::lock_guard guard(_lock);
        const auto now = std::chrono::steady_clock::now();
        _samples.push_back({now, p.done, p.connections});
        const double t = std::chrono::duration<double>(now - _begin).count();
        if (_trace && p.segments && (t - _traced_at >= 0.25 || p.segments->size() != _traced_ranges)) {
            _traced_at = t;
            _traced_ranges = p.segments->size();
            std::string line = fmt::format("{:.3f} {}", t, p.done);
            for (const SegmentSpan& s : *p.segments) {
                line += fmt::format(" {}:{}:{}{}", s.start, s.pos, s.end, s.active ? "*" : "");
            }
            std::fprintf(_trace.get(), "%s\n", line.c_str());
        }
    }
    void mode(const TransferMode& m) override {
        std::lock_guard guard(_lock);
        _mode = m.text();
    }

    std::vector<ProgressSample> samples() const {
        std::lock_guard guard(_lock);
        return _samples;
    }
    std::string mode_text() const {
        std::lock_guard guard(_lock);
        return _mode;
    }

    std::atomic<int> peak_connections{0};
    std::atomic<std::int64_t> done{0};

private:
    mutable std::mutex _lock;
    std::vector<ProgressSample> _samples;
    std::string _mode;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> _trace;
    double _traced_at = -1;
    std::size_t _traced_ranges = 0;
    const std::chrono::steady_clock::time_point _begin = std::chrono::steady_clock::now();
};

int transfer_once(ZuvexEngine& engine, const Options& options, const Target& target, CancellationEvent& cancel,
                  std::atomic<int>& refused) {
    const fs::path local = fs::absolute(options.local);
    TransferRequest request{.site = target.site, .direction = options.direction, .local_path = local,
                            .remote_path = target.path, .size = options.listed_size};
    if (options.direction == Direction::download) request.allowed_root = local.parent_path();
    DriverSink sink(options.trace);

    const std::int64_t moved_before = engine.stats.down_bytes() + engine.stats.up_bytes();
    const int refused_before = refused.load();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    std::string result;
    std::string error;
    int status = 0;
    try {
        result = std::string(state_name(execute_item(engine, request, cancel, engine.log, sink).state));
    } catch (const std::exception& e) {
        result = cancel.is_set() ? "cancelled" : "failed";
        error = e.what();
        status = cancel.is_set() ? 130 : 1;
    }
    const auto finish = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(finish - start).count();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const std::int64_t bytes = sink.done;
    // Bytes that crossed the network in this run: less than `bytes` when a transfer resumed.
    const std::int64_t moved = engine.stats.down_bytes() + engine.stats.up_bytes() - moved_before;
    const double mib_s = seconds > 0 ? static_cast<double>(bytes) / seconds / 1048576.0 : 0.0;
    std::pair<double, double> ramp;
    ramp = after_ramp(sink.samples(), start, finish, bytes, sink.peak_connections.load());
    fmt::print("result={} bytes={} moved={} seconds={:.3f} throughput_mib_s={:.2f} connections={} refused={} "
               "cpu_seconds={:.3f} peak_rss_kib={} ramp_seconds={:.2f} after_ramp_mib_s={:.2f} mode=\"{}\"\n",
               result, bytes, moved, seconds, mib_s, sink.peak_connections.load(), refused.load() - refused_before,
               cpu_seconds(usage) - cpu_seconds(before), usage.ru_maxrss, ramp.first, ramp.second, sink.mode_text());
    if (!error.empty()) fmt::print(stderr, "zuvex-drive: {}\n", error);
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_args(argc, argv);
    Target target = parse_url(options.url);
    if (options.connections > 0) target.site.max_segments = options.connections;

    fs::create_directories(options.config);
    ConfigStore store(options.config);
    store.set_settings(driver_settings(*store.settings(), options));

    std::atomic<int> refused{0};
    const bool verbose = options.verbose;
    LogFn log = [verbose](std::string_view kind, std::string_view message) {
        if (message.starts_with("[Zuvex] Débit optimal atteint")) {
            frozen_at_ns = steady_ns(std::chrono::steady_clock::now());
        }
        if (verbose) std::cerr << "[" << kind << "] " << message << "\n";
    };
    SessionMaker counting_refusals = [&refused](Site site, NetTuning tuning, LogFn session_log, TrustStore* trust) {
        try {
            return create_session(std::move(site), std::move(tuning), std::move(session_log), trust);
        } catch (const TooManyConnections&) {
            ++refused;
            throw;
        }
    };
    ZuvexEngine engine(store, counting_refusals, log);

    CancellationEvent cancel;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::jthread watch([&cancel](std::stop_token stop) {
        while (!stop.stop_requested() && !cancel.is_set()) {
            if (interrupted) cancel.set();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    int status = 0;
    for (int run = 0; run < options.repeat && status == 0; ++run) {
        status = transfer_once(engine, options, target, cancel, refused);
    }
    watch.request_stop();
    return status;
}
