// MLSD lines (RFC 3659 §7): "fact=value;fact=value; name".
#include "security/guards.h"
#include "sessions/listparse/listparse.h"
#include "sessions/listparse/text_scan.h"

namespace zuvex {

namespace {

using namespace listscan;

// The facts this program uses; fact names are case-insensitive (RFC 3659 §7.5).
struct Facts {
    // Each view points into the line being parsed, so a Facts must not outlive it; an empty view
    // means the fact was missing or had no value.
    std::string_view type, size, sizd, modify, unix_mode, perm, unix_owner, unix_ownername;
};

// Keys are spelled in lower case here because iequals folds only its first argument; an unknown
// key leaves `slot` null and is ignored.
void record_fact(Facts& facts, std::string_view key, std::string_view value) noexcept {
    std::string_view* slot = nullptr;
    if (iequals(key, "type")) slot = &facts.type;
    else if (iequals(key, "size")) slot = &facts.size;
    else if (iequals(key, "sizd")) slot = &facts.sizd;
    else if (iequals(key, "modify")) slot = &facts.modify;
    else if (iequals(key, "unix.mode")) slot = &facts.unix_mode;
    else if (iequals(key, "perm")) slot = &facts.perm;
    else if (iequals(key, "unix.owner")) slot = &facts.unix_owner;
    else if (iequals(key, "unix.ownername")) slot = &facts.unix_ownername;
    if (slot != nullptr) *slot = value;  // a later duplicate replaces an earlier one
}

// Walks the facts left to right. In "type=file;size=10;" the final semicolon leaves an empty text,
// which ends the loop; a last fact without a semicolon is still read.
Facts read_facts(std::string_view text) noexcept {
    Facts facts;
    while (!text.empty()) {
        std::size_t semicolon = text.find(';');
        std::string_view piece = text.substr(0, semicolon);
        // Splits at the first '=' only, so "type=OS.unix=slink:/x" keeps "OS.unix=slink:/x" as its
        // value; a piece without '=' is skipped.
        if (std::size_t equals = piece.find('='); equals != std::string_view::npos)
            record_fact(facts, piece.substr(0, equals), piece.substr(equals + 1));
        if (semicolon == std::string_view::npos) break;
        text.remove_prefix(semicolon + 1);
    }
    return facts;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = to_lower(c);
    return out;
}

// "YYYYMMDDHHMMSS[.sss]" in UTC (RFC 3659 §2.3); fractions are dropped.
std::optional<double> modify_time(std::string_view modify) noexcept {
    if (modify.size() < 14) return std::nullopt;
    std::string_view digits = modify.substr(0, 14);
    // fixed_number does no checking of its own, so every character must be known to be a digit
    // first.
    if (!all_digits(digits)) return std::nullopt;
    int year = fixed_number(digits.substr(0, 4));
    int month = fixed_number(digits.substr(4, 2));
    int day = fixed_number(digits.substr(6, 2));
    int hour = fixed_number(digits.substr(8, 2));
    int minute = fixed_number(digits.substr(10, 2));
    int second = fixed_number(digits.substr(12, 2));
    // A month outside 1 to 12 is caught here too: days_in_month then returns 0, which any day
    // exceeds.
    if (year < 1 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // For 20240102030405: day 19724 * 86400 + 11045 = 1704164645.
    return static_cast<double>(days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second);
}

std::string_view first_non_empty(std::string_view a, std::string_view b) noexcept { return a.empty() ? b : a; }

}  // namespace

std::optional<RemoteEntry> parse_mlsd_line(std::string_view line) {
    // Line ends are not part of the name; a stray CR would otherwise read as a hostile name.
    line = strip_line_end(line);
    // The first space ends the facts; later spaces, even one directly after it, belong to the
    // name.
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(space + 1);
    Facts facts = read_facts(line.substr(0, space));

    std::string type = facts.type.empty() ? std::string("file") : lower(facts.type);
    // Tested before the name is validated, so a cdir or pdir line whose name is a full path is
    // skipped instead of raising SecurityError.
    if (type == "cdir" || type == "pdir" || name == "." || name == "..") return std::nullopt;
    std::optional<std::string> valid_name = validate_entry_name(name);
    if (!valid_name) return std::nullopt;

    RemoteEntry entry;
    entry.name = std::move(*valid_name);
    entry.is_link = type.starts_with("os.unix=slink") || type.starts_with("os.unix=symlink");
    entry.is_dir = type == "dir" || (entry.is_link && type.find("dir") != std::string::npos);
    // Not a count (missing, signed, too large): 0, never a negative size.
    entry.size = parse_count(first_non_empty(facts.size, facts.sizd)).value_or(0);
    // A missing fact is an empty view, shorter than 14 characters, so the time stays absent.
    entry.mtime = modify_time(facts.modify);
    entry.perms = first_non_empty(facts.unix_mode, facts.perm);
    entry.owner = first_non_empty(facts.unix_owner, facts.unix_ownername);
    return entry;
}

}  // namespace zuvex
