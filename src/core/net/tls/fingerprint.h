#pragma once
// Fingerprints of server certificates and host keys, as pinned in the trust file.
#include <span>
#include <string>

namespace zuvex {

// SHA-256 of `bytes` as 32 upper-case hex pairs joined by ':' (95 characters).
std::string sha256_fingerprint(std::span<const unsigned char> bytes);

}  // namespace zuvex
