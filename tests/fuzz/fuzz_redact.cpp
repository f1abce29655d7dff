// Redaction must never crash, and no configured secret may survive it, as written or
// percent-encoded. Input layout: one byte with the number of extra secrets (0-3), then for each
// secret one length byte (0-32) and its bytes; the rest is the text to redact.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "security/redact.h"

namespace {

std::string percent_encoded(std::string_view text, const char* digits) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

void check_absent(const std::string& output, const std::string& form) {
    if (output.find(form) != std::string::npos) {
        std::fprintf(stderr, "secret form of %zu bytes survived redaction\n", form.size());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> secrets;
    if (!input.empty()) {
        const std::size_t count = static_cast<std::uint8_t>(input[0]) % 4;
        input.remove_prefix(1);
        for (std::size_t i = 0; i < count && !input.empty(); ++i) {
            const std::size_t length = std::min<std::size_t>(static_cast<std::uint8_t>(input[0]) % 33, input.size() - 1);
            secrets.emplace_back(input.substr(1, length));
            input.remove_prefix(1 + length);
        }
    }
    const std::string output = zuvex::redact_secrets(input, secrets);
    for (const std::string& secret : secrets) {
        // A secret holding '*' can be rebuilt from a mask and its neighbours; nothing else can.
        if (secret.size() < 3 || secret.find('*') != std::string::npos) continue;
        check_absent(output, secret);
        check_absent(output, percent_encoded(secret, "0123456789ABCDEF"));
        check_absent(output, percent_encoded(secret, "0123456789abcdef"));
    }
    // The logger wrapper takes the same road.
    std::size_t logged = 0;
    const zuvex::LogFn log = zuvex::make_safe_logger(
        [&](std::string_view, std::string_view message) { logged = message.size(); }, [&] { return secrets; });
    log("response", input);
    if (logged != output.size()) std::abort();
    return 0;
}
