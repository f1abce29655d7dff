/*
 * Wraps OpenSSL's one-shot digest, HMAC and Base64 calls in value-returning functions. The text
 * overloads view their input as bytes and forward to the byte versions. A failed digest or HMAC
 * throws, whereas malformed Base64 is an expected outcome and gives an empty optional.
 */
#include "util/digest.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zuvex {

namespace {

// A view, not a copy: the text must outlive the span.
std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

template <std::size_t N>
std::array<unsigned char, N> digest(const EVP_MD* md, std::span<const unsigned char> bytes) {
    std::array<unsigned char, N> out{};
    unsigned int length = 0;
    // N must equal the size `md` produces, as OpenSSL writes that many bytes into `out`; the
    // length test confirms the match afterwards.
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr) != 1 || length != N) {
        throw std::runtime_error("EVP_Digest failed");
    }
    return out;
}

constexpr char HEX_LOWER[] = "0123456789abcdef";
constexpr char HEX_UPPER[] = "0123456789ABCDEF";

}  // namespace

Sha256Digest sha256(std::span<const unsigned char> bytes) { return digest<32>(EVP_sha256(), bytes); }
Sha256Digest sha256(std::string_view text) { return sha256(bytes_of(text)); }
std::array<unsigned char, 20> sha1(std::span<const unsigned char> bytes) { return digest<20>(EVP_sha1(), bytes); }
std::array<unsigned char, 16> md5(std::span<const unsigned char> bytes) { return digest<16>(EVP_md5(), bytes); }

Sha256Digest hmac_sha256(std::span<const unsigned char> key, std::string_view message) {
    Sha256Digest out{};
    unsigned int length = 0;
    const auto data = bytes_of(message);
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length)
            == nullptr
        || length != out.size()) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
    return hmac_sha256(bytes_of(key), message);
}

std::string to_hex(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        // High four bits first: 0xAF gives "a", then "f".
        out += HEX_LOWER[byte >> 4];
        out += HEX_LOWER[byte & 0x0F];
    }
    return out;
}

std::string to_colon_hex(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const unsigned char byte : bytes) {
        // The separator goes before each byte but the first, so none trails.
        if (!out.empty()) out += ':';
        out += HEX_UPPER[byte >> 4];
        out += HEX_UPPER[byte & 0x0F];
    }
    return out;
}

std::string base64_encode(std::span<const unsigned char> bytes) {
    // Four characters per started group of three bytes: 3 bytes give 4, 4 bytes give 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator; the
    // returned count leaves it out.
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string base64_encode(std::string_view text) { return base64_encode(bytes_of(text)); }

std::optional<std::string> base64_decode(std::string_view text) {
    // EVP_DecodeBlock skips blanks and does not report padding, so the shape is checked here.
    if (text.size() % 4 != 0) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // '=' may stand last, or second to last when the last is '=' too: "QQ==" passes, "Q=Q="
        // and "QQ=Q" do not.
        const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text.back() == '=');
        if (!alnum && c != '+' && c != '/' && !padding) return std::nullopt;
    }
    std::string out(3 * (text.size() / 4), '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    std::size_t padding = 0;
    // EVP_DecodeBlock counts three bytes for each four characters, padding included. "QQ==" yields
    // 3, less 2 for the padding, which leaves the one byte "A".
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

}  // namespace zuvex
