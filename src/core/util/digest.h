#pragma once
// Digests, HMAC, hex and Base64 over OpenSSL (one implementation for the whole program).
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zuvex {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::span<const unsigned char> bytes);
Sha256Digest sha256(std::string_view text);
std::array<unsigned char, 20> sha1(std::span<const unsigned char> bytes);
std::array<unsigned char, 16> md5(std::span<const unsigned char> bytes);
Sha256Digest hmac_sha256(std::span<const unsigned char> key, std::string_view message);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Lower-case hex, two digits per byte.
std::string to_hex(std::span<const unsigned char> bytes);
// Upper-case hex pairs joined by ':' ("AB:CD:..."), the form of pinned fingerprints.
std::string to_colon_hex(std::span<const unsigned char> bytes);

// Standard Base64 (RFC 4648 section 4) with padding, no line breaks.
std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view text);
// Absent when `text` is not valid padded Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zuvex
