// Redaction must never crash, and no secret may survive it: no configured secret, as written or
// percent-encoded, and no part of the password of a URL's credentials, which may hold '@' and
// ':' (they end at the last '@' before the host); nor may a refused host show its password.
// Input layout: one byte with the number of extra secrets (0-3), then for each secret one length
// byte (0-32) and its bytes; then the URL's password and user name the same way; the rest is the
// text to redact, cut in two around the URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "security/errors.h"
#include "security/guards.h"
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

std::string take_field(std::string_view& input) {
    if (input.empty()) return {};
    const std::size_t length = std::min<std::size_t>(static_cast<std::uint8_t>(input[0]) % 33, input.size() - 1);
    std::string field(input.substr(1, length));
    input.remove_prefix(1 + length);
    return field;
}

// Printable ASCII without blanks, '*' (masks are made of it) and what ends a URL's authority.
std::string as_password(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        const char p = static_cast<char>('!' + static_cast<std::uint8_t>(c) % 94);
        if (p != '*' && p != '/' && p != '?' && p != '#') out += p;
    }
    return out;
}

// Letters and digits, with an '@' inside when the first byte asks for one (an e-mail address).
std::string as_user(const std::string& bytes) {
    static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789.";
    std::string out;
    for (const char c : bytes) out += ALPHABET[static_cast<std::uint8_t>(c) % ALPHABET.size()];
    if (out.empty()) out = "u";
    if (out.size() >= 3 && (static_cast<std::uint8_t>(bytes[0]) & 1) != 0) out[out.size() / 2] = '@';
    return out;
}

// No stretch of three characters or more of `password` may show in `output`, unless the text
// held it elsewhere (`elsewhere`: everything but the password, plus what redaction writes).
void check_no_part_of(const std::string& output, const std::string& password, const std::string& elsewhere) {
    for (std::size_t begin = 0; begin < password.size(); ++begin) {
        for (std::size_t length = 3; begin + length <= password.size(); ++length) {
            const std::string part = password.substr(begin, length);
            if (elsewhere.find(part) != std::string::npos) continue;
            if (output.find(part) != std::string::npos) {
                std::fprintf(stderr, "%zu characters of a URL password survived redaction: [%s] in [%s]\n", length,
                             part.c_str(), output.c_str());
                std::abort();
            }
        }
    }
}

constexpr std::string_view HOST = "zuvex-fuzz.example";

void check_url_password(std::string_view text, const std::string& user, const std::string& password) {
    if (password.size() < 3) return;
    const std::size_t half = text.size() / 2;
    const std::string before(text.substr(0, half));
    const std::string after(text.substr(half));
    // On a line of its own: a rule that masks a header up to a quote must not cut the URL first.
    const std::string head = "\n ftp://" + user + ":";
    const std::string tail = "@" + std::string(HOST) + "/ \n";
    const std::string output = zuvex::redact_secrets(before + head + password + tail + after);
    check_no_part_of(output, password, before + head + tail + after + "-----REDACTED PRIVATE KEY-----");

    // A host field holding the credentials is refused without showing the password.
    try {
        (void)zuvex::validate_host(user + ":" + password + "@" + std::string(HOST));
    } catch (const zuvex::SecurityError& error) {
        check_no_part_of(error.what(), password, "Nom d'hôte invalide : '" + user + ":@" + std::string(HOST) + "'");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> secrets;
    if (!input.empty()) {
        const std::size_t count = static_cast<std::uint8_t>(input[0]) % 4;
        input.remove_prefix(1);
        for (std::size_t i = 0; i < count && !input.empty(); ++i) secrets.push_back(take_field(input));
    }
    const std::string url_password = as_password(take_field(input));
    const std::string url_user = as_user(take_field(input));
    check_url_password(input, url_user, url_password);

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
