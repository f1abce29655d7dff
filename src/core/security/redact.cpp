#include "security/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

namespace zuvex {
namespace {

// Why the patterns are written the way they are:
//
// - RE2 runs in Latin-1 mode, i.e. on bytes. Log lines carry server replies that are not always
//   valid UTF-8; in UTF-8 mode a stray byte would end a "run of characters" early and leave the
//   rest of a password in the clear. On bytes every run covers malformed sequences too.
// - Case-insensitive words are spelled out letter by letter (ci()) instead of using (?i), so they
//   also match the non-ASCII letters whose case folding gives an ASCII letter, as Unicode-aware
//   matchers do: U+017F (long s) for s, U+212A (Kelvin sign) for k, U+0130 and U+0131 (dotted
//   capital and dotless small i) for i.
// - Whitespace that a pattern requires or allows (after PASS, around ':' of a header) is
//   Unicode whitespace (the set of Python's str.isspace), written as UTF-8 byte sequences.
//   Runs that stop at whitespace stop only at ASCII whitespace: where a text holds a non-ASCII
//   space inside a secret, more is masked, never less.
// - The word boundary of rule 1 is RE2's ASCII \b: a non-ASCII letter before "PASS" counts as a
//   boundary, which again can only mask more.

// Python's \s: ASCII whitespace including \v and the four information separators, plus the
// Unicode spaces (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
constexpr std::string_view WS =
    R"((?:[\t\n\x0b\x0c\r \x1c-\x1f]|\xc2[\x85\xa0]|\xe1\x9a\x80|\xe2\x80[\x80-\x8a\xa8\xa9\xaf]|\xe2\x81\x9f|\xe3\x80\x80))";
// The ASCII part of WS, for use inside a negated character class.
constexpr std::string_view SPACE_BYTES = R"(\t\n\x0b\x0c\r \x1c-\x1f)";

// A case-insensitive pattern for an ASCII word (see above for the three special letters).
std::string ci(std::string_view word) {
    std::string out;
    for (const char c : word) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower == 's') {
            out += R"((?:[sS]|\xc5\xbf))";
        } else if (lower == 'k') {
            out += R"((?:[kK]|\xe2\x84\xaa))";
        } else if (lower == 'i') {
            out += R"((?:[iI]|\xc4[\xb0\xb1]))";
        } else if (lower >= 'a' && lower <= 'z') {
            out += '[';
            out += lower;
            out += static_cast<char>(lower - 'a' + 'A');
            out += ']';
        } else if ((c >= '0' && c <= '9') || c == '_') {
            out += c;
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

std::string ci_any(std::initializer_list<std::string_view> words) {
    std::string out = "(?:";
    const char* sep = "";
    for (const auto word : words) {
        out += sep;
        out += ci(word);
        sep = "|";
    }
    return out + ")";
}

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto part : parts) out += part;
    return out;
}

struct Rule {
    std::string pattern;
    std::string_view rewrite;
};

// The substitutions, applied in this order, each to every match (later rules see the output
// of earlier ones).
std::vector<Rule> rule_table() {
    const std::string ws = std::string(WS);
    const std::string sp = std::string(SPACE_BYTES);
    const std::string query_names = ci_any(
        {"sig", "password", "passwd", "secret", "token", "access_token", "aws_secret_access_key"});
    const std::string auth_schemes = ci_any({"Basic", "Bearer", "Digest", "SharedKey"});
    constexpr std::string_view pem_begin = "-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----";
    return {
        // 1. FTP password command, whatever follows on the line.
        {cat({R"((\b)", ci("PASS"), ws, R"(+)[^\r\n]+)"}), R"(\1********)"},
        // 2. Credentials of an Authorization or Proxy-Authorization header.
        {cat({"((?:", ci("Proxy-"), ")?", ci("Authorization"), ws, "*:", ws, "*", auth_schemes, ws,
              R"(+)[^\r\n,"']+)"}),
         R"(\1********)"},
        // 3. Hexadecimal signatures (S3, Azure SAS).
        {cat({"(", ci("Signature="), ")[0-9a-fA-F]{16,}"}), R"(\1********)"},
        // 4. Pre-signed S3 URLs.
        {cat({"(", ci("X-Amz-Signature="), ")[^&", sp, R"("']+)"}), R"(\1********)"},
        // 5. Secrets passed as query parameters.
        {cat({"([?&]", query_names, "=)[^&", sp, R"("']+)"}), R"(\1********)"},
        // 6. Password inside a URL (scheme://user:password@host).
        {cat({"([A-Za-z0-9+.\\-]+://[^:/", sp, "@]+:)[^@", sp, "]+@"}), R"(\1********@)"},
        // 7. PEM private-key blocks, the shortest stretch from BEGIN to END.
        {cat({pem_begin, "(?s:.)*?-----END [A-Z0-9 ]*PRIVATE KEY-----"}),
         "-----REDACTED PRIVATE KEY-----"},
        // 7b. A key block whose END line is missing (a cut message) still holds key material:
        //     everything from its BEGIN line on is hidden.
        {cat({pem_begin, "(?s:.)*"}), "-----REDACTED PRIVATE KEY-----"},
        // 8. AWS secret keys in configuration-like text.
        {cat({"(", ci("aws_secret_access_key"), ws, "*[=:]", ws, "*)[^", sp, R"("',]+)"}),
         R"(\1********)"},
    };
}

RE2::Options byte_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
}

struct CompiledRule {
    std::unique_ptr<const RE2> regex;
    std::string_view rewrite;
};

// Compiled once for the process; RE2 objects are safe to use from several threads at once.
const std::vector<CompiledRule>& compiled_rules() {
    static const std::vector<CompiledRule> rules = [] {
        std::vector<CompiledRule> out;
        for (const Rule& rule : rule_table()) {
            auto regex = std::make_unique<const RE2>(rule.pattern, byte_options());
            // A pattern that does not compile would silently mask nothing: never run like that.
            if (!regex->ok()) std::abort();
            out.push_back({std::move(regex), rule.rewrite});
        }
        return out;
    }();
    return rules;
}

// RFC 3986 percent-encoding of every byte that is not unreserved, with upper-case digits.
std::string percent_encode(std::string_view text, bool upper_hex) {
    const char* digits = upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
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

constexpr std::size_t MIN_SECRET_LENGTH = 3;

// Masks every occurrence of every form of every secret. Occurrences are located in the text as
// it stands and overlapping ones are masked together, so that one secret can never be shown
// in part because another one (a prefix of it, say) was masked first.
void mask_extra_secrets(std::string& text, const std::vector<std::string>& secrets) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end)
    const auto find_all = [&](std::string_view form) {
        if (form.size() < MIN_SECRET_LENGTH) return;
        for (auto pos = text.find(form); pos != std::string::npos; pos = text.find(form, pos + 1)) {
            spans.emplace_back(pos, pos + form.size());
        }
    };
    for (const std::string& secret : secrets) {
        if (secret.size() < MIN_SECRET_LENGTH) continue;
        find_all(secret);
        const std::string encoded = percent_encode(secret, true);
        if (encoded != secret) {
            find_all(encoded);
            // Some encoders write lower-case digits ("%2f"); the same secret, so masked too.
            const std::string encoded_lower = percent_encode(secret, false);
            if (encoded_lower != encoded) find_all(encoded_lower);
        }
    }
    if (spans.empty()) return;
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < spans.size();) {
        const std::size_t begin = spans[i].first;
        std::size_t end = spans[i].second;
        for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
        out.append(text, copied, begin - copied);
        out += REDACTION_MASK;
        copied = end;
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

}  // namespace

std::string redact_secrets(std::string_view text, const std::vector<std::string>& extra_secrets) {
    std::string out(text);
    if (out.empty()) return out;
    for (const CompiledRule& rule : compiled_rules()) {
        RE2::GlobalReplace(&out, *rule.regex, rule.rewrite);
    }
    mask_extra_secrets(out, extra_secrets);
    return out;
}

LogFn make_safe_logger(LogFn raw_log, SecretsProvider secrets_provider) {
    if (!raw_log) return [](std::string_view, std::string_view) {};
    return [raw_log = std::move(raw_log), secrets_provider = std::move(secrets_provider)](
               std::string_view kind, std::string_view message) {
        std::vector<std::string> secrets;
        if (secrets_provider) {
            try {
                secrets = secrets_provider();
            } catch (...) {
                // A provider that fails leaves only the pattern-based masking for this message.
                secrets.clear();
            }
        }
        raw_log(kind, redact_secrets(message, secrets));
    };
}

}  // namespace zuvex
