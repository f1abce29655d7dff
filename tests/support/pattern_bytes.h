#pragma once
// Test data that shows where it went wrong: every byte depends on its position and a seed, so a
// shifted, repeated, dropped or swapped block never compares equal, and a comparison reports the
// first differing offset instead of printing megabytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zuvex::testing_support {

// `count` bytes of the sequence for `seed`, starting at position `start` of it (so a slice of a
// long pattern can be made on its own).
inline std::string pattern_bytes(std::size_t count, std::uint32_t seed = 1, std::size_t start = 0) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t h = static_cast<std::uint32_t>(start + i) * 0x9E3779B1u + seed * 0x85EBCA77u;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        bytes[i] = static_cast<char>(h >> 24);
    }
    return bytes;
}

// Equal, or both sizes and the first differing offset.
inline ::testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure() << "got " << actual.size() << " bytes, expected " << expected.size()
                                         << "; first difference at offset " << (diff.first - actual.begin());
}

}  // namespace zuvex::testing_support
