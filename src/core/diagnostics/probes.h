#pragma once
// Network probes of the diagnostics: TCP connect latency and the path MTU.
#include <chrono>
#include <optional>
#include <string>

#include "util/cancellation.h"

namespace zuvex {

// ICMP payloads the path-MTU search tries, and what the IPv4 and ICMP headers add to them.
inline constexpr int MTU_PAYLOAD_MIN = 1200;
inline constexpr int MTU_PAYLOAD_MAX = 1472;
inline constexpr int MTU_HEADERS = 28;

// The best of up to three plain TCP connects to host:port, in milliseconds: no proxy and no
// socket tuning, so it measures the path and nothing else. Each connect is closed at once; the
// first one that fails ends the series with the best time so far. Absent when the first connect
// fails or the host cannot be resolved (within `timeout` as well). TransferCancelled as soon as
// `cancel` is set.
std::optional<double> tcp_latency(const std::string& host, int port, double timeout_seconds,
                                  const CancellationEvent& cancel);

// The largest IPv4 packet that crosses the path to `host` unfragmented, in bytes: a bisection
// over ICMP echo payloads of MTU_PAYLOAD_MIN to MTU_PAYLOAD_MAX (at most nine echoes, each
// waiting `echo_wait` for its reply) plus MTU_HEADERS. Absent when no size got a reply (ICMP
// blocked, host down or not resolvable to IPv4). Raises NetError when this system allows no ICMP
// socket, TransferCancelled as soon as `cancel` is set.
std::optional<int> probe_mtu(const std::string& host, const CancellationEvent& cancel,
                             std::chrono::milliseconds echo_wait = std::chrono::seconds(1));

}  // namespace zuvex
