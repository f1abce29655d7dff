// Four sessions on one file at once, as the segmented engine uses them.
#include <exception>
#include <thread>

#include "conformance/suite.h"

namespace zuvex::conformance {
namespace {

// Sets the number of ranges from split() and the number of threads in run_workers() together, so a
// worker's number is also a valid index into the ranges, parts and failures.
constexpr int WORKERS = 4;

struct Range {
    std::size_t start;
    std::size_t end;
};

// Cuts the size into half-open ranges without gaps; the last one takes the remainder of the
// division. For 524301 bytes a quarter is 131075, so the last range runs from 393225 to 524301 and
// is one byte longer than the others.
std::vector<Range> split(std::size_t size) {
    std::vector<Range> ranges;
    const std::size_t quarter = size / WORKERS;
    for (int k = 0; k < WORKERS; ++k) {
        ranges.push_back({k * quarter, k == WORKERS - 1 ? size : (k + 1) * quarter});
    }
    return ranges;
}

// Runs `work(k)` on WORKERS threads at once and rethrows the first failure.
void run_workers(const std::function<void(int)>& work) {
    // One slot per worker: the threads write to different elements, so no lock is needed.
    std::vector<std::exception_ptr> failures(WORKERS);
    {
        // The jthread destructors join at the end of this block, so the failures are read after
        // the last worker has finished.
        std::vector<std::jthread> threads;
        for (int k = 0; k < WORKERS; ++k) {
            // k is captured by value because the loop changes it while the threads run.
            threads.emplace_back([&, k] {
                // An exception that left the thread function would end the whole process through
                // std::terminate.
                try {
                    work(k);
                } catch (...) {
                    failures[k] = std::current_exception();
                }
            });
        }
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace

TEST_P(Session, ParallelReads) {
    const std::string body = pattern_bytes(8 * 65536 + 13, 20);
    const std::string path = at("parallel-read.bin");
    put(path, body);
    const std::vector<Range> ranges = split(body.size());
    std::vector<std::string> parts(WORKERS);
    run_workers([&](int k) {
        std::unique_ptr<RemoteSession> own = open_session();
        const Range range = ranges[k];
        parts[k] = get(*own, path,
                       {.offset = static_cast<std::int64_t>(range.start), .end = static_cast<std::int64_t>(range.end)},
                       range.end - range.start);
        own->close();
    });
    for (int k = 0; k < WORKERS; ++k) {
        SCOPED_TRACE("worker " + std::to_string(k));
        EXPECT_TRUE(same_bytes(parts[k], std::string_view(body).substr(ranges[k].start, ranges[k].end - ranges[k].start)));
    }
}

// As the engine uploads: the head's stream is opened first (creating or truncating the file), then
// all four workers write their ranges at once, beyond the current end for all but the head.
TEST_P(Session, ParallelWrites) {
    ZUVEX_REQUIRE_CAPABILITY(parallel_write);
    const std::string body = pattern_bytes(8 * 65536 + 13, 21);
    const std::string path = at("parallel-write.bin");
    const std::vector<Range> ranges = split(body.size());
    std::unique_ptr<RemoteSession> head_session = open_session();
    // Must come before the workers start: a truncation after that could wipe ranges already
    // written.
    std::unique_ptr<WriteStream> head = head_session->open_write(path, {.offset = 0, .truncate = true});
    run_workers([&](int k) {
        const Range range = ranges[k];
        const std::string_view bytes = std::string_view(body).substr(range.start, range.end - range.start);
        if (k == 0) {
            for (std::size_t position = 0; position < bytes.size(); position += 32768) {
                head->write(bytes.substr(position, 32768));
            }
            head->close();
            return;
        }
        std::unique_ptr<RemoteSession> own = open_session();
        put(*own, path, bytes, {.offset = static_cast<std::int64_t>(range.start), .truncate = false});
        own->close();
    });
    // The stream goes before the session it was opened on is closed.
    head.reset();
    head_session->close();
    EXPECT_EQ(session().size(path), static_cast<std::int64_t>(body.size()));
    EXPECT_TRUE(same_bytes(get(path), body));
}

}  // namespace zuvex::conformance
