// Byte round trips, offsets, ranges, early closes, patches, sparse writes, failed uploads, times.
#include <array>
#include <chrono>
#include <iostream>

#include "conformance/suite.h"

namespace zuvex::conformance {
namespace {

using Names = std::vector<std::string>;

constexpr std::size_t MIB = 1024 * 1024;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Computes the content expected after a write without truncation: a body that is too short is
// first filled up with zero bytes, then the patch replaces the bytes at the offset. With 20000
// bytes, offset 1000 and "PATCH", bytes 1000 to 1004 change and the length stays 20000.
std::string patched(std::string body, std::size_t offset, std::string_view patch) {
    if (body.size() < offset + patch.size()) body.resize(offset + patch.size(), '\0');
    body.replace(offset, patch.size(), patch);
    return body;
}

}  // namespace

TEST_P(Session, RoundTrips) {
    const std::size_t block = caps().block_size;
    std::uint32_t seed = 7;
    // Empty, a single byte, and one byte either side of the target's block size, where splitting
    // into blocks goes wrong most easily. The last size needs two full blocks and a short third
    // one.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, 2 * block + 3}) {
        const std::string label = "size_" + std::to_string(size);
        SCOPED_TRACE(label);
        // Lets a target excuse a single size, such as "size_0", while the other sizes still run.
        if (skip_known(label)) continue;
        // The seed moves on with each body, so bytes left from another size would not pass for
        // this one.
        const std::string body = pattern_bytes(size, seed++);
        const std::string path = at(label);
        put(path, body);
        EXPECT_EQ(session().size(path), static_cast<std::int64_t>(size));
        EXPECT_TRUE(same_bytes(get(path), body));
        // The listing must report the same size as the direct query, which may take another path
        // on the server.
        const auto entry = entry_in(work(), label);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->size, static_cast<std::int64_t>(size));
    }
}

TEST_P(Session, LargeRoundTrip) {
    const std::string body = pattern_bytes(3 * MIB + 5, 42);
    const std::string path = at("large.bin");
    put(path, body);
    EXPECT_EQ(session().size(path), static_cast<std::int64_t>(body.size()));
    EXPECT_TRUE(same_bytes(get(path), body));
    // A second connection sees the same bytes (nothing was left in a cache of the writer).
    EXPECT_TRUE(same_bytes(get(*open_session(), path), body));
}

TEST_P(Session, SizeOfMissingFile) {
    EXPECT_EQ(session().size(at("missing.bin")), std::nullopt);
    EXPECT_EQ(session().size(at("no-such-folder/missing.bin")), std::nullopt);
    // A missing file is an ordinary answer, so asking for it must not cost the connection.
    EXPECT_FALSE(session().broken);
    put(at("present"), "12345");
    EXPECT_EQ(session().size(at("present")), 5);
}

TEST_P(Session, Mtime) {
    const std::string path = at("dated.txt");
    put(path, "dated");
    const std::optional<double> written = session().mtime(path);
    if (caps().mtime) {
        ASSERT_TRUE(written) << "mtime declared but absent";
        // Ten minutes of tolerance, because the server's clock may differ from the local one.
        EXPECT_NEAR(*written, now_seconds(), 600.0);
    }
    EXPECT_EQ(session().mtime(at("missing.txt")), std::nullopt);

    const double when = 1500000000.0;  // 2017-07-14 02:40:00 UTC
    // Called even where the capability is not declared: a refusal is then accepted, but a session
    // that returns true must really have changed the time.
    const bool applied = session().set_mtime(path, when);
    if (caps().set_mtime) {
        EXPECT_TRUE(applied) << "set_mtime declared but refused";
    }
    if (applied) {
        const std::optional<double> read_back = session().mtime(path);
        ASSERT_TRUE(read_back) << "set_mtime applied, mtime unknown";
        EXPECT_NEAR(*read_back, when, 1.0);
        const auto entry = entry_in(work(), "dated.txt");
        ASSERT_TRUE(entry);
        // An entry without a time is accepted. One that is rounded to its day can be off by almost
        // 86400 seconds, hence the wide tolerance below.
        if (entry->mtime) {  // listings may show days only
            EXPECT_NEAR(*entry->mtime, when, 86400.0);
        }
    }
    // Starts as true so that the last check also fails when the call throws before it assigns a
    // result.
    bool missing_applied = true;
    EXPECT_NO_THROW(missing_applied = session().set_mtime(at("missing.txt"), when));
    EXPECT_FALSE(missing_applied);
}

