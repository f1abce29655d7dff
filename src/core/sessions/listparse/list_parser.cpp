// LIST lines: the Unix `ls -l` form, then the DOS/IIS form.
//
// Hand-written matchers instead of regular expressions: this is the hot loop of every FTP
// listing (and of SCP's `ls` output). A scan over string_views with no allocation besides the
// entry's own strings parses over two million typical lines a second, more than twice what an
// RE2 match of the same pattern alone allows (bench/micro/micro_listparse).
// Each matcher reproduces one pattern exactly, including the choices a backtracking regex
// would make (optional group column, one blank before the name); the comments give the pattern.
#include <cstdint>

#include "security/errors.h"
#include "security/guards.h"
#include "sessions/listparse/listparse.h"
#include "sessions/listparse/text_scan.h"

namespace zuvex {

namespace {

using namespace listscan;

constexpr double TWO_DAYS = 2 * 86400.0;

// English three-letter month abbreviations, any letter case; 0 when unknown.
int month_number(std::string_view abbreviation) noexcept {
    static constexpr std::string_view MONTHS[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                    "jul", "aug", "sep", "oct", "nov", "dec"};
    for (int i = 0; i < 12; ++i)
        if (iequals(abbreviation, MONTHS[i])) return i + 1;
    return 0;
}

// ---- Unix form ---------------------------------------------------------------------------
// ^([-ldbcpsDw][\w\-+.@]{9,10})\s+(\d+)\s+(\S+)\s+(?:(\S+)\s+)?(\d+)\s+([A-Za-z]{3})\s+
//  (\d{1,2})\s+(\d{1,2}:\d{2}|\d{4})\s(.+)$

struct UnixFields {
    std::string_view perms, owner, group, size, month, day, time, name;
};

bool is_type_char(char c) noexcept {
    switch (c) {
        case '-': case 'l': case 'd': case 'b': case 'c': case 'p': case 's': case 'D': case 'w':
            return true;
        default:
            return false;
    }
}

// Mode letters, then room for an ACL "+", SELinux "." or extended-attribute "@" marker.
bool is_mode_char(char c) noexcept {
    return is_alpha(c) || is_digit(c) || c == '_' || c == '-' || c == '+' || c == '.' || c == '@';
}

bool is_permissions(std::string_view token) noexcept {
    if (token.size() != 10 && token.size() != 11) return false;
    if (!is_type_char(token[0])) return false;
    for (char c : token.substr(1))
        if (!is_mode_char(c)) return false;
    return true;
}

bool is_time_or_year(std::string_view token) noexcept {
    if (token.size() == 4 && all_digits(token)) return true;
    std::size_t colon = token.find(':');
    if (colon != 1 && colon != 2) return false;
    return token.size() == colon + 3 && all_digits(token.substr(0, colon)) && all_digits(token.substr(colon + 1));
}

// A whitespace-separated field starting at `pos` that must be followed by whitespace; returns
// its end, or npos.
std::size_t field_end(std::string_view line, std::size_t pos) noexcept {
    std::size_t end = token_end(line, pos);
    return end > pos && end < line.size() ? end : std::string_view::npos;
}

// size month day time, one blank, name: the part after owner (and group).
bool match_unix_tail(std::string_view line, std::size_t pos, UnixFields& out) noexcept {
    std::size_t end = field_end(line, pos);
    if (end == std::string_view::npos || !all_digits(line.substr(pos, end - pos))) return false;
    out.size = line.substr(pos, end - pos);

    pos = skip_spaces(line, end);
    end = field_end(line, pos);
    if (end == std::string_view::npos || end - pos != 3 || !is_alpha(line[pos]) || !is_alpha(line[pos + 1])
        || !is_alpha(line[pos + 2]))
        return false;
    out.month = line.substr(pos, 3);

    pos = skip_spaces(line, end);
    end = field_end(line, pos);
    if (end == std::string_view::npos || end - pos > 2 || !all_digits(line.substr(pos, end - pos))) return false;
    out.day = line.substr(pos, end - pos);

    pos = skip_spaces(line, end);
    end = field_end(line, pos);
    if (end == std::string_view::npos || !is_time_or_year(line.substr(pos, end - pos))) return false;
    out.time = line.substr(pos, end - pos);

    // Exactly one blank: further leading blanks belong to the name.
    if (end + 1 >= line.size()) return false;
    out.name = line.substr(end + 1);
    return true;
}

std::optional<UnixFields> match_unix(std::string_view line) noexcept {
    UnixFields fields;
    std::size_t end = field_end(line, 0);
    if (end == std::string_view::npos || !is_permissions(line.substr(0, end))) return std::nullopt;
    fields.perms = line.substr(0, end);

    std::size_t pos = skip_spaces(line, end);
    end = field_end(line, pos);
    if (end == std::string_view::npos || !all_digits(line.substr(pos, end - pos))) return std::nullopt;

    pos = skip_spaces(line, end);
    end = field_end(line, pos);
    if (end == std::string_view::npos) return std::nullopt;
    fields.owner = line.substr(pos, end - pos);

    // The group column is optional: present when the rest still matches with it.
    pos = skip_spaces(line, end);
    end = field_end(line, pos);
    if (end != std::string_view::npos && match_unix_tail(line, skip_spaces(line, end), fields)) {
        fields.group = line.substr(pos, end - pos);
        return fields;
    }
    if (match_unix_tail(line, pos, fields)) return fields;
    return std::nullopt;
}

// A time of day means "within the last months", so the year is this one unless that puts the
// moment two days or more ahead of now (the slack absorbs time-zone differences with the server).
std::optional<double> unix_mtime(const UnixFields& fields, ListingClock& clock) {
    int month = month_number(fields.month);
    if (month == 0) month = 1;  // an unknown abbreviation reads as January
    int day = fixed_number(fields.day);
    std::size_t colon = fields.time.find(':');
    if (colon == std::string_view::npos) return clock.local_to_epoch(fixed_number(fields.time), month, day, 0, 0);

    int hour = fixed_number(fields.time.substr(0, colon));
    int minute = fixed_number(fields.time.substr(colon + 1));
    int year = clock.local_year();
    std::optional<double> moment = clock.local_to_epoch(year, month, day, hour, minute);
    if (moment && *moment >= clock.now() + TWO_DAYS) moment = clock.local_to_epoch(year - 1, month, day, hour, minute);
    return moment;
}

std::optional<RemoteEntry> unix_entry(const UnixFields& fields, ListingClock& clock) {
    bool is_link = fields.perms[0] == 'l';
    std::string_view name = fields.name;
    std::string_view target;
    if (is_link) {
        if (std::size_t arrow = name.find(" -> "); arrow != std::string_view::npos) {
            target = name.substr(arrow + 4);
            name = name.substr(0, arrow);
        }
    }
    if (name == "." || name == "..") return std::nullopt;
    std::optional<std::string> valid_name = validate_entry_name(name);
    if (!valid_name) return std::nullopt;

    RemoteEntry entry;
    entry.name = std::move(*valid_name);
    entry.is_dir = fields.perms[0] == 'd' || (is_link && target.ends_with('/'));
    // Digits beyond 64 bits cannot be a real size; 0 rather than a wrapped or saturated number.
    entry.size = parse_count(fields.size).value_or(0);
    entry.mtime = unix_mtime(fields, clock);
    entry.perms = fields.perms;
    entry.owner.reserve(fields.owner.size() + 1 + fields.group.size());
    entry.owner = fields.owner;
    if (!fields.group.empty()) {
        entry.owner += ' ';
        entry.owner += fields.group;
    }
    entry.is_link = is_link;
    entry.link_target = target;
    return entry;
}

// ---- DOS / IIS form ----------------------------------------------------------------------
// ^(\d{2}-\d{2}-\d{2,4})\s+(\d{1,2}:\d{2}\s*[AaPp]?[Mm]?)\s+(<DIR>|\d+)\s+(.+)$

struct DosFields {
    std::string_view date, time, size, name;
    bool is_dir = false;
};

bool is_dos_date(std::string_view token) noexcept {
    if (token.size() < 8 || token.size() > 10) return false;
    return all_digits(token.substr(0, 2)) && token[2] == '-' && all_digits(token.substr(3, 2)) && token[5] == '-'
           && all_digits(token.substr(6));
}

std::optional<DosFields> match_dos(std::string_view line) noexcept {
    DosFields fields;
    std::size_t end = field_end(line, 0);
    if (end == std::string_view::npos || !is_dos_date(line.substr(0, end))) return std::nullopt;
    fields.date = line.substr(0, end);

    // h:mm or hh:mm, then optional blanks and an optional AM/PM-like suffix.
    std::size_t start = skip_spaces(line, end);
    std::size_t pos = start;
    while (pos < line.size() && pos - start < 2 && is_digit(line[pos])) ++pos;
    if (pos == start || pos + 3 > line.size() || line[pos] != ':' || !is_digit(line[pos + 1])
        || !is_digit(line[pos + 2]))
        return std::nullopt;
    pos += 3;
    std::size_t suffix = skip_spaces(line, pos);
    std::size_t after = suffix;
    if (after < line.size() && (line[after] == 'A' || line[after] == 'a' || line[after] == 'P' || line[after] == 'p'))
        ++after;
    if (after < line.size() && (line[after] == 'M' || line[after] == 'm')) ++after;
    std::size_t time_end = after > suffix ? after : pos;
    if (time_end >= line.size() || !is_space(line[time_end])) return std::nullopt;
    fields.time = line.substr(start, time_end - start);

    pos = skip_spaces(line, time_end);
    end = field_end(line, pos);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view third = line.substr(pos, end - pos);
    if (third == "<DIR>")
        fields.is_dir = true;
    else if (!all_digits(third))
        return std::nullopt;
    fields.size = third;

    pos = skip_spaces(line, end);
    if (pos < line.size()) {
        fields.name = line.substr(pos);
    } else if (line.size() - end >= 2) {
        fields.name = line.substr(line.size() - 1);  // a regex's `\s+(.+)` leaves the last blank
    } else {
        return std::nullopt;
    }
    return fields;
}

// Hour of a 12-hour clock ("%I": 1-9 or 01-12); -1 when it is not one.
int twelve_hour(std::string_view digits) noexcept {
    int hour = fixed_number(digits);
    if (digits.size() == 2 && digits[0] == '0' && hour == 0) return -1;
    return hour >= 1 && hour <= 12 ? hour : -1;
}

// MM-DD-YY or MM-DD-YYYY with "hh:mmAM"/"hh:mmPM" or a 24-hour "hh:mm", as IIS writes them.
std::optional<double> dos_mtime(const DosFields& fields, ListingClock& clock) {
    std::string_view year_text = fields.date.substr(6);
    if (year_text.size() == 3) return std::nullopt;
    int year = fixed_number(year_text);
    if (year_text.size() == 2) year += year >= 69 ? 1900 : 2000;
    int month = fixed_number(fields.date.substr(0, 2));
    int day = fixed_number(fields.date.substr(3, 2));

    // The time with its spaces removed: digits, ':', two digits, then nothing, "AM" or "PM".
    std::string compact;
    for (char c : fields.time)
        if (c != ' ') compact += c;
    std::size_t colon = compact.find(':');
    std::string_view hour_text = std::string_view(compact).substr(0, colon);
    std::string_view minute_text = std::string_view(compact).substr(colon + 1, 2);
    std::string_view suffix = std::string_view(compact).substr(colon + 1 + minute_text.size());
    int minute = fixed_number(minute_text);
    int hour = fixed_number(hour_text);
    if (suffix.empty()) {
        if (hour > 23) return std::nullopt;
    } else if (iequals(suffix, "am") || iequals(suffix, "pm")) {
        hour = twelve_hour(hour_text);
        if (hour < 0) return std::nullopt;
        hour = hour % 12 + (to_lower(suffix[0]) == 'p' ? 12 : 0);
    } else {
        return std::nullopt;
    }
    return clock.local_to_epoch(year, month, day, hour, minute);
}

std::optional<RemoteEntry> dos_entry(const DosFields& fields, ListingClock& clock) {
    std::optional<std::string> valid_name = validate_entry_name(fields.name);
    if (!valid_name) return std::nullopt;
    RemoteEntry entry;
    entry.name = std::move(*valid_name);
    entry.is_dir = fields.is_dir;
    entry.size = fields.is_dir ? 0 : parse_count(fields.size).value_or(0);
    entry.mtime = dos_mtime(fields, clock);
    return entry;
}

}  // namespace

std::optional<RemoteEntry> parse_list_line(std::string_view line, ListingClock& clock) {
    line = strip_line_end(line);
    if (line.empty() || istarts_with(line, "total")) return std::nullopt;
    if (std::optional<UnixFields> unix_fields = match_unix(line)) return unix_entry(*unix_fields, clock);
    if (std::optional<DosFields> dos_fields = match_dos(line)) return dos_entry(*dos_fields, clock);
    return std::nullopt;
}

std::optional<RemoteEntry> parse_list_line(std::string_view line) {
    // Callers that parse line by line would otherwise set up a clock for every line: one clock
    // per thread, renewed when the wall clock has moved by a second.
    thread_local std::optional<ListingClock> clock;
    double now = ListingClock::system_now();
    if (!clock || now < clock->now() || now - clock->now() >= 1.0) clock.emplace(now);
    return parse_list_line(line, *clock);
}

std::vector<RemoteEntry> parse_list(std::span<const std::string> lines, ListingClock& clock) {
    std::vector<RemoteEntry> entries;
    entries.reserve(lines.size());
    for (const std::string& line : lines) {
        try {
            if (std::optional<RemoteEntry> entry = parse_list_line(line, clock)) entries.push_back(std::move(*entry));
        } catch (const SecurityError&) {
            // A hostile name: dropped; callers that log rejected lines use parse_list_line.
        }
    }
    return entries;
}

std::vector<RemoteEntry> parse_list(std::span<const std::string> lines) {
    ListingClock clock(ListingClock::system_now());
    return parse_list(lines, clock);
}

}  // namespace zuvex
