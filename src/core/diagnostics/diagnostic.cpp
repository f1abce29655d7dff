/*
 * Measures the path to one site in five consecutive steps and hands each result to the output
 * function as an HTML fragment. run() sets the order: the steps share the engine, the site and the
 * cancel flag, and the number of sessions the third step opened decides how many connections the
 * benchmark tries. Steps that open sessions pause first, so that the server can free the places
 * taken before. Parallel work goes through HelperThreads, declared after the data its threads use
 * so that they are joined before that data goes. A failed first session ends the report early.
 */
#include "diagnostics/diagnostic.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/helper_threads.h"
#include "diagnostics/probe_wait.h"
#include "diagnostics/probes.h"
#include "engine/zuvex_engine.h"
#include "security/errors.h"
#include "security/redact.h"
#include "util/utf8.h"

namespace zuvex {

namespace {

constexpr std::size_t BENCH_BUFFER = 262144;
// bench() divides by this, so the rates printed as Mo/s count 1048576 bytes per unit.
constexpr double MIB = 1048576.0;
constexpr std::size_t REFUSAL_CHARS = 120;

struct CloseAndDelete {
    void operator()(RemoteSession* session) const noexcept {
        session->close();
        delete session;
    }
};
// A session of the diagnostics: closed by whoever holds it, on every path.
using OpenSession = std::unique_ptr<RemoteSession, CloseAndDelete>;

// Every wait of the session (connecting included) ends as soon as `cancel` is set.
OpenSession open_session(const ZuvexEngine& engine, const Site& site, const CancellationEvent& cancel) {
    // release() hands the session over from the engine's smart pointer to one whose deleter also
    // closes it; from here on this is the sole owner.
    return OpenSession(engine.new_session(site, {}, cancel.token()).release());
}

// A latency of exactly 0 counts as no measurement, like an absent one, so it never serves as a
// base for comparison.
bool measured(const std::optional<double>& ms) { return ms && *ms != 0; }

// The first `count` characters (not bytes) of UTF-8 text; a stray byte counts as one.
std::string first_chars(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t chars = 0; chars < count && end < text.size(); ++chars) {
        // Advances by at least one byte, or a stray byte of length 0 would stall the loop on the
        // same place. For "é!" and a count of 1, `end` stops at 2, after both bytes of the "é".
        end += std::max<std::size_t>(1, utf8_sequence_length(text, end));
    }
    // A sequence cut off at the end of the text can announce more bytes than remain, hence the
    // clamp.
    return text.substr(0, std::min(end, text.size()));
}

double seconds_between(ProbeClock::time_point from, ProbeClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

ProbeClock::duration seconds(double value) {
    // The cast drops any fraction of a clock tick, which lets the timings stay plain doubles.
    return std::chrono::duration_cast<ProbeClock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

std::string html_escape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    // One pass over the input, so the "&" of an entity just written is not escaped again: "a<b"
    // gives "a&lt;b". Bytes of multi-byte UTF-8 characters match no case and are copied unchanged.
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

ControlPortVerdict control_port_verdict(std::optional<double> control_ms, std::optional<double> https_ms,
                                        const std::string& protocol) {
    if (!control_ms) return ControlPortVerdict::Unreachable;
    // Only a control channel in clear can be inspected; TLS from the first byte cannot.
    const bool inspectable = protocol == "ftp" || protocol == "ftps_explicit";
    // Both a factor and a margin, so that jitter on a fast link does not trigger the verdict. With
    // 443 at 20 ms the threshold is 2.5 * 20 + 30 = 80 ms: 85 ms is Inspected, 80 ms is not.
    // Without a usable 443 latency there is nothing to compare with, and the verdict falls through
    // to the last one.
    if (inspectable && measured(https_ms) && *control_ms > FILTERING_FACTOR * *https_ms + FILTERING_MARGIN_MS) {
        return ControlPortVerdict::Inspected;
    }
    return ControlPortVerdict::Clean;
}

Diagnostic::Diagnostic(ZuvexEngine& engine, Site site, OutputFn output, const CancellationEvent& cancel,
                       DiagnosticTimings timings)
    : _engine(engine), _site(std::move(site)), _output(std::move(output)), _cancel(cancel), _timings(timings) {}

void Diagnostic::_emit(const std::string& fragment) const {
    if (_output) _output(fragment);
}

std::string Diagnostic::_text(const std::string& outside) const { return report_text(outside, _engine, _site); }

void Diagnostic::_let_server_release() const { pause_for(_timings.release_wait, _cancel); }

std::string report_text(const std::string& text, const ZuvexEngine& engine, const Site& site) {
    std::vector<std::string> secrets = engine.secrets();
    for (std::string& secret : site.secrets()) secrets.push_back(std::move(secret));
    // Redaction comes before escaping: a password such as "a&b" would already read "a&amp;b" after
    // escaping and no longer match the secret.
    return html_escape(redact_secrets(text, secrets));
}

void Diagnostic::run(const std::optional<BenchFile>& bench_file, const std::optional<std::string>& writable_dir) {
    _emit("<h3>Diagnostic ZuvexFTP - " + html_escape(_site.host) + "</h3>");
    _latency_step();
    // Without a first session the later steps have nothing to measure, so the report stops here,
    // without its closing line.
    if (!_capabilities_step(writable_dir)) return;
    check_cancel(_cancel);
    const int opened = _connection_limit_step();
    if (bench_file) {
        check_cancel(_cancel);
        // `opened` comes from the step just before, so the benchmark does not ask for more
        // connections than the server has just accepted, apart from its minimum of two.
        _benchmark_step(*bench_file, opened);
    }
    check_cancel(_cancel);
    _mtu_step();
    _emit("<br><b>Diagnostic terminé.</b>");
}

// ---- 1. latency and filtering ----

void Diagnostic::_latency_step() {
    _emit("<b>1. Latence TCP et filtrage des ports</b>");
    const auto settings = _engine.settings();
    const double timeout = _timings.latency_timeout;
    // Taken first, against a host unrelated to the site: it tells a dead local connection from a
    // server that does not answer.
    const auto reference = tcp_latency(settings->diag_speedtest_host, REFERENCE_PORT, timeout, _cancel);
    std::map<int, std::optional<double>> by_port;
    for (const ProbedPort& probed : PROBED_PORTS) {
        check_cancel(_cancel);
        const auto ms = tcp_latency(_site.host, probed.port, timeout, _cancel);
        // An unanswered port is stored too, as an empty value, so the lookup of 443 below finds
        // what was really probed.
        by_port[probed.port] = ms;
        _emit(fmt::format("&nbsp;&nbsp;{} : {}", probed.label,
                          ms ? fmt::format("<span style='color:#1a7f37'>{:.1f} ms</span>", *ms)
                             : std::string("<span style='color:#b00'>fermé / filtré</span>")));
    }
    if (measured(reference)) {
        _emit(fmt::format("&nbsp;&nbsp;Référence Internet (Cloudflare 443) : {:.1f} ms", *reference));
    } else {
        _emit("&nbsp;&nbsp;Référence Internet : injoignable");
    }

    const int port = _site.effective_port();
    // A site on one of the probed ports reuses the latency just measured. A custom port, or a
    // probed one without a usable value, gets a connect of its own, which also gives a port that
    // failed once a second chance.
    const auto known = by_port.find(port);
    const auto control = known != by_port.end() && measured(known->second)
                             ? known->second
                             : tcp_latency(_site.host, port, timeout, _cancel);
    switch (control_port_verdict(control, by_port[443], _site.protocol)) {
        case ControlPortVerdict::Unreachable:
            _emit("<span style='color:#b00'>&#9888; Port de connexion injoignable : blocage pare-feu/opérateur "
                  "probable. Essayez FTPS implicite (990) ou SFTP (22).</span>");
            break;
        case ControlPortVerdict::Inspected:
            _emit("<span style='color:#b36b00'>&#9888; Le port FTP répond beaucoup plus lentement que le 443 : "
                  "inspection DPI probable. Activez FTPS (chiffrement Anti-DPI).</span>");
            break;
        case ControlPortVerdict::Clean:
            _emit("&nbsp;&nbsp;&#10004; Aucun filtrage anormal détecté sur le port de connexion.");
            break;
    }
}

// ---- 2. capabilities ----

bool Diagnostic::_capabilities_step(const std::optional<std::string>& writable_dir) {
    _emit("<br><b>2. Capacités du serveur</b>");
    _let_server_release();
    // Declared outside the try block because the rest of the step reads it. It closes on return,
    // before the next step's release pause begins.
    OpenSession session;
    try {
        session = open_session(_engine, _site, _cancel);
    } catch (const TransferCancelled&) {
        throw;
    } catch (const std::exception& error) {
        // Setting the flag can also surface as an ordinary connection error; this turns it back
        // into a cancellation instead of reporting an unreachable server.
        check_cancel(_cancel);
        _emit("<span style='color:#b00'>Connexion impossible : " + _text(error.what()) + "</span>");
        return false;
    }
    _emit(std::string("&nbsp;&nbsp;Chiffrement : ")
          + (session->secure ? "OUI (TLS/SSH) - flux invisible au DPI" : "NON (FTP en clair)"));
    // The table names FTP feature keys, which mean nothing over SFTP; there the session's own
    // lines are shown, passed through _text() because they may come from the server.
    if (_site.protocol != "sftp") {
        static constexpr std::pair<const char*, const char*> CAPABILITIES[] = {
            {"Reprise / segmentation (REST STREAM)", "REST_STREAM"},
            {"Listing MLSD", "MLST"},
            {"Taille (SIZE)", "SIZE"},
            {"Compression MODE Z", "MODEZ"},
            {"Horodatage (MFMT)", "MFMT"},
            {"UTF-8", "UTF8"},
        };
        for (const auto& [name, key] : CAPABILITIES) {
            _emit(fmt::format("&nbsp;&nbsp;{} : {}", name, session->features.contains(key) ? "&#10004;" : "&#10008;"));
        }
    } else {
        for (const std::string& line : session->feat_lines) _emit("&nbsp;&nbsp;" + _text(line));
    }
    // A cancelled run skips the probe and returns true; the check_cancel() that follows in run()
    // then ends it.
    if (writable_dir && !_cancel.is_set()) {
        const bool parallel = _engine.probe_sparse_upload(*session, *writable_dir);
        _emit(std::string("&nbsp;&nbsp;Upload segmenté parallèle : ")
              + (parallel ? "&#10004; supporté" : "&#10008; non supporté (mono-flux)"));
    }
    return true;
}

// ---- 3. simultaneous connections ----

int Diagnostic::_connection_limit_step() {
    _emit("<br><b>3. Connexions simultanées autorisées</b>");
    // At least one session is attempted, even if the setting is zero or negative.
    const int target = std::max(1, _engine.settings()->zuvex_max_segments);
    _let_server_release();
    const ConnectionCount count = _count_connections(target);
    _emit(fmt::format("&nbsp;&nbsp;{} / {} connexions ouvertes simultanément.", count.opened, target));
    if (count.refusal && count.opened < target) {
        _emit("&nbsp;&nbsp;Refus serveur : <i>" + _text(first_chars(*count.refusal, REFUSAL_CHARS)) + "</i>");
        // One less than the server allowed: the browsing connection needs its place too.
        _engine.learn_cap(_site, std::max(1, count.opened - 1));
    }
    return count.opened;
}

// Opens `target` sessions at once, 50 ms apart, and counts those the server accepted. The text
// of a too-many-connections refusal wins over any other failure's.
Diagnostic::ConnectionCount Diagnostic::_count_connections(int target) {
    struct Tally {
        // Guards every other field, since the attempts finish in any order on their own threads.
        std::mutex lock;
        std::vector<OpenSession> sessions;
        std::optional<std::string> refusal;
        bool counted = false;  // what happens after the count is nobody's business but its own
    } tally;
    // Declared before the helpers' scope, so the counted sessions stay open until all the attempts
    // have been joined; closing one earlier would free a place and let a late attempt in.
    std::vector<OpenSession> opened;
    ConnectionCount count;
    {
        HelperThreads attempts(_cancel);
        for (int i = 0; i < target; ++i) {
            attempts.start([this, &tally, i](const CancellationEvent& stop) {
                // Attempt i waits i staggers before connecting, 0.35 s for the eighth at the
                // default 0.05 s. A stop during that wait ends it without counting as a refusal.
                if (stop.wait_for(_timings.connect_stagger * i)) return;
                OpenSession session;
                std::optional<std::string> failure;
                bool too_many = false;
                try {
                    session = open_session(_engine, _site, stop);
                } catch (const TooManyConnections& refusal) {
                    failure = refusal.what();
                    too_many = true;
                } catch (const std::exception& error) {
                    failure = error.what();
                }
                // Taken after the connection attempt, so slow connects do not queue behind one
                // another. The guard is also destroyed before `session`, which keeps the closing
                // of a late session outside the lock.
                std::lock_guard guard(tally.lock);
                if (tally.counted) return;  // a session opened too late closes here
                if (session) tally.sessions.push_back(std::move(session));
                // The first ordinary failure is kept until a too-many-connections text replaces
                // it.
                if (failure && (too_many || !tally.refusal)) tally.refusal = failure;
            });
        }
        const auto last_start = ProbeClock::now() + seconds(_timings.connect_stagger * (target - 1));
        // The limit runs from the last scheduled start, not from now, so that the staggering does
        // not shorten the final attempt's time. The result is ignored: attempts still pending
        // simply are not counted.
        attempts.wait_all(last_start + seconds(_timings.connect_wait));
        std::lock_guard guard(tally.lock);
        // Set under the same lock as the move below, so a session is either in the count or closed
        // by its own helper. This guard ends before `attempts` is destroyed; otherwise the join
        // would wait for helpers blocked on the lock.
        tally.counted = true;
        opened = std::move(tally.sessions);
        count.refusal = tally.refusal;
    }
    count.opened = static_cast<int>(opened.size());
    return count;  // `opened` closes every counted session
}

// ---- 4. benchmark ----

void Diagnostic::_benchmark_step(const BenchFile& file, int opened) {
    _emit("<br><b>4. Banc d'essai débit : " + _text(file.path) + "</b>");
    const int target = std::max(1, _engine.settings()->zuvex_max_segments);
    const double single = bench(file.path, 1, file.size, _timings.bench_seconds);
    _emit(fmt::format("&nbsp;&nbsp;1 connexion (client FTP classique) : <b>{:.2f} Mo/s</b>", single));
    // At least two connections, or there would be nothing to compare: 5 opened with a target of 8
    // gives 5, while 0 or 1 opened gives 2.
    const int multi_n = std::max(2, std::min(opened != 0 ? opened : 2, target));
    const double multi = bench(file.path, multi_n, file.size, _timings.bench_seconds);
    // A zero rate for one connection gives a gain of 0, and neither conclusion below is printed.
    // Going from 2 to 3 MiB/s gives 1.5, above the threshold of 1.4.
    const double gain = single > 0 ? multi / single : 0.0;
    _emit(fmt::format("&nbsp;&nbsp;{} connexions ZuvexBoost : <b>{:.2f} Mo/s</b> "
                      "<span style='color:#1a7f37'>(x{:.1f})</span>",
                      multi_n, multi, gain));
    if (gain > THROTTLING_GAIN) {
        _emit("&nbsp;&nbsp;&#10004; Bridage par flux détecté et contourné par la segmentation Zuvex.");
    } else if (single > 0) {
        _emit("&nbsp;&nbsp;Pas de bridage par flux : la ligne est saturée dès 1 connexion.");
    }
}

double Diagnostic::bench(const std::string& path, int conns, std::int64_t size, double duration) {
    conns = std::max(1, conns);
    _let_server_release();
    // The workers hold references to these locals, so they must stay declared before `workers`,
    // whose destructor joins the threads even when a wait below throws.
    std::atomic<std::int64_t> total{0};
    std::atomic<bool> measuring{false};
    ProbeClock::time_point start;
    ProbeClock::time_point deadline;  // written before `measuring` is set, read only after
    {
        HelperThreads workers(_cancel);
        for (int i = 0; i < conns; ++i) {
            // Dividing first keeps the product within `size`: 1000 bytes over 3 workers start at
            // 0, 333 and 666. These are only starting points; a worker reads on past the next
            // one's offset.
            const std::int64_t offset = size > 0 ? size / conns * i : 0;
            workers.start([&, offset](const CancellationEvent& stop) {
                try {
                    OpenSession session = open_session(_engine, _site, stop);
                    const auto stream = session->open_read(path, {.offset = offset});
                    std::vector<char> buffer(BENCH_BUFFER);
                    while (!stop.is_set()) {
                        const std::size_t count = stream->readinto(buffer);
                        // End of file: this worker adds nothing more, so a file too small for the
                        // duration lowers the measured rate.
                        if (count == 0) break;
                        // Bytes of the warm-up are drained uncounted: what the kernel buffered
                        // meanwhile would otherwise arrive at once and inflate the rate.
                        if (!measuring.load(std::memory_order_acquire)) continue;
                        // A block completed after the deadline is dropped, since the elapsed time
                        // below stops at the deadline as well.
                        if (ProbeClock::now() >= deadline) break;
                        total += static_cast<std::int64_t>(count);
                    }
                    try {
                        stream->close();
                    } catch (const std::exception&) {
                        // The measurement is taken; how the server ends the transfer is not.
                    }
                } catch (const std::exception&) {
                    // A worker that cannot connect or read contributes nothing.
                }
            });
        }
        pause_for(_timings.bench_warmup, _cancel);
        start = ProbeClock::now();
        deadline = start + seconds(duration);
        // The release store pairs with the workers' acquire load: whoever sees true also sees the
        // deadline written just before.
        measuring.store(true, std::memory_order_release);
        // Returns early when all the workers have ended. Past the grace period, leaving the scope
        // stops and joins the rest, so `total` is final when read below.
        workers.wait_all(deadline + seconds(_timings.bench_grace));
    }
    // Workers that all finish early shorten the time, and the floor of 0.1 s keeps the division
    // sound. 62914560 bytes in 6 s give 10 MiB/s.
    const double elapsed = std::max(0.1, seconds_between(start, std::min(ProbeClock::now(), deadline)));
    return static_cast<double>(total.load()) / elapsed / MIB;
}

// ---- 5. path MTU ----

void Diagnostic::_mtu_step() {
    _emit("<br><b>5. MTU du chemin réseau</b>");
    const auto wait = std::chrono::milliseconds(static_cast<long>(_timings.echo_wait * 1000.0));
    std::optional<int> mtu;
    try {
        // Only a std::system_error becomes a line of the report; another exception leaves the run.
        // An empty result means that no size got an answer.
        mtu = probe_mtu(_engine.settings()->diag_mtu_reference, _cancel, wait);
    } catch (const std::system_error& error) {
        _emit("&nbsp;&nbsp;Mesure impossible : " + _text(error.what()) + ".");
        return;
    }
    if (!mtu) {
        _emit("&nbsp;&nbsp;ICMP bloqué : mesure impossible.");
    } else {
        _emit(fmt::format("&nbsp;&nbsp;MTU sans fragmentation : {} octets{}", *mtu,
                          *mtu >= 1500 ? " (optimal)" : " &#9888; liaison PPPoE/VPN/4G : fragmentation au-delà"));
    }
}

}  // namespace zuvex
