// Cancel latencies: a transfer through the queue is stalled by a real server (silent in the
// middle of the data, or dripping its replies one byte every 2 s), then stopped by cancelling
// the item, shutting the queue down or shutting the engine down. Prints, per case, the time from
// the stop to the item's final state and to the queue's end (every thread joined), over several
// rounds. The goal is under 1 s; without the cancellation reaching the socket each of these
// waited for the socket time-out (60 s).
//   cancel_bench [ROUNDS=3]      (root, inside a network namespace of its own: see run)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cancel_scenario.h"

namespace {

using namespace zuvex;
using namespace zuvex::it;

struct Figures {
    std::vector<double> stop;
    std::vector<double> teardown;
    int failures = 0;
    std::string last_failure;
};

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string ms(double seconds) { return seconds < 0 ? "   n/a" : fmt::format("{:6.0f}", seconds * 1000); }

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("load before: %s\n", load().c_str());
    std::printf("instrument: the stop is timed by polling the item's state every 2 ms; 64 MiB files, 4 connections,\n"
                "limiter at 8 MiB/s so the stall always comes mid-transfer; socket time-out %d s; goal < 1000 ms\n\n",
                CancelLab::TIMEOUT_SECONDS);
    CancelLab lab;
    const std::pair<Stall, const char*> stalls[] = {{Stall::silent, "silent mid-data"}, {Stall::dripping, "dripping replies"}};
    const std::pair<StopBy, const char*> stops[] = {
        {StopBy::cancel, "cancel item"}, {StopBy::queue_shutdown, "queue shutdown"}, {StopBy::engine_shutdown, "engine shutdown"}};
    std::printf("%-5s %-17s %-16s  %28s  %28s\n", "", "stall", "stop", "to final state (ms)", "to queue gone (ms)");
    std::printf("%-5s %-17s %-16s  %8s %9s %9s  %8s %9s %9s\n", "", "", "", "min", "median", "max", "min", "median", "max");
    double worst = 0;
    for (const Peer peer : {Peer::ftp, Peer::ftps, Peer::sftp}) {
        for (const auto& [stall, stall_label] : stalls) {
            for (const auto& [stop, stop_label] : stops) {
                Figures figures;
                for (int round = 0; round < rounds; ++round) {
                    const CancelOutcome outcome = lab.run({"bench", peer, stall, stop});
                    const bool ok = outcome.note.empty() && outcome.status == TransferState::cancelled;
                    if (!ok) {
                        ++figures.failures;
                        figures.last_failure = !outcome.note.empty() ? outcome.note : "not cancelled";
                        continue;
                    }
                    figures.stop.push_back(outcome.stop_seconds);
                    figures.teardown.push_back(outcome.teardown_seconds);
                    worst = std::max(worst, outcome.teardown_seconds);
                }
                const auto [smin, smax] = std::minmax_element(figures.stop.begin(), figures.stop.end());
                const auto [tmin, tmax] = std::minmax_element(figures.teardown.begin(), figures.teardown.end());
                const bool any = !figures.stop.empty();
                std::printf("%-5s %-17s %-16s  %8s %9s %9s  %8s %9s %9s%s\n", peer_name(peer), stall_label, stop_label,
                            ms(any ? *smin : -1).c_str(), ms(median(figures.stop)).c_str(), ms(any ? *smax : -1).c_str(),
                            ms(any ? *tmin : -1).c_str(), ms(median(figures.teardown)).c_str(),
                            ms(any ? *tmax : -1).c_str(),
                            figures.failures > 0
                                ? fmt::format("   ({} of {} rounds failed: {})", figures.failures, rounds,
                                              figures.last_failure)
                                      .c_str()
                                : "");
                std::fflush(stdout);
            }
        }
    }
    std::printf("\nworst stop (to queue gone): %.0f ms over %d rounds per case; goal < 1000 ms, ratio to the %d s "
                "time-out it replaces: %.4f\n",
                worst * 1000, rounds, CancelLab::TIMEOUT_SECONDS, worst / CancelLab::TIMEOUT_SECONDS);
    std::printf("load after: %s\n", load().c_str());
    return 0;
}