TEST_P(Session, ReadOffsets) {
    const std::string body = pattern_bytes(100003, 3);
    const std::string path = at("offsets.bin");
    put(path, body);
    // The last two offsets are the edges: size - 1 must give exactly one byte, and an offset equal
    // to the size must give an empty result, not an error.
    for (const std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{50000}, body.size() - 1, body.size()}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        EXPECT_TRUE(same_bytes(get(path, {.offset = static_cast<std::int64_t>(offset)}), body.substr(offset)));
    }
}

// `end` is a hint: the stream may run past it, so the reader stops there and closes early. The
// session is then either still in step or marked broken, never silently wrong.
TEST_P(Session, ReadRanges) {
    const std::string body = pattern_bytes(300007, 4);
    const std::string path = at("ranges.bin");
    put(path, body);
    // The ranges include a single byte, one that begins just before 65536 and ends just after
    // 131072, and one that ends exactly at the end of the file.
    const std::vector<std::pair<std::size_t, std::size_t>> ranges = {
        {0, 1}, {0, 4096}, {1000, 5000}, {65535, 131073}, {body.size() - 10, body.size()}, {123457, 300000}};
    for (const auto& [start, end] : ranges) {
        SCOPED_TRACE("range " + std::to_string(start) + "-" + std::to_string(end));
        // The length goes in a second time as the limit, which is what makes get() stop at the end
        // of the range when the stream runs on.
        const std::string got = get(path, {.offset = static_cast<std::int64_t>(start), .end = static_cast<std::int64_t>(end)},
                                    end - start);
        EXPECT_TRUE(same_bytes(got, std::string_view(body).substr(start, end - start)));
        // A request straight after the shortened read: an answer mixed up with leftover data would
        // show here. If the read marked the session broken, session() opens a new one first.
        EXPECT_EQ(session().size(path), static_cast<std::int64_t>(body.size()));
    }
}

TEST_P(Session, ReadClosedEarly) {
    const std::string body = pattern_bytes(3 * MIB + 1, 5);
    const std::string path = at("early.bin");
    put(path, body);
    const std::string other = at("other.bin");
    put(other, "other file");

    // Each entry leaves a read unfinished in a different way on the session it is given; the loop
    // below then checks what follows.
    const std::vector<std::pair<const char*, std::function<void(RemoteSession&)>>> abandons = {
        {"close after 100 KiB", [&](RemoteSession& s) {
             auto stream = s.open_read(path);
             std::vector<char> buffer(100 * 1024);
             std::size_t got = 0;
             // readinto() may deliver less than asked, so the loop goes on until the buffer is
             // full or 0 reports the end.
             while (got < buffer.size()) {
                 const std::size_t n = stream->readinto(std::span(buffer.data() + got, buffer.size() - got));
                 if (n == 0) break;
                 got += n;
             }
             EXPECT_TRUE(same_bytes(std::string_view(buffer.data(), got), std::string_view(body).substr(0, got)));
             stream->close();
         }},
        {"destroyed after one byte", [&](RemoteSession& s) {
             // No close() here: the stream's destructor runs at the end of the lambda with nearly
             // 2 MiB unread.
             auto stream = s.open_read(path, {.offset = static_cast<std::int64_t>(MIB)});
             std::array<char, 1> one{};
             // ASSERT_EQ returns from the lambda alone, so the checks after the abandoned read
             // still run.
             ASSERT_EQ(stream->readinto(one), 1u);
             EXPECT_EQ(one[0], body[MIB]);
         }},
        {"closed before reading", [&](RemoteSession& s) { s.open_read(path, {.offset = 17})->close(); }},
    };
    for (const auto& [label, abandon] : abandons) {
        SCOPED_TRACE(label);
        abandon(session());
        // Reused: the next requests answer about the right file with the right bytes.
        EXPECT_EQ(session().size(other), 10);
        EXPECT_EQ(get(other), "other file");
        // Reads the abandoned file again from another offset, so that data still under way from
        // the first request would not match.
        EXPECT_TRUE(same_bytes(get(path, {.offset = static_cast<std::int64_t>(2 * MIB)}), std::string_view(body).substr(2 * MIB)));
    }
}

