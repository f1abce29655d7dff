#include "security/redact.h"

#include <re2/re2.h>

#include "util/utf8.h"
#include <re2/set.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

namespace zuvex {
namespace {

// Why the patterns are written the way they are:
//
// - Case-insensitive words are spelled out letter by letter (ci()) rather than with (?i), so that
//   they also match the non-ASCII letters whose case folding gives an ASCII letter, as a
//   Unicode-aware matcher does: U+017F (long s) for s, U+212A (Kelvin sign) for k, U+0130 and
//   U+0131 (dotted capital and dotless small i) for i.
// - Whitespace is Unicode whitespace (the set of Python's str.isspace), both where a pattern
//   requires it and where a run stops at it.
// - RE2's \b only knows ASCII; the word boundary of rule 1 is written out with Unicode letters
//   and digits so that "éPASS" is one word, like "bypass".
// - Log lines carry server replies that are not always valid UTF-8. Matching runs on a copy in
//   which each malformed byte is replaced by \x01, a character that every run accepts and no
//   pattern names: a stray byte can neither end a secret early nor break a pattern. Replacements
//   are then applied to the original bytes at the same positions.

constexpr std::string_view SPACE_CHARS =
    R"(\t\n\x0b\x0c\r\x1c-\x1f \x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})";

// A case-insensitive pattern for an ASCII word (see above for the three special letters).
std::string ci(std::string_view word) {
    std::string out;
    for (const char c : word) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower == 's') {
            out += R"([sS\x{17f}])";
        } else if (lower == 'k') {
            out += R"([kK\x{212a}])";
        } else if (lower == 'i') {
            out += R"([iI\x{130}\x{131}])";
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
    bool keeps_group;              // the match's first group stays as written
    std::string_view replacement;  // what replaces the rest of the match
    std::string needle;            // a pattern found in every text the rule can change
};

constexpr std::string_view MASK_THEN_AT = "********@";
constexpr int URL_RULE = 5;  // rule 6 of the table below (from 0)
constexpr std::string_view REDACTED_KEY = "-----REDACTED PRIVATE KEY-----";

// The substitutions, applied in this order, each to every match (later rules see the output
// of earlier ones).
std::vector<Rule> rule_table() {
    const std::string ws = cat({"[", SPACE_CHARS, "]"});
    const std::string sp(SPACE_CHARS);
    const std::string query_names = ci_any(
        {"sig", "password", "passwd", "secret", "token", "access_token", "aws_secret_access_key"});
    const std::string auth_schemes = ci_any({"Basic", "Bearer", "Digest", "SharedKey"});
    const std::string pass = ci("PASS");
    const std::string authorization = ci("Authorization");
    const std::string amz_signature = ci("X-Amz-Signature=");
    const std::string aws_key = ci("aws_secret_access_key");
    const std::string pem_begin = "-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----";
    // Replacement texts are masks, "@" and the text of rule 7; no needle can be formed across the
    // edge of one, so a needle missing from the incoming text stays missing while the rules run,
    // and testing the needles once on the incoming text gives every rule that can change it.
    return {
        // 1. FTP password command, whatever follows on the line ("bypass" is no PASS command).
        {cat({R"(((?:^|[^\pL\pN_]))", pass, ws, R"(+)[^\r\n]+)"}), true, REDACTION_MASK, pass + ws},
        // 2. Credentials of an Authorization or Proxy-Authorization header.
        {cat({"((?:", ci("Proxy-"), ")?", authorization, ws, "*:", ws, "*", auth_schemes, ws,
              R"(+)[^\r\n,"']+)"}),
         true, REDACTION_MASK, authorization},
        // 3. Hexadecimal signatures (S3, Azure SAS).
        {cat({"(", ci("Signature="), ")[0-9a-fA-F]{16,}"}), true, REDACTION_MASK, ci("Signature=")},
        // 4. Pre-signed S3 URLs.
        {cat({"(", amz_signature, ")[^&", sp, R"("']+)"}), true, REDACTION_MASK, amz_signature},
        // 5. Secrets passed as query parameters.
        {cat({"([?&]", query_names, "=)[^&", sp, R"("']+)"}), true, REDACTION_MASK, cat({"[?&]", query_names, "="})},
        // 6. Password inside a URL (scheme://user:password@host). The credentials end at the last
        //    '@' before the host, as the host-input parser reads them: a password (or a user name,
        //    an e-mail address say) may itself hold '@'. Past the first '@', a '/', '?' or '#'
        //    ends the authority, so an '@' further on belongs to the path or the query.
        {cat({"([A-Za-z0-9+.\\-]+://[^:/", sp, "@]+(?:@[^:/", sp, "@]*)*:)[^@", sp, "]*@(?:[^@/?#", sp, "]*@)*"}),
         true, MASK_THEN_AT, "://"},
        // 7. PEM private-key blocks, the shortest stretch from BEGIN to END.
        {cat({pem_begin, "(?s:.)*?-----END [A-Z0-9 ]*PRIVATE KEY-----"}), false, REDACTED_KEY, "BEGIN "},
        // 7b. A key block whose END line is missing (a cut message) still holds key material:
        //     everything from its BEGIN line on is hidden.
        {cat({pem_begin, "(?s:.)*"}), false, REDACTED_KEY, "BEGIN "},
        // 8. AWS secret keys in configuration-like text.
        {cat({"(", aws_key, ws, "*[=:]", ws, "*)[^", sp, R"("',]+)"}), true, REDACTION_MASK, aws_key},
    };
}

struct CompiledRule {
    std::unique_ptr<const RE2> regex;
    bool keeps_group;
    std::string_view replacement;
};

// The rules, and one RE2::Set of their needles: a single linear scan of a line tells which
// rules can apply, so that a line without any secret costs one pass instead of one per rule.
struct CompiledRules {
    std::vector<CompiledRule> rules;
    std::unique_ptr<RE2::Set> needles;  // needle i belongs to rules[i]
};

// Compiled once for the process; RE2 objects are safe to use from several threads at once.
const CompiledRules& compiled_rules() {
    static const CompiledRules compiled = [] {
        RE2::Options options;
        options.set_log_errors(false);
        CompiledRules out{{}, std::make_unique<RE2::Set>(options, RE2::UNANCHORED)};
        for (Rule& rule : rule_table()) {
            auto regex = std::make_unique<const RE2>(rule.pattern, options);
            // A pattern that does not compile would silently mask nothing: never run like that.
            if (!regex->ok() || out.needles->Add(rule.needle, nullptr) < 0) std::abort();
            out.rules.push_back({std::move(regex), rule.keeps_group, rule.replacement});
        }
        if (!out.needles->Compile()) std::abort();
        return out;
    }();
    return compiled;
}

constexpr char MALFORMED_STAND_IN = '\x01';

// The text to match against: `text` with every malformed UTF-8 byte replaced by the stand-in,
// or absent when the text is well-formed (then it is matched as it is).
std::optional<std::string> matching_copy(std::string_view text) {
    std::optional<std::string> copy;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = utf8_sequence_length(text, pos);
        if (length != 0) {
            pos += length;
            continue;
        }
        if (!copy) copy.emplace(text);
        (*copy)[pos++] = MALFORMED_STAND_IN;
    }
    return copy;
}

// The text being redacted, and its matching copy when the two differ.
struct Redaction {
    std::string text;
    std::optional<std::string> matched;

    const std::string& subject() const { return matched ? *matched : text; }
};

// Replaces every match of `rule`, in `text` and in its matching copy alike.
void apply(const CompiledRule& rule, Redaction& r) {
    const std::string& subject = r.subject();
    const re2::StringPiece input(subject);
    re2::StringPiece groups[2];
    const int group_count = rule.keeps_group ? 2 : 1;
    std::string text;
    std::string matched;
    std::size_t pos = 0;  // end of the previous match; the patterns never match the empty text
    while (pos < subject.size() &&
           rule.regex->Match(input, pos, subject.size(), RE2::UNANCHORED, groups, group_count)) {
        const auto start = static_cast<std::size_t>(groups[0].data() - input.data());
        const std::size_t kept = rule.keeps_group ? groups[1].size() : 0;
        text.append(r.text, pos, start + kept - pos).append(rule.replacement);
        if (r.matched) matched.append(*r.matched, pos, start + kept - pos).append(rule.replacement);
        pos = start + groups[0].size();
    }
    if (pos == 0) return;  // no match
    text.append(r.text, pos);
    r.text = std::move(text);
    if (r.matched) {
        matched.append(*r.matched, pos);
        r.matched = std::move(matched);
    }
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
    Redaction r{std::string(text), matching_copy(text)};
    if (r.text.empty()) return {};
    const CompiledRules& compiled = compiled_rules();
    std::vector<int> candidates;
    RE2::Set::ErrorInfo error{};
    if (!compiled.needles->Match(r.subject(), &candidates, &error) && error.kind != RE2::Set::kNoError) {
        // The scan could not finish (its automaton ran out of memory): it proves nothing, so
        // every rule runs.
        candidates.resize(compiled.rules.size());
        std::iota(candidates.begin(), candidates.end(), 0);
    }
    // URL credentials first: the header rule stops at a quote or a comma, which a password may
    // hold, and would leave the rest of one that follows "Authorization: Basic" in the text.
    std::stable_partition(candidates.begin(), candidates.end(), [](int index) { return index == URL_RULE; });
    std::sort(std::find_if(candidates.begin(), candidates.end(), [](int index) { return index != URL_RULE; }),
              candidates.end());
    for (const int index : candidates) apply(compiled.rules[static_cast<std::size_t>(index)], r);
    mask_extra_secrets(r.text, extra_secrets);
    return std::move(r.text);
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
