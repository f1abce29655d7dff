/*
 * Hashes the bytes, then formats the digest as colon-separated hex.
 */
#include "net/tls/fingerprint.h"

#include "util/digest.h"

namespace zuvex {

std::string sha256_fingerprint(std::span<const unsigned char> bytes) { return to_colon_hex(sha256(bytes)); }

}  // namespace zuvex
