#pragma once
// The diagnostic of one site: is the path to this server throttled per connection, and does
// opening several connections help? It measures TCP latency to the usual file-transfer ports
// against an Internet reference, flags a filtered or inspected control port, reports the
// server's capabilities, finds how many simultaneous connections the server accepts (and teaches
// the engine that limit), benchmarks one connection against several on a real file, and measures
// the path MTU. The report is a sequence of HTML fragments handed to the output function as each
// result comes in.
//
// Cancellation: every wait of the run, its helper threads included, ends as soon as the cancel
// flag is set; the run then raises TransferCancelled and emits nothing more.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/site.h"
#include "util/cancellation.h"

namespace zuvex {

class ZuvexEngine;

// Probed ports, in report order, with their labels.
struct ProbedPort {
    const char* label;
    int port;
};
inline constexpr ProbedPort PROBED_PORTS[] = {
    {"FTP 21", 21}, {"FTPS implicite 990", 990}, {"SFTP 22", 22}, {"HTTPS 443", 443}};
inline constexpr int REFERENCE_PORT = 443;

// Verdict thresholds: several connections this much faster than one mean a per-flow cap; a
// control port this much slower than the server's own HTTPS port means inspection on the way.
inline constexpr double THROTTLING_GAIN = 1.4;
inline constexpr double FILTERING_FACTOR = 2.5;
inline constexpr double FILTERING_MARGIN_MS = 30.0;

// What the latencies say about the site's connection port.
enum class ControlPortVerdict {
    Unreachable,  // no answer: blocked by a firewall or the operator
    Inspected,    // a plain FTP control port far slower than the server's HTTPS port: DPI
    Clean,
};
// `control_ms`: the connection port's latency; `https_ms`: port 443 of the same server.
ControlPortVerdict control_port_verdict(std::optional<double> control_ms, std::optional<double> https_ms,
                                        const std::string& protocol);

// How long each measurement takes. The defaults are the program's; tests shorten them.
struct DiagnosticTimings {
    double latency_timeout = 3.0;   // seconds per TCP connect of the latency probes
    double bench_seconds = 6.0;     // measured part of each benchmark
    double bench_warmup = 1.0;      // before it: connections open and their first bytes are drained
    double bench_grace = 20.0;      // how long a benchmark worker may overrun the measurement
    double connect_wait = 30.0;     // connection-limit probe: how long the last attempt may take
    double connect_stagger = 0.05;  // connection-limit probe: pause between two attempts
    double echo_wait = 1.0;         // path MTU: wait for each echo reply
    // Before a step that opens sessions: a server counts a connection against its per-address
    // limit until its own process for it has ended, a moment after the client closed it, so the
    // probes of the step before would otherwise take places (vsftpd refused the capabilities
    // step's session right after the three latency connects to a limit of 3).
    double release_wait = 0.5;
};

struct BenchFile {
    std::string path;        // remote path of a large file
    std::int64_t size = 0;   // its size in bytes (0: unknown, every worker starts at 0)
};

class Diagnostic {
public:
    using OutputFn = std::function<void(const std::string& fragment)>;

    // The engine opens every session and learns the connection limit; it must outlive the run.
    Diagnostic(ZuvexEngine& engine, Site site, OutputFn output, const CancellationEvent& cancel,
               DiagnosticTimings timings = {});

    // Emits the whole report. A failed connection to the server ends it after saying so; a
    // permanent error of the parallel-upload probe leaves it; TransferCancelled when cancelled.
    void run(const std::optional<BenchFile>& bench_file = std::nullopt,
             const std::optional<std::string>& writable_dir = std::nullopt);

    // Reads `path` over `conns` sessions at once (worker i from offset size / conns * i) for
    // `seconds` after the warm-up and returns the total rate in MiB/s (0 when no worker read).
    double bench(const std::string& path, int conns, std::int64_t size, double seconds);

private:
    struct ConnectionCount {
        int opened = 0;
        std::optional<std::string> refusal;
    };

    void _emit(const std::string& fragment) const;
    std::string _text(const std::string& outside) const;  // report_text()
    void _latency_step();
    bool _capabilities_step(const std::optional<std::string>& writable_dir);
    int _connection_limit_step();
    void _benchmark_step(const BenchFile& file, int opened);
    void _mtu_step();
    void _let_server_release() const;
    ConnectionCount _count_connections(int target);

    ZuvexEngine& _engine;
    Site _site;
    OutputFn _output;
    const CancellationEvent& _cancel;
    DiagnosticTimings _timings;
};

// "&", "<", ">" and quotes as HTML entities.
std::string html_escape(const std::string& text);

// Text from outside (an error, a server's reply) as a fragment may show it: as text, never as
// markup (a hostile reply must not become a link or an image), and without any password known
// to the engine or the site's own secrets (the site may not be saved yet).
std::string report_text(const std::string& text, const ZuvexEngine& engine, const Site& site);

}  // namespace zuvex
