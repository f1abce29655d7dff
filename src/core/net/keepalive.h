#pragma once
// Per-socket keep-alive times (the platform part of tune_socket).
#include <chrono>

namespace zuvex {

// First probe after `idle` without traffic, then one every `interval`. False when refused.
bool set_keepalive_times_sys(int fd, std::chrono::seconds idle, std::chrono::seconds interval) noexcept;

}  // namespace zuvex
