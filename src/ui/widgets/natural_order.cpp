#include "widgets/natural_order.h"

#include <algorithm>

#include <QString>

namespace zuvex {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A digit run becomes '0', its significant length and its significant digits. Every digit of the
// key sits inside such a run, so two keys meet a run at the same place and compare its length
// first, then its digits: by value. A length under 255 takes one byte; a longer one the byte 255
// and two bytes big-endian (names are far shorter than 65,535 digits).
void append_number(std::string& key, std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    const std::string_view significant = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
    const std::size_t length = std::min<std::size_t>(significant.size(), 65535);
    key += '0';
    if (length < 255) {
        key += static_cast<char>(length);
    } else {
        key += static_cast<char>(255);
        key += static_cast<char>(length >> 8);
        key += static_cast<char>(length & 0xff);
    }
    key.append(significant);
}

}  // namespace

std::string natural_key(QStringView text) {
    const QByteArray lowered = text.toString().toLower().toUtf8();
    const std::string_view bytes(lowered.constData(), static_cast<std::size_t>(lowered.size()));
    std::string key;
    key.reserve(bytes.size() * 2 + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        if (!is_digit(bytes[i])) {
            // UTF-8 keeps the code point order byte by byte; a NUL byte never appears in a name,
            // so it can end the natural part below.
            key += bytes[i] == '\0' ? '\x01' : bytes[i];
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < bytes.size() && is_digit(bytes[end])) ++end;
        append_number(key, bytes.substr(i, end - i));
        i = end;
    }
    // Tie-break: the lower-cased text itself, after a separator below every other byte.
    key += '\0';
    key.append(bytes);
    return key;
}

}  // namespace zuvex
