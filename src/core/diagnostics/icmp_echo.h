#pragma once
// The platform side of the path-MTU probe: one ICMP echo request sent with the don't-fragment
// bit. The system `ping` of the original program is replaced by the kernel's own ICMP socket, so
// nothing is parsed from a tool's output and no process is started.
#include <netinet/in.h>

#include <chrono>

#include "util/cancellation.h"

namespace zuvex {

enum class EchoResult {
    Reply,    // the echo reply came back: a packet of this size crosses the whole path
    NoReply,  // refused as too large (by this host or a router's "fragmentation needed"), lost,
              // or unanswered within the wait
};

// Sends one echo request carrying `payload` bytes after its 8-byte ICMP header to `target`, with
// don't-fragment set, and waits up to `wait` for the reply. Raises NetError when the system lets
// this user open no ICMP socket, TransferCancelled as soon as `cancel` is set.
EchoResult icmp_echo_sys(const sockaddr_in& target, int payload, std::chrono::milliseconds wait,
                         const CancellationEvent& cancel);

}  // namespace zuvex