TEST_P(Session, ReadMissingFile) {
    // A missing file must never read as an empty one.
    const auto read_missing = [&] {
        // Opening, reading and closing are wrapped together because a protocol may report the
        // missing file at any of these steps.
        auto stream = session().open_read(at("missing.bin"));
        std::array<char, 16> buffer{};
        (void)stream->readinto(buffer);
        stream->close();
    };
    EXPECT_ANY_THROW(read_missing());
    // The failure must not spoil what follows: a write and a read have to work straight away.
    put(at("present"), "abc");
    EXPECT_EQ(get(at("present")), "abc");
}

TEST_P(Session, WriteCreatesAndTruncates) {
    const std::string path = at("truncate.bin");
    put(path, pattern_bytes(5000, 6));
    // Five bytes over 5000: without truncation the size would stay 5000 and the old tail would
    // follow "short".
    put(path, "short");
    EXPECT_EQ(session().size(path), 5);
    EXPECT_EQ(get(path), "short");
    // With no bytes put() makes no write call, so opening and closing the stream must empty the
    // file by themselves.
    put(path, "");
    EXPECT_EQ(session().size(path), 0);
    EXPECT_EQ(get(path), "");
}

TEST_P(Session, WriteAtOffset) {
    ZUVEX_REQUIRE_CAPABILITY(write_at_offset);
    const std::string path = at("patch.bin");
    std::string expected = pattern_bytes(20000, 8);
    put(path, expected);

    // Five bytes inside the file: the size has to stay 20000 and the bytes around the patch must
    // survive.
    put(path, "PATCH", {.offset = 1000, .truncate = false});
    expected = patched(expected, 1000, "PATCH");
    EXPECT_EQ(session().size(path), 20000);
    EXPECT_TRUE(same_bytes(get(path), expected));

    // Resuming: appending at the current end.
    const std::string tail = pattern_bytes(70001, 9);
    // Starts exactly at the end, so the file grows to 90001 bytes without a hole or an overlap.
    put(path, tail, {.offset = 20000, .truncate = false});
    expected += tail;
    EXPECT_EQ(session().size(path), static_cast<std::int64_t>(expected.size()));
    EXPECT_TRUE(same_bytes(get(path), expected));

    // Patching the head in place (a server whose upload at 0 always truncates cannot).
    if (skip_known("at_zero")) return;
    put(path, "HEAD", {.offset = 0, .truncate = false});
    expected = patched(expected, 0, "HEAD");
    EXPECT_EQ(session().size(path), static_cast<std::int64_t>(expected.size()));
    EXPECT_TRUE(same_bytes(get(path), expected));
}

TEST_P(Session, SparseUpload) {
    // Empty means that the session makes no statement; only an explicit true or false is compared
    // with the target's capability.
    const std::optional<bool> declared = session().supports_sparse_upload;
    if (declared && *declared != caps().sparse_upload) {
        ADD_FAILURE() << "the session declares supports_sparse_upload=" << *declared
                      << " but the target's capability says " << caps().sparse_upload;
    }
    // Skipped when neither side claims support. A session that declares true is tested even if the
    // target says otherwise.
    if (!caps().sparse_upload && declared != true) GTEST_SKIP() << "capability not declared by the target: sparse_upload";
    // The engine's probe: a hole between the end and a later write reads as zeros.
    const std::string probe = at("probe.txt");
    put(probe, "ZUVEX");
    // "ZUVEX" fills bytes 0 to 4 and the X lands on byte 10, so bytes 5 to 9 are the hole and the
    // size is 11.
    put(probe, "X", {.offset = 10, .truncate = false});
    EXPECT_EQ(session().size(probe), 11);
    // The length is passed explicitly because a string built from the literal alone would end at
    // the first zero byte.
    EXPECT_EQ(get(probe), std::string("ZUVEX\0\0\0\0\0X", 11));

    // As the engine writes segments: the head first (it creates or truncates the file), then the
    // others beyond the end, in any order.
    const std::string path = at("sparse.txt");
    put(path, "abc");
    // Leaves bytes 3 to 5 as a hole, which the next write fills without touching "ghi".
    put(path, "ghi", {.offset = 6, .truncate = false});
    put(path, "def", {.offset = 3, .truncate = false});
    EXPECT_EQ(session().size(path), 9);
    EXPECT_EQ(get(path), "abcdefghi");

    // The head written last, into an empty file, without truncating what the others wrote.
    if (skip_known("head_last")) return;
    const std::string late = at("head-last.txt");
    // Creates the file first, because the three writes that follow do not truncate and start from
    // an existing file.
    put(late, "");
    put(late, "def", {.offset = 3, .truncate = false});
    put(late, "ghi", {.offset = 6, .truncate = false});
    put(late, "abc", {.offset = 0, .truncate = false});
    EXPECT_EQ(session().size(late), 9);
    EXPECT_EQ(get(late), "abcdefghi");
}

