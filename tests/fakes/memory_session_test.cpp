// The hooks and counters of the in-memory server that engine tests rely on. Its behaviour as a
// session is proved by the conformance suite (tests/conformance/memory).
#include "fakes/memory_session.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <map>
#include <system_error>
#include <thread>

#include "security/errors.h"
#include "support/memory_trust_store.h"

namespace zuvex::fakes {
namespace {


// Drives the in-memory server through real sessions and checks what its hooks and counters report.
// A test sets a cap, a key, a failure or a file on the shared `server`, opens sessions on it
// through the fixture, then reads the counters or stored files back. Sessions take whatever
// `server` points to when they are built, so a test that needs other options replaces it before
// opening one. Counters last as long as the server, so the expected totals include everything the
// test did earlier.
class MemoryServerTest : public ::testing::Test {
protected:
    // Builds the session without connecting, so a caller can keep it in a scope wider than the try
    // block around connect().
    std::unique_ptr<MemorySession> session(TrustStore* trust = nullptr) {
        return std::make_unique<MemorySession>(server->site(), NetTuning{}, LogFn{}, trust, server);
    }
    // If connect() throws, the local pointer destroys the session during unwinding and the caller
    // gets only the exception.
    std::unique_ptr<MemorySession> connected(TrustStore* trust = nullptr) {
        auto result = session(trust);
        result->connect();
        return result;
    }
    std::shared_ptr<MemoryServer> server = std::make_shared<MemoryServer>();
};

TEST(MemoryServerPaths, Normalize) {
    // Relative input gains a leading slash, and ".." at the root stays there: "/a/../.." goes to
    // "/" and then no higher.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"}, {"/", "/"}, {"//a//b/", "/a/b"}, {"a/./b", "/a/b"}, {"/a/../..", "/"}, {"/a/b/../c", "/a/c"}};
    for (const auto& [input, expected] : cases) EXPECT_EQ(MemoryServer::normalize(input), expected) << input;
}

TEST_F(MemoryServerTest, CountsConnectionsAndCapsThem) {
    server->set_max_connections(2);
    auto first = connected();
    auto second = connected();
    EXPECT_EQ(server->open_connections(), 2);
    EXPECT_THROW(connected(), TooManyConnections);
    second->close();
    // A repeated close must not free a second slot: the count goes from 2 to 1, not to 0.
    second->close();
    EXPECT_EQ(server->open_connections(), 1);
    auto third = connected();
    first.reset();  // destruction closes
    EXPECT_EQ(server->open_connections(), 1);
    // Three log-ins succeeded; the refused one is not counted, and closing never lowers this
    // total.
    EXPECT_EQ(server->total_connections(), 3);
}

TEST_F(MemoryServerTest, SimultaneousLogInsNeverOvershootTheCap) {
    server->set_max_connections(3);
    constexpr int ATTEMPTS = 8;
    std::atomic<int> refused{0};
    std::latch all_tried(ATTEMPTS);
    {
        // Leaving the block joins the threads, so the counters below are read after every session
        // is destroyed. The vector comes after the latch and the counter because the threads use
        // both.
        std::vector<std::jthread> threads;
        for (int k = 0; k < ATTEMPTS; ++k) {
            threads.emplace_back([&] {
                std::unique_ptr<MemorySession> s = session();
                try {
                    s->connect();
                } catch (const TooManyConnections&) {
                    ++refused;
                }
                // Refused threads must arrive too, or the latch never reaches zero and the winners
                // wait forever.
                all_tried.arrive_and_wait();  // the winners stay connected until everyone tried
            });
        }
    }
    // With 8 attempts and a cap of 3, exactly 5 are refused; the peak shows the cap was reached
    // but not passed.
    EXPECT_EQ(refused.load(), ATTEMPTS - 3);
    EXPECT_EQ(server->peak_connections(), 3);
    EXPECT_EQ(server->open_connections(), 0);
}

TEST_F(MemoryServerTest, RefusesLikeAClosedPort) {
    server->set_refuse_connections(true);
    try {
        connected();
        FAIL() << "connected";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::connection_refused);
    }
    EXPECT_EQ(server->refused_connections(), 1);
    server->set_refuse_connections(false);
    EXPECT_NO_THROW(connected());
}

TEST_F(MemoryServerTest, ChangedKeyIsRefusedBeforeLogIn) {
    testing_support::MemoryTrustStore store;
    auto first = connected(&store);
    // An assertion that stops the test, since the next line dereferences begin().
    ASSERT_EQ(store.pinned().size(), 1u);
    EXPECT_EQ(store.pinned().begin()->first, "ssh:127.0.0.1:2100");
    server->set_server_key("SHA256:another");
    try {
        connected(&store);
        // Does not leave the test, so the checks on the pin and the counters still run.
        ADD_FAILURE() << "changed key accepted";
    } catch (const CertificateMismatch& error) {
        // The window shows the change and may pin the new key: both come as data.
        EXPECT_EQ(error.trust_key(), "ssh:127.0.0.1:2100");
        EXPECT_EQ(error.pinned(), "SHA256:bWVtb3J5LXNlcnZlci1rZXktMQ");
        EXPECT_EQ(error.presented(), "SHA256:another");
        EXPECT_EQ(std::string(error.what()),
                  "ALERTE SÉCURITÉ : l'empreinte ssh du serveur a changé !\nConnue : SHA256:bWVtb3J5LXNlcnZlci1rZXktMQ"
                  "\nReçue : SHA256:another\nConnexion refusée (possible attaque MITM).");
    }
    EXPECT_EQ(store.pinned().begin()->second, "SHA256:bWVtb3J5LXNlcnZlci1rZXktMQ");
    EXPECT_EQ(server->total_connections(), 1);
    EXPECT_EQ(server->open_connections(), 1);  // the refused one gave its slot back
}

// Two first connections at once, each seeing no pin yet, but different keys (one of them from
// a man in the middle): the store pins one, and the other connection is refused.
class RacingFirstContactStore : public testing_support::MemoryTrustStore {
public:
    // Hides the pin even once it is stored, so two connections in a row reproduce the race without
    // threads. The mismatch can then only surface when the second key is being pinned.
    std::optional<std::string> trusted_fingerprint(const std::string&) const override { return std::nullopt; }
};

TEST_F(MemoryServerTest, OfTwoFirstContactsWithDifferentKeysOnlyOnePasses) {
    RacingFirstContactStore store;
    EXPECT_NO_THROW(connected(&store));
    server->set_server_key("SHA256:another");
    EXPECT_THROW(connected(&store), CertificateMismatch);
    EXPECT_EQ(store.pinned().at("ssh:127.0.0.1:2100"), "SHA256:bWVtb3J5LXNlcnZlci1rZXktMQ");
}

TEST_F(MemoryServerTest, UploadCutAfterBytesKeepsWhatArrived) {
    auto s = connected();
    server->fail_next_upload_after(5);
    auto stream = s->open_write("/home/tuser/cut.bin");
    const std::string bytes = "0123456789";
    EXPECT_THROW(stream->write(bytes), std::system_error);
    // Closing fails as well, so a caller that missed the write error cannot take the cut file for
    // a complete one.
    EXPECT_THROW(stream->close(), std::system_error);
    EXPECT_EQ(server->file("/home/tuser/cut.bin"), "01234");
    EXPECT_EQ(server->bytes_uploaded(), 5);
}

TEST_F(MemoryServerTest, DownloadCutAfterBytes) {
    server->put_file("/home/tuser/data.bin", "abcdefgh");
    auto s = connected();
    server->fail_next_download_after(3);
    auto stream = s->open_read("/home/tuser/data.bin");
    std::array<char, 8> buffer{};
    // The cut first shows as a short read, 3 bytes for a buffer of 8; the error comes with the
    // next call.
    EXPECT_EQ(stream->readinto(buffer), 3u);
    EXPECT_THROW((void)stream->readinto(buffer), std::system_error);
    // One-shot: the next download is whole.
    auto again = s->open_read("/home/tuser/data.bin");
    EXPECT_EQ(again->readinto(buffer), 8u);
    // Both downloads count: 3 bytes before the cut plus 8 from the whole one.
    EXPECT_EQ(server->bytes_downloaded(), 11);
}

TEST_F(MemoryServerTest, FoldersSortingBetweenNameAndChildren) {
    // "/a/b c" sorts between "/a/b" and "/a/b/x": neither may confuse emptiness nor moves.
    server->put_file("/a/b/x", "x");
    server->put_file("/a/b c", "sibling");
    auto s = connected();
    // A search for children that stopped at the first path after "/a/b" would meet "/a/b c" and
    // take the folder for empty.
    EXPECT_THROW(s->rmdir("/a/b"), ZuvexError);
    // Matching on "/a/b" without the slash would also move the sibling, to "/a/d c".
    s->rename("/a/b", "/a/d");
    EXPECT_EQ(server->file("/a/d/x"), "x");
    EXPECT_EQ(server->file("/a/b c"), "sibling");
    EXPECT_FALSE(server->is_dir("/a/b"));
}

TEST_F(MemoryServerTest, EarlyCloseCanBreakTheSession) {
    MemoryServerOptions options;
    options.break_on_early_close = true;
    server = std::make_shared<MemoryServer>(options);
    server->put_file("/home/tuser/f", "0123456789");
    auto s = connected();
    auto stream = s->open_read("/home/tuser/f");
    std::array<char, 2> buffer{};
    EXPECT_EQ(stream->readinto(buffer), 2u);
    // Only 2 of the 10 bytes were read, which makes this close an early one.
    stream->close();
    EXPECT_TRUE(s->broken);
    EXPECT_THROW(s->noop(), std::system_error);
}

TEST_F(MemoryServerTest, SparseUploadCanBeRefusedAndUndeclared) {
    MemoryServerOptions options;
    options.sparse_upload = false;
    options.declare_sparse_upload = false;
    server = std::make_shared<MemoryServer>(options);
    auto s = connected();
    // No value means the server said nothing, which differs from a declared false.
    EXPECT_EQ(s->supports_sparse_upload, std::nullopt);
    // Writing from offset 3 without truncating is refused at opening, before any byte is sent.
    EXPECT_THROW((void)s->open_write("/home/tuser/s", {.offset = 3, .truncate = false}), ZuvexError);
}

}  // namespace
}  // namespace zuvex::fakes
