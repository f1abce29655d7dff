/*
 * Checks the choice of action for a target that already exists, together with the naming helpers
 * used around it. A table drives the rule tests: each row's rule word is parsed, evaluated against
 * sizes and times, and the outcome is compared by name. The other tests call the helpers directly,
 * and only the one for free local names touches the disk, in its own scratch folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/execute_item.h"
#include "support/run_folder.h"

namespace zuvex {
namespace {

namespace fs = std::filesystem;

// The fields follow the argument order of _eval_rule, destination before source in both pairs. An
// empty optional means the value is unknown, which is not the same input as 0.
struct RuleCase {
    const char* rule;
    std::optional<std::int64_t> dst_size;
    std::optional<std::int64_t> src_size;
    std::optional<double> dst_mtime;
    std::optional<double> src_mtime;
    const char* expected;
};

class EvalRule : public testing::TestWithParam<RuleCase> {};

TEST_P(EvalRule, GivesTheFinalAction) {
    const RuleCase& c = GetParam();
    const std::optional<ConflictAction> rule = parse_conflict_action(c.rule);
    // Stops the case here on an unknown word, since the next line dereferences the optional.
    ASSERT_TRUE(rule) << c.rule;
    EXPECT_EQ(conflict_action_name(_eval_rule(*rule, c.dst_size, c.src_size, c.dst_mtime, c.src_mtime)), c.expected);
}

// An arbitrary base time. The rows around it fix the tolerance of the time rules: a source 0.5 s
// newer is still skipped, one 1.5 s newer overwrites.
constexpr double T = 1700000000.0;

// For "smart", 5 of 10 bytes resumes, 10 of 10 skips and 15 of 10 overwrites. The time rules treat
// a missing time differently: "overwrite_newer" then overwrites, while "overwrite_diff_or_newer"
// with equal sizes skips.
INSTANTIATE_TEST_SUITE_P(
    Table, EvalRule,
    testing::Values(RuleCase{"smart", 10, 10, {}, {}, "skip"}, RuleCase{"smart", 5, 10, {}, {}, "resume"},
                    RuleCase{"smart", 15, 10, {}, {}, "overwrite"}, RuleCase{"smart", std::nullopt, 0, {}, {}, "skip"},
                    RuleCase{"overwrite_newer", 1, 1, T, T + 0.5, "skip"},
                    RuleCase{"overwrite_newer", 1, 1, T, T + 1.5, "overwrite"},
                    RuleCase{"overwrite_newer", 1, 1, T, T - 100, "skip"},
                    RuleCase{"overwrite_newer", 1, 1, std::nullopt, T, "overwrite"},
                    RuleCase{"overwrite_newer", 1, 1, T, 0.0, "overwrite"},  // 0 counts as missing
                    RuleCase{"overwrite_diff", 1, 2, {}, {}, "overwrite"}, RuleCase{"overwrite_diff", 2, 2, {}, {}, "skip"},
                    RuleCase{"overwrite_diff_or_newer", 1, 2, T, T, "overwrite"},
                    RuleCase{"overwrite_diff_or_newer", 2, 2, T, T + 2, "overwrite"},
                    RuleCase{"overwrite_diff_or_newer", 2, 2, T, T + 0.5, "skip"},
                    RuleCase{"overwrite_diff_or_newer", 2, 2, {}, T + 5, "skip"},
                    RuleCase{"resume", 5, 10, {}, {}, "resume"}, RuleCase{"resume", 10, 10, {}, {}, "skip"},
                    RuleCase{"resume", 0, 0, {}, {}, "skip"}, RuleCase{"resume", 0, std::nullopt, {}, {}, "skip"},
                    RuleCase{"overwrite", 1, 1, {}, {}, "overwrite"}, RuleCase{"rename", 1, 2, {}, {}, "rename"},
                    RuleCase{"skip", 1, 2, {}, {}, "skip"}));

TEST(ConflictActionNames, AreTheWordsOfTheSettingsAndReadBack) {
    for (const char* name : {"ask", "smart", "overwrite", "overwrite_newer", "overwrite_diff", "overwrite_diff_or_newer",
                             "resume", "rename", "skip"}) {
        const std::optional<ConflictAction> action = parse_conflict_action(name);
        ASSERT_TRUE(action) << name;
        EXPECT_EQ(conflict_action_name(*action), name);
    }
    // Parsing is exact: case matters, a trailing space is not trimmed and the empty word is
    // refused.
    for (const char* unknown : {"", "Overwrite", "écraser", "skip "}) EXPECT_FALSE(parse_conflict_action(unknown)) << unknown;
}

TEST(SplitExtension, KeepsTheDotAndLeadingDotsBelongToTheName) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(split_extension("notes.txt"), P("notes", ".txt"));
    EXPECT_EQ(split_extension("archive.tar.gz"), P("archive.tar", ".gz"));
    EXPECT_EQ(split_extension(".profile"), P(".profile", ""));
    EXPECT_EQ(split_extension("..hidden"), P("..hidden", ""));
    EXPECT_EQ(split_extension(".config.json"), P(".config", ".json"));
    EXPECT_EQ(split_extension("Makefile"), P("Makefile", ""));
}

TEST(UniqueLocalName, NumbersBeforeTheLastExtension) {
    const testing_support::RunFolder folder;
    const fs::path& dir = folder.path();
    // The temporary stream closes at the end of the statement, so the file exists before the next
    // check looks for it.
    auto touch = [&](const char* name) { std::ofstream(dir / name) << "x"; };
    EXPECT_EQ(unique_local_name(dir / "notes.txt"), dir / "notes.txt");
    touch("notes.txt");
    EXPECT_EQ(unique_local_name(dir / "notes.txt"), dir / "notes (1).txt");
    touch("notes (1).txt");
    EXPECT_EQ(unique_local_name(dir / "notes.txt"), dir / "notes (2).txt");
    touch("archive.tar.gz");
    EXPECT_EQ(unique_local_name(dir / "archive.tar.gz"), dir / "archive.tar (1).gz");
    touch(".profile");
    // The whole of .profile counts as the name, so the number goes at the very end.
    EXPECT_EQ(unique_local_name(dir / ".profile"), dir / ".profile (1)");
}

TEST(CompressibleExtensions, HasTheThirtyTwoTextKinds) {
    // Pins the size of the set: adding or removing an extension means changing this number too.
    EXPECT_EQ(COMPRESSIBLE_EXT.size(), 32u);
    EXPECT_TRUE(COMPRESSIBLE_EXT.contains(".json"));
    EXPECT_FALSE(COMPRESSIBLE_EXT.contains(".zip"));
}

}  // namespace
}  // namespace zuvex
