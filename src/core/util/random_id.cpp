/*
 * Draws bytes from OpenSSL's generator and formats sixteen of them as a version 4 UUID in hex. A
 * generator failure leaves either function as an exception.
 */
#include "util/random_id.h"

#include <array>
#include <climits>
#include <stdexcept>

#include <openssl/rand.h>

namespace zuvex {

void random_bytes(std::span<unsigned char> out) {
    while (!out.empty()) {
        // RAND_bytes takes its count as an int, so a longer span is filled in pieces of at most
        // INT_MAX bytes.
        const size_t n = out.size() > INT_MAX ? INT_MAX : out.size();
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
            throw std::runtime_error("Le générateur aléatoire du système a échoué");
        out = out.subspan(n);
    }
}

std::string random_uuid_hex() {
    std::array<unsigned char, 16> bytes{};
    random_bytes(bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4 (RFC 4122 4.4)
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 10xx
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (unsigned char byte : bytes) {
        text.push_back(HEX[byte >> 4]);
        text.push_back(HEX[byte & 0x0f]);
    }
    return text;
}

}  // namespace zuvex
