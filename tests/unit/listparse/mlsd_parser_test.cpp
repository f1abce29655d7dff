/*
 * Checks parse_mlsd_line, which takes a line of facts separated by semicolons, then one blank,
 * then the name. As in the LIST tests, a row expects an entry or an empty optional, and a second
 * table expects SecurityError for hostile names. There is neither a clock nor a fixed time zone:
 * the modify fact carries a full date with its year and is read as UTC, so the line alone decides
 * the result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "entry_printer.h"
#include "list_test_support.h"
#include "security/errors.h"
#include "sessions/listparse/listparse.h"

namespace zuvex {
namespace {

using testing_support::utc;

struct MlsdRow {
    const char* label;
    std::string line;
    // Empty for lines that must be skipped: those of type cdir or pdir, whatever their name, and
    // those with a dot name, an empty name or no blank before the name.
    std::optional<RemoteEntry> expected;
};

// The defaults let a row state just what its facts provide. In the rows, {} in the fourth place
// means no modification time.
RemoteEntry entry(std::string name, bool is_dir, std::int64_t size, std::optional<double> mtime,
                  std::string perms = {}, std::string owner = {}, bool is_link = false) {
    RemoteEntry e;
    // The first blank ends the facts and later ones belong to the name: "size=1;  lead" gives "
    // lead". A line that starts with a blank has no facts at all and is still a file.
    e.name = std::move(name);
    e.is_dir = is_dir;
    // Missing, negative, non-numeric or overflowing sizes read as 0. The sizd fact stands in when
    // there is no size, and of two size facts the later one counts.
    e.size = size;
    // Needs fourteen digits that form a real date and time. A fraction is dropped, so
    // 20240102030405.123 is 03:04:05; 2024 alone, 30 February or second 60 give no time but keep
    // the entry.
    e.mtime = mtime;
    // The unix.mode fact goes before perm, whatever their order in the line:
    // "perm=r;unix.mode=0600" gives "0600". With perm alone its letters are used as they stand.
    e.perms = std::move(perms);
    // UNIX.owner goes before UNIX.ownername, which fills in when it is missing. UNIX.uid is not
    // used: the pureftpd row has one and expects an empty owner.
    e.owner = std::move(owner);
    // Passed in and not derived from perms as in the LIST tests, because here the type fact tells
    // a link. Both slink and symlink set it, but of the two rows symlink alone expects a
    // directory.
    e.is_link = is_link;
    return e;
}

// Shows the escaped line in a failure message, so that a CRLF or an odd blank can be seen.
void PrintTo(const MlsdRow& row, std::ostream* os) { *os << ::testing::PrintToString(row.line); }

// Has no TimeZone member, unlike the LIST fixtures, since no local time is involved.
class MlsdLine : public ::testing::TestWithParam<MlsdRow> {};

TEST_P(MlsdLine, Parses) { EXPECT_EQ(parse_mlsd_line(GetParam().line), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Facts, MlsdLine,
    ::testing::Values(
        MlsdRow{"file_with_fraction", "type=file;size=10;modify=20240102030405.123; f.txt",
                entry("f.txt", false, 10, utc(2024, 1, 2, 3, 4, 5))},
        MlsdRow{"proftpd_directory",
                "modify=20240102030405;perm=flcdmpe;type=dir;unique=803U2;UNIX.group=1000;UNIX.groupname=tuser;"
                "UNIX.mode=0755;UNIX.owner=1000;UNIX.ownername=tuser; docs",
                entry("docs", true, 0, utc(2024, 1, 2, 3, 4, 5), "0755", "1000")},
        MlsdRow{"pureftpd_file",
                "type=file;size=5;modify=20240615100000;UNIX.mode=0644;UNIX.uid=1000;UNIX.gid=1000;unique=803g1a; a.txt",
                entry("a.txt", false, 5, utc(2024, 6, 15, 10), "0644")},
        MlsdRow{"pyftpdlib_perm_fact", "type=file;perm=radfwMT;size=7;modify=20240615100000; b.txt",
                entry("b.txt", false, 7, utc(2024, 6, 15, 10), "radfwMT")},
        MlsdRow{"owner_name_when_no_owner", "type=file;UNIX.ownername=tuser; f", entry("f", false, 0, {}, "", "tuser")},
        MlsdRow{"mode_before_perm", "type=file;perm=r;unix.mode=0600; f", entry("f", false, 0, {}, "0600")},
        MlsdRow{"slink_is_not_a_directory", "type=OS.unix=slink:/x; l", entry("l", false, 0, {}, "", "", true)},
        MlsdRow{"symlink_to_directory", "type=OS.unix=symlink:/srv/dir; d", entry("d", true, 0, {}, "", "", true)},
        MlsdRow{"missing_type_is_file", "size=3; f", entry("f", false, 3, {})},
        MlsdRow{"no_facts_at_all", " f", entry("f", false, 0, {})},
        MlsdRow{"keys_any_case", "Type=DIR;Size=3;MODIFY=20240102030405; D", entry("D", true, 3, utc(2024, 1, 2, 3, 4, 5))},
        MlsdRow{"sizd_when_no_size", "type=dir;sizd=4096; d", entry("d", true, 4096, {})},
        MlsdRow{"later_duplicate_wins", "size=1;size=2; f", entry("f", false, 2, {})},
        MlsdRow{"missing_size", "type=file; f", entry("f", false, 0, {})},
        MlsdRow{"size_not_a_number", "type=file;size=abc; f", entry("f", false, 0, {})},
        MlsdRow{"negative_size_reads_0", "type=file;size=-5; f", entry("f", false, 0, {})},
        MlsdRow{"size_beyond_64_bits", "type=file;size=99999999999999999999; f", entry("f", false, 0, {})},
        MlsdRow{"piece_without_equals_ignored", "junk;type=file;size=4; f", entry("f", false, 4, {})},
        MlsdRow{"value_keeps_later_equals", "type=file;unix.mode=a=b; f", entry("f", false, 0, {}, "a=b")},
        MlsdRow{"name_with_spaces", "type=file;size=1; a b  c ", entry("a b  c ", false, 1, {})},
        MlsdRow{"name_leading_space", "type=file;size=1;  lead", entry(" lead", false, 1, {})},
        MlsdRow{"crlf", "type=file;size=1; f\r\n", entry("f", false, 1, {})},
        MlsdRow{"short_modify", "type=file;modify=2024; f", entry("f", false, 0, {})},
        MlsdRow{"month_13", "type=file;modify=20241301000000; f", entry("f", false, 0, {})},
        MlsdRow{"february_30", "type=file;modify=20240230000000; f", entry("f", false, 0, {})},
        MlsdRow{"second_60", "type=file;modify=20240101000060; f", entry("f", false, 0, {})},
        MlsdRow{"letters_in_modify", "type=file;modify=2024010100000x; f", entry("f", false, 0, {})},
        MlsdRow{"leap_day", "type=file;modify=20240229235959; f", entry("f", false, 0, utc(2024, 2, 29, 23, 59, 59))},
        MlsdRow{"before_1970", "type=file;modify=19600101000000; f", entry("f", false, 0, utc(1960, 1, 1))},
        MlsdRow{"cdir", "type=cdir; .", std::nullopt},
        MlsdRow{"pdir", "type=pdir; ..", std::nullopt},
        MlsdRow{"cdir_with_full_path", "type=cdir;modify=20240102030405; /home/tuser", std::nullopt},
        MlsdRow{"file_named_dot", "type=file; .", std::nullopt},
        MlsdRow{"empty_name", "type=file; ", std::nullopt},
        MlsdRow{"no_space", "type=file;size=1;name", std::nullopt},
        MlsdRow{"empty_line", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

class HostileMlsdLine : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileMlsdLine, RaisesSecurityError) { EXPECT_THROW(parse_mlsd_line(GetParam()), SecurityError); }

// The names are refused for files and directories alike. A line feed inside the name is refused
// too, although a CRLF at the end of a line is simply removed.
INSTANTIATE_TEST_SUITE_P(Names, HostileMlsdLine,
                         ::testing::Values("type=file; ../x", "type=file; a/b", "type=dir; /etc",
                                           "type=file; a\\b", "type=file; C:boot.ini", "type=file; a\rb",
                                           std::string("type=file; a") + '\0' + "b", "type=file; a\nb"));

}  // namespace
}  // namespace zuvex
