#pragma once
// Random bytes and identifiers from the operating system's generator (through OpenSSL).
#include <span>
#include <string>

namespace zuvex {

// Fills `out` with cryptographically strong random bytes; raises std::runtime_error when the
// generator fails (never returns weak bytes).
void random_bytes(std::span<unsigned char> out);

// A random UUID version 4 as 32 lower-case hex digits without dashes.
std::string random_uuid_hex();

}  // namespace zuvex
