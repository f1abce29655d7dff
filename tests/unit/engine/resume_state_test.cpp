/*
 * Tests how a transfer's resume state is named, formatted, saved and read back. The key and the
 * JSON text are compared with exact strings, so a change to either format shows up here. The file
 * tests go through a real folder and expect failures as return values: an absent state when
 * reading, false when writing.
 */
#include "engine/resume_state.h"

#include <gtest/gtest.h>

#include <fstream>

#include "util/digest.h"
#include "support/run_folder.h"

namespace zuvex {
namespace {

namespace fs = std::filesystem;

// `path` is built from `folder`, so `folder` has to be declared first.
class ResumeStateFile : public testing::Test {
protected:
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // test reads it.
    void write_raw(const std::string& text) { std::ofstream(path) << text; }

    testing_support::RunFolder folder;
    const fs::path path = folder / "k.json";
};

TEST(StateKey, IsSha1OfTheFiveFieldsJoinedByBars) {
    const std::string text = "download|ftp://u@h:21|/r/a b.bin|/home/x/a b.bin|1048576";
    const std::string expected = to_hex(sha1(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size())));
    EXPECT_EQ(state_key("download", "ftp://u@h:21", "/r/a b.bin", "/home/x/a b.bin", 1048576), expected);
    EXPECT_EQ(expected.size(), 40u);
    // An unknown size enters the hashed text as the word None, not as an empty field or 0.
    const std::string unknown = "upload|k|r|l|None";
    EXPECT_EQ(state_key("upload", "k", "r", "l", std::nullopt),
              to_hex(sha1(std::span(reinterpret_cast<const unsigned char*>(unknown.data()), unknown.size()))));
}

TEST(StateFormat, CompactWithSpacedSeparatorsAndAsciiEscapes) {
    const ResumeState state{.size = 300, .segments = {{0, 100, 150}, {150, 200, 300}}};
    EXPECT_EQ(format_state(state, "/dossier/été 😀.bin", "C:\\x", 1765700000.25),
              R"({"size": 300, "segments": [[0, 100, 150], [150, 200, 300]], "remote": "/dossier/\u00e9t\u00e9 \ud83d\ude00.bin", "local": "C:\\x", "t": 1765700000.25})");
    EXPECT_EQ(format_state(ResumeState{}, "", "", 2.0),
              R"({"size": null, "segments": [], "remote": "", "local": "", "t": 2.0})");
}

TEST_F(ResumeStateFile, RoundTripsAndLeavesNoTemporary) {
    const ResumeState state{.size = 1 << 20, .segments = {{0, 10, 100}, {100, 100, 1 << 20}}};
    ASSERT_TRUE(write_state_file(path, format_state(state, "/r", "/l", 1.5)));
    // A leftover file under this name would mean that the temporary was not moved or removed after
    // the write.
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    const auto back = read_state_file(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size, state.size);
    EXPECT_EQ(back->segments, state.segments);
    remove_state_file(path);
    EXPECT_FALSE(fs::exists(path));
    remove_state_file(path);  // twice is harmless
}

TEST_F(ResumeStateFile, UnknownSizeReadsBackAbsent) {
    // The range {0, 5, 5} is already finished (position equals end) and must not make the file
    // unreadable.
    ASSERT_TRUE(write_state_file(path, format_state({.size = std::nullopt, .segments = {{0, 5, 5}}}, "", "", 0)));
    const auto back = read_state_file(path);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->size);
}

TEST_F(ResumeStateFile, DamagedFilesCountAsAbsent) {
    // Each text breaks one expectation: valid JSON, an object at the top, a segment list, three
    // integers per segment, a numeric size. One bad field rejects the whole file, with no partial
    // state returned.
    const char* bad[] = {
        "",
        "not json",
        "[]",
        R"({"size": 10})",
        R"({"size": 10, "segments": {}})",
        R"({"size": 10, "segments": [[0, 1]]})",
        R"({"size": 10, "segments": [[0, 1, "2"]]})",
        R"({"size": 10, "segments": [[0, 1.5, 2]]})",
        R"({"size": "10", "segments": [[0, 1, 2]]})",
    };
    for (const char* text : bad) {
        write_raw(text);
        EXPECT_FALSE(read_state_file(path)) << text;
    }
    EXPECT_FALSE(read_state_file(folder / "missing.json"));
}

TEST_F(ResumeStateFile, UnwritableFolderIsReportedNotThrown) {
    // Missing parent folders are not created; the write just returns false.
    EXPECT_FALSE(write_state_file(folder / "no" / "such" / "dir.json", "{}"));
}

}  // namespace
}  // namespace zuvex