// An abandoned upload leaves nothing that looks complete: the file is absent, or holds a prefix of
// what was written.
TEST_P(Session, AbortedUpload) {
    const std::string full = pattern_bytes(2 * MIB, 10);
    // Stops three bytes past the middle: the loop makes 16 writes of 65536 bytes and one of 3, so
    // the upload ends inside a chunk.
    const std::size_t sent = MIB + 3;
    const std::vector<std::pair<const char*, bool>> ways = {{"abort", true}, {"destroyed", false}};
    for (const auto& [label, call_abort] : ways) {
        SCOPED_TRACE(label);
        const std::string path = at(std::string("aborted-") + label);
        {
            auto stream = session().open_write(path);
            for (std::size_t position = 0; position < sent; position += 65536) {
                stream->write(std::span(full.data() + position, std::min<std::size_t>(65536, sent - position)));
            }
            // For "destroyed" nothing is called: the stream goes out of scope at the end of the
            // block with neither close() nor abort().
            if (call_abort) {
                try {
                    stream->abort();
                } catch (const std::exception& error) {
                    std::cout << "abort raised (allowed): " << error.what() << "\n";
                }
            }
        }
        // No size means that the file is absent, which is accepted. Otherwise its content may not
        // be longer than what was sent and must match the beginning of the body.
        if (session().size(path)) {
            const std::string left = get(path);
            EXPECT_LE(left.size(), sent);
            EXPECT_TRUE(same_bytes(left, std::string_view(full).substr(0, std::min(left.size(), full.size()))));
        }
        // The session (or its replacement, when the abort broke it) is in step.
        put(at("after-abort"), "in step");
        EXPECT_EQ(get(at("after-abort")), "in step");
    }
}

TEST_P(Session, UploadIntoMissingFolder) {
    ZUVEX_REQUIRE_CAPABILITY(directories);
    const std::string path = at("no-such-folder/file.bin");
    // The error may come from the opening, a write or the closing; put() passes on whichever
    // throws.
    EXPECT_ANY_THROW(put(path, pattern_bytes(100000, 11)));
    EXPECT_EQ(session().size(path), std::nullopt);
    // The folder must not have been created on the way either: the work folder has to be as empty
    // as before.
    EXPECT_EQ(names_in(work()), Names{});
}

TEST_P(Session, FailingUpload) {
    if (!target().fail_next_upload_after) GTEST_SKIP() << "the target cannot make an upload fail";
    const std::string body = pattern_bytes(300000, 12);
    const std::string path = at("failing.bin");
    // Armed directly before the upload it is meant for, since it applies to the next one.
    target().fail_next_upload_after(100000);
    EXPECT_ANY_THROW(put(path, body)) << "a failed upload was reported as a success";
    if (session().size(path)) {
        const std::string left = get(path);
        // Strictly less: the whole body on the server would contradict the reported error.
        EXPECT_LT(left.size(), body.size());
        EXPECT_TRUE(same_bytes(left, std::string_view(body).substr(0, std::min(left.size(), body.size()))));
    }
    // The same path again, now without the induced failure: a partial file from the first attempt
    // must be replaced completely.
    put(path, body);
    EXPECT_TRUE(same_bytes(get(path), body));
}

}  // namespace zuvex::conformance
