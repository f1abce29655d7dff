#pragma once
// Directory listing parsers: MLSD lines (RFC 3659) and LIST lines in the Unix `ls -l` and the
// DOS/IIS forms. Every name passes validate_entry_name, so a hostile server cannot smuggle a
// separator, a drive prefix or a control character into a name: such lines raise SecurityError,
// which callers log and skip. Malformed text never raises: it yields absent, size 0 or no time.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/listparse/listing_clock.h"
#include "sessions/remote_entry.h"

namespace zuvex {

// One MLSD line ("type=file;size=10;modify=20240102030405; name"); absent for "." / ".." /
// cdir / pdir entries and lines without the space before the name. Times are UTC.
std::optional<RemoteEntry> parse_mlsd_line(std::string_view line);

// One LIST line; absent for "total …", blank and unrecognised lines, "." and "..". Dates are
// local times read against `clock`: a date shown with a time of day instead of a year falls in
// the current year, or in the previous one when that would put it two days or more after now.
std::optional<RemoteEntry> parse_list_line(std::string_view line, ListingClock& clock);
std::optional<RemoteEntry> parse_list_line(std::string_view line);  // against the wall clock

// Every line through parse_list_line, in order; absent results and lines that raise
// SecurityError are dropped silently.
std::vector<RemoteEntry> parse_list(std::span<const std::string> lines, ListingClock& clock);
std::vector<RemoteEntry> parse_list(std::span<const std::string> lines);

}  // namespace zuvex
