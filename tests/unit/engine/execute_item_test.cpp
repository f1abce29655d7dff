/*
 * Runs transfers through execute_item against the in-memory server and checks what is left on both
 * sides: bytes, times, partial files, resume states, log lines and connection counts. A few tests
 * go straight to the local file functions or to TransferJob, where the whole path would hide the
 * case. Hooks on the server's operations count calls, throw errors or hold a transfer at a chosen
 * point, while the sink shows progress and how many connections were active. Settings, a new
 * engine and hooks are put in place before the transfer they concern. Tests with several transfers
 * at once give the extra ones their own sink.
 */
#include <sys/fsuid.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/execute_item.h"
#include "engine/file_io.h"
#include "engine/resume_state.h"
#include "engine/transfer_errors.h"
#include "net/net_error.h"
#include "engine_harness.h"

namespace zuvex::testing_support {
namespace {

// Signed and 64 bits wide like the file offsets, so sums such as 24 * MiB + 777 mix with them
// without a cast.
constexpr std::int64_t MiB = 1048576;

// Adds a progress sink that outlives a single run, so that a test can still read how far a
// transfer got after run has thrown.
class ExecuteItem : public EngineHarness {
protected:
    // Hands back the final state alone; whatever execute_item throws goes through to the test.
    // Without a cancel argument it uses an event that nothing sets. Progress goes to the fixture's
    // one sink, so two transfers at the same time must not both use this method.
    TransferState run(const TransferRequest& request, CancellationEvent* cancel = nullptr) {
        CancellationEvent none;
        return execute_item(*engine, request, cancel ? *cancel : none, engine->log, sink).state;
    }
    fs::path states() { return root / "config" / "states"; }
    std::size_t state_files() {
        // The folder may not exist before a state has been saved, and a directory_iterator on a
        // missing folder throws.
        if (!fs::exists(states())) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(states()), fs::directory_iterator()));
    }

    RecordingSink sink;
};

TEST_F(ExecuteItem, SingleStreamDownloadMovesThePartialIntoPlaceWithItsTime) {
    const std::string bytes = pattern_bytes(300000);
    server->put_file("/home/tuser/small.bin", bytes, 1600000000.5);
    EXPECT_EQ(run(download("small.bin")), TransferState::done);
    const fs::path local = root / "local" / "small.bin";
    EXPECT_EQ(read_local(local), bytes);
    EXPECT_FALSE(fs::exists(local.string() + ".zuvexpart"));
    // The half second is kept too; the tolerance covers rounding between the file system's time
    // and a double.
    EXPECT_NEAR(*local_mtime(local), 1600000000.5, 1e-3);
    EXPECT_EQ(sink.mode_text(), "Mono-flux");
    EXPECT_EQ(sink.last_done.load(), 300000);
    // A finished transfer leaves no resume state behind, or a later one could try to resume from
    // it.
    EXPECT_EQ(state_files(), 0u);
}

// A link planted in the target folder under the partial file's name must not make the download
// write where it points (here a file outside the folder the user chose), segmented or not.
TEST_F(ExecuteItem, APartialFileLinkPlantedInTheFolderIsRefused) {
    // Four segments are allowed, but 300000 bytes still go through a single stream; the 8 MiB file
    // is the one to be split.
    settings([](Settings& s) { s.zuvex_max_segments = 4; });
    for (const std::int64_t size : {std::int64_t{300000}, 8 * MiB}) {
        const std::string name = "planted-" + std::to_string(size) + ".bin";
        server->put_file("/home/tuser/" + name, pattern_bytes(static_cast<std::size_t>(size)));
        const fs::path victim = root / ("victim-" + std::to_string(size));
        write_local(victim, "the user's own data");
        const fs::path part = root / "local" / (name + ".zuvexpart");
        fs::create_symlink(victim, part);
        auto item = download(name);
        try {
            run(item);
            ADD_FAILURE() << "download through a planted link";
        } catch (const SecurityError& error) {
            // The message names the partial file, not the file the link points to.
            EXPECT_EQ(std::string(error.what()), "Écriture sur un lien symbolique existant refusée : '" + part.string() + "'");
        }
        EXPECT_EQ(read_local(victim), "the user's own data");
        // symlink_status looks at the link itself. The refusal must neither follow the link nor
        // replace or delete it.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(part)));
        EXPECT_FALSE(fs::exists(root / "local" / name));
    }
}

// The folder of the target swapped for a link to elsewhere once the path was checked: what is
// opened is checked too.
TEST_F(ExecuteItem, FilesOpenedOutsideTheChosenFolderAreRefused) {
    fs::create_directories(root / "elsewhere");
    fs::create_directories(root / "local" / "sub");
    const fs::path part = root / "local" / "sub" / "x.bin.zuvexpart";
    write_local(part, "");
    // The same call passes while the folder is real, so the refusals below can only come from the
    // swap.
    EXPECT_NO_THROW(LocalFile(part, LocalFile::Mode::update, root / "local"));
    fs::remove_all(root / "local" / "sub");
    // The path in `part` stays the same text; only the place it leads to has changed.
    fs::create_directory_symlink(root / "elsewhere", root / "local" / "sub");
    try {
        create_empty_file(part, root / "local");
        ADD_FAILURE() << "created a file outside the chosen folder";
    } catch (const SecurityError& error) {
        // The message gives the folder the path really leads to, which a comparison of path texts
        // could not have found.
        EXPECT_EQ(std::string(error.what()), "Écriture hors du répertoire autorisé bloquée : '" +
                                                 (root / "elsewhere").string() + "' (racine : '" +
                                                 (root / "local").string() + "')");
    }
    EXPECT_FALSE(fs::exists(root / "elsewhere" / "x.bin.zuvexpart"));  // not even created there
    // Now the file exists at the far end, so opening or resizing it would succeed without the
    // check. A resize to 0 would wipe "kept".
    write_local(root / "elsewhere" / "x.bin.zuvexpart", "kept");
    EXPECT_THROW(resize_file(part, 0, root / "local"), SecurityError);
    EXPECT_THROW(LocalFile(part, LocalFile::Mode::update, root / "local"), SecurityError);
    EXPECT_EQ(read_local(root / "elsewhere" / "x.bin.zuvexpart"), "kept");
}

TEST_F(ExecuteItem, SegmentedDownloadUsesSeveralConnectionsAndRebuildsTheFile) {
    settings([](Settings& s) { s.zuvex_max_segments = 6; });
    faults->read_delay_us = 200;  // long enough for the workers to overlap
    // The odd 777 bytes keep the size from dividing evenly into ranges, so a lost or doubled
    // remainder would show in the comparison.
    const std::string bytes = pattern_bytes(24 * MiB + 777, 7);
    server->put_file("/home/tuser/big.bin", bytes);
    EXPECT_EQ(run(download("big.bin")), TransferState::done);
    EXPECT_EQ(read_local(root / "local" / "big.bin"), bytes);
    EXPECT_EQ(sink.mode_text(), "Zuvex x6");
    // How many workers overlap depends on timing, so only 2 are required, while the 6 from the
    // settings is a strict ceiling on sessions.
    EXPECT_GE(sink.peak_active.load(), 2);
    EXPECT_LE(faults->peak_sessions.load(), 6);
    EXPECT_EQ(engine->stats.active_connections(), 0);
    EXPECT_GE(engine->stats.down_bytes(), static_cast<std::int64_t>(bytes.size()));
}

TEST_F(ExecuteItem, TheOtherConnectionsLogInWhileTheFirstAsksForTheSize) {
    settings([](Settings& s) {
        s.zuvex_max_segments = 4;
        s.zuvex_initial_segments = 4;
    });
    const std::string bytes = pattern_bytes(16 * MiB, 5);
    server->put_file("/home/tuser/listed.bin", bytes);
    // The first connection's question waits (at most 10 s) for the other three log-ins: they
    // happen only if they were started before it.
    std::atomic<int> logged_in_at_size{-1};
    faults->set_hook([&](const std::string& op, const std::string&) {
        // The first size question alone waits. After it the value is no longer -1, and later
        // questions return at once.
        if (op != "size" || logged_in_at_size.load() >= 0) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (faults->connects.load() < 4 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        logged_in_at_size = faults->connects.load();
    });
    TransferRequest request = download("listed.bin");
    // With a size known in advance the engine can tell that several connections will be needed
    // before it has asked the server.
    request.size = static_cast<std::int64_t>(bytes.size());  // as a listing showed it
    EXPECT_EQ(run(request), TransferState::done);
    // The primary connection and the three started ahead of its question.
    EXPECT_EQ(logged_in_at_size.load(), 4);
    EXPECT_EQ(read_local(root / "local" / "listed.bin"), bytes);
    // Still 4 at the end: the connections opened ahead did the work and were not replaced by new
    // ones.
    EXPECT_EQ(faults->connects.load(), 4);
    EXPECT_EQ(faults->live_sessions.load(), 0);
}

// Log-ins to a server of the local network are paced (a slow password hash there costs the
// server's CPU, so the first ones should finish first); to anything else they all start at once.
struct PacingCase {
    const char* host;
    bool paced;
};

// Runs the same transfer against differently named hosts, where the host is all that changes.
class LoginPacing : public ExecuteItem, public ::testing::WithParamInterface<PacingCase> {
protected:
    // GetParam can be used here because googletest sets the parameter before it builds the
    // fixture.
    fakes::MemoryServerOptions server_options() override {
        fakes::MemoryServerOptions options;
        options.host = GetParam().host;
        return options;
    }
};

TEST_P(LoginPacing, StartsLogInsByWhereTheServerIs) {
    settings([](Settings& s) {
        s.zuvex_max_segments = 8;
        s.zuvex_initial_segments = 8;
    });
    const std::string bytes = pattern_bytes(16 * MiB, 9);
    server->put_file("/home/tuser/paced.bin", bytes);
    // 16 MiB make 256 blocks of 64 KiB. At 10 ms each, one connection alone would need about 2.6
    // s, more than six log-ins of 400 ms.
    faults->read_delay_us = 10000;  // the file outlasts the first log-ins
    // Each log-in takes 400 ms; for each one, how many had already finished when it started.
    std::mutex lock;
    // Entry n holds the value of `finished` when log-in n began: 0, 0, then 1 or more when paced,
    // and eight zeros when all start together.
    std::vector<int> finished_at_start;
    int finished = 0;
    faults->set_hook([&](const std::string& op, const std::string&) {
        if (op != "connect") return;
        {
            // The lock is let go before the sleep. Held through it, the log-ins would run one
            // after the other and even unpaced ones would look paced.
            std::lock_guard guard(lock);
            finished_at_start.push_back(finished);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // Counted after the sleep, so `finished` covers log-ins whose 400 ms are really over.
        std::lock_guard guard(lock);
        ++finished;
    });
    TransferRequest request = download("paced.bin");
    request.size = static_cast<std::int64_t>(bytes.size());
    EXPECT_EQ(run(request), TransferState::done);
    EXPECT_EQ(read_local(root / "local" / "paced.bin"), bytes);
    std::lock_guard guard(lock);
    if (GetParam().paced) {
        // The first connections may finish the file before the last log-ins would start.
        ASSERT_GE(finished_at_start.size(), 3u);
        // The primary's and one more, then the next ones only as earlier ones succeed.
        EXPECT_EQ(finished_at_start[1], 0);
        EXPECT_GE(finished_at_start[2], 1);
    } else {
        // An unpaced host gets all eight at once, so the count is exact here, while the paced case
        // can only ask for a minimum.
        ASSERT_EQ(finished_at_start.size(), 8u);
        EXPECT_EQ(finished_at_start.back(), 0);  // all eight started before any finished
    }
}

// A loopback address and a private one count as the local network; the public host name does not.
INSTANTIATE_TEST_SUITE_P(Hosts, LoginPacing,
                         ::testing::Values(PacingCase{"127.0.0.1", true}, PacingCase{"192.168.1.20", true},
                                           PacingCase{"ftp.example.org", false}));

// Each connection is paced on its own (a per-flow cap), so every added one helps: adaptive
// scaling grows from the initial connections to the limit, each added one logged in ahead while
// the previous one is judged. The spare log-in never outlives the job, and a spare the server
// refuses teaches its cap like any other refusal.
TEST_F(ExecuteItem, AdaptiveScalingGrowsOnConnectionsLoggedInAhead) {
    const struct {
        int server_cap;  // 0: none
        int expected_peak;
    } cases[] = {{0, 4}, {3, 3}};
    // Both passes begin with two connections. Without a cap they grow to the 4 of the settings;
    // with a cap of 3 the fourth is refused and growth ends at 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_cap);
        settings([](Settings& s) {
            s.zuvex_max_segments = 4;
            s.zuvex_initial_segments = 2;
            s.zuvex_adaptive = true;
        });
        make_engine();  // nothing learned from the case before
        faults->max_sessions = c.server_cap;
        faults->read_delay_us = 20000;  // 64 KiB per 20 ms: 3.2 MiB/s per connection
        faults->set_hook([](const std::string& op, const std::string&) {
            if (op == "connect") std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
        // 32 MiB are 512 blocks, or about 10 s of work for one connection. That leaves time to add
        // connections and judge them before the file is complete.
        const std::string bytes = pattern_bytes(32 * MiB, 11);
        server->put_file("/home/tuser/ramp.bin", bytes);
        // The pass before left a complete file of the same size here, and the transfer would be
        // skipped because of it. Removing a file that is not there is no error.
        fs::remove(root / "local" / "ramp.bin");
        // peak_active is a maximum, so a shared sink would carry the 4 of the first pass into the
        // second.
        RecordingSink ramp_sink;
        CancellationEvent none;
        EXPECT_EQ(execute_item(*engine, download("ramp.bin"), none, engine->log, ramp_sink).state, TransferState::done);
        EXPECT_EQ(read_local(root / "local" / "ramp.bin"), bytes);
        EXPECT_EQ(ramp_sink.peak_active.load(), c.expected_peak);
        EXPECT_LE(faults->connects.load(), c.expected_peak + 1);  // at most one spare never used
        EXPECT_EQ(faults->live_sessions.load(), 0);
        EXPECT_EQ(engine->stats.active_connections(), 0);
        // The counter belongs to the fixture and not to the engine, so a new engine does not set
        // it back.
        faults->connects = 0;
    }
}

TEST_F(ExecuteItem, LogInsStartedAheadAreClosedWhenTheFileTurnsOutSmall) {
    settings([](Settings& s) { s.zuvex_initial_segments = 4; });
    const std::string bytes = pattern_bytes(300000, 6);
    server->put_file("/home/tuser/shrunk.bin", bytes);
    // The request promises 64 MiB, which is enough to start log-ins ahead, but the server then
    // reports 300000 bytes and one stream does the work.
    TransferRequest request = download("shrunk.bin");
    request.size = 64 * MiB;  // the listing is older than the file
    EXPECT_EQ(run(request), TransferState::done);
    EXPECT_EQ(read_local(root / "local" / "shrunk.bin"), bytes);
    EXPECT_EQ(sink.mode_text(), "Mono-flux");
    // The unused log-ins are closed by the time execute_item returns, not at some later point.
    EXPECT_EQ(faults->live_sessions.load(), 0);
    EXPECT_EQ(engine->stats.active_connections(), 0);
}

TEST_F(ExecuteItem, CapBelowTheSegmentCountIsLearnedAndTheJobFinishesOnFewer) {
    settings([](Settings& s) {
        s.zuvex_max_segments = 8;
        s.zuvex_initial_segments = 4;
    });
    // Below even the four initial connections, so the job meets refusals right at its start and
    // not only when it tries to grow.
    faults->max_sessions = 2;
    faults->read_delay_us = 200;
    const std::string bytes = pattern_bytes(16 * MiB, 3);
    server->put_file("/home/tuser/capped.bin", bytes);
    EXPECT_EQ(run(download("capped.bin")), TransferState::done);
    EXPECT_EQ(read_local(root / "local" / "capped.bin"), bytes);
    // A bound and not exactly 2; what counts is that the limit fell well below the 8 of the
    // settings.
    EXPECT_LE(engine->max_connections_for(site()), 3);
    EXPECT_FALSE(log_messages("[Zuvex] Limite de connexions apprise pour 127.0.0.1 : ").empty());
    EXPECT_LE(faults->peak_sessions.load(), 2);
}

TEST_F(ExecuteItem, CutDataConnectionsAreRetriedWithoutLosingBytes) {
    settings([](Settings& s) { s.zuvex_max_segments = 4; });
    const std::string bytes = pattern_bytes(12 * MiB, 5);
    server->put_file("/home/tuser/cut.bin", bytes);
    // The cut comes 3 bytes into a block, so the retry has to continue from an exact byte and
    // cannot rely on block boundaries.
    server->fail_next_download_after(1 * MiB + 3);
    EXPECT_EQ(run(download("cut.bin")), TransferState::done);
    EXPECT_EQ(read_local(root / "local" / "cut.bin"), bytes);
    // Proves that a connection really failed; without this line the test would also pass if the
    // cut never happened.
    EXPECT_FALSE(log_messages("Connexion #").empty());
}

TEST_F(ExecuteItem, AnOutageOfRefusedConnectionsIsRiddenOut) {
    settings([](Settings& s) {
        // One retry is fewer than the four refusals to come. The item can survive only if waiting
        // for the network, up to 600 s here, is not counted as a retry.
        s.retries = 1;
        s.network_wait_seconds = 600;
    });
    const std::string bytes = pattern_bytes(5 * MiB, 9);
    server->put_file("/home/tuser/outage.bin", bytes);
    faults->read_delay_us = 500;
    std::atomic<int> reads{0};
    // After a few blocks the server goes away for a while (more failures than `retries`).
    faults->set_hook([&](const std::string& op, const std::string&) {
        // This line alone increments, so each read counts once. The fifth makes the server refuse
        // new connections, and the next line breaks the reads from the fifth to the eleventh, so
        // connections already open fail as well.
        if (op == "read" && ++reads == 5) server->set_refuse_connections(true);
        if (op == "read" && reads >= 5 && reads < 12) throw std::system_error(std::make_error_code(std::errc::connection_reset), "coupure");
    });
    // Brings the server back after four refusals, however long the engine waits between its
    // attempts.
    std::jthread restore([&] {
        while (server->refused_connections() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        server->set_refuse_connections(false);
    });
    EXPECT_EQ(run(download("outage.bin")), TransferState::done);
    EXPECT_EQ(read_local(root / "local" / "outage.bin"), bytes);
    // More than four are possible, as further attempts can fail before the 20 ms poll notices the
    // fourth.
    EXPECT_GE(server->refused_connections(), 4);
}

// A failure that repeating cannot cure, with the name that shows in the trace when the case fails.
struct PermanentCase {
    const char* name;
    // Has to throw: the hook counts the call and leaves it to this function to end the operation.
    std::function<void()> raise;
};

TEST_F(ExecuteItem, PermanentErrorsEndTheItemAtOnce) {
    const std::vector<PermanentCase> cases = {
        {"permission", [] { throw FtpPermissionDeniedError("550 Permission denied"); }},
        {"quota", [] { throw StorageQuotaError("552 Disk full"); }},
        {"certificate", [] { throw CertificateMismatch("ssh:h:22", "AA", "BB"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 1000 bytes need a single stream, so a second opening can only be a retry.
        server->put_file(std::string("/home/tuser/") + c.name, pattern_bytes(1000));
        std::atomic<int> opens{0};
        // The hook refers to the counter and the case of this pass, so each pass installs its own.
        faults->set_hook([&](const std::string& op, const std::string&) {
            if (op == "open_read") {
                ++opens;
                c.raise();
            }
        });
        EXPECT_ANY_THROW(run(download(c.name)));
        EXPECT_EQ(opens.load(), 1) << "a permanent failure was retried";
    }
}

// Drives TransferJob directly: execute_item would write to a partial file beside the target, and
// here the writes must land on the device itself.
TEST_F(ExecuteItem, FullLocalDiskIsPermanent) {
    server->put_file("/home/tuser/f.bin", pattern_bytes(200000));
    std::atomic<int> opens{0};
    faults->set_hook([&](const std::string& op, const std::string&) {
        if (op == "open_read") ++opens;
    });
    // /dev/full answers every write with ENOSPC.
    const TransferRequest request{.site = site(), .direction = Direction::download, .local_path = "/dev/full",
                                  .remote_path = "/home/tuser/f.bin"};
    CancellationEvent none;
    TransferJob job(*engine, request, none, {});
    job.part_path = "/dev/full";
    job.size = 200000;
    // One range over all 200000 bytes with nothing done yet. This test prepares the partial path,
    // the size and the ranges itself before it starts the job.
    job.set_segments({Segment{0, 0, 200000, false}});
    ProgressSink ignored;
    job.run(engine->new_session(site()), false, ignored);
    // run does not throw this failure but keeps it for fatal_error. The check comes first because
    // rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(job.fatal_error());
    EXPECT_THROW(std::rethrow_exception(job.fatal_error()), StorageQuotaError);
    // The local write fails, yet a retry would show on the remote side as a second opening.
    EXPECT_EQ(opens.load(), 1);
}

TEST_F(ExecuteItem, TraversalInTheRemoteNameIsRefusedBeforeAnyConnection) {
    TransferRequest traversal = download("x");
    // Split at slashes, the last part looks like one harmless name; the climb shows only when
    // backslashes count as separators too.
    traversal.remote_path = "/home/tuser/a\\..\\b";
    EXPECT_THROW(run(traversal), SecurityError);
    TransferRequest escape = download("x");
    // The target lies beside the chosen folder, not in it, so the local side is checked as well as
    // the remote one.
    escape.local_path = root / "elsewhere" / "x";
    EXPECT_THROW(run(escape), SecurityError);
    EXPECT_EQ(faults->connects.load(), 0);
}

TEST_F(ExecuteItem, CancelLeavesPartialAndStateFromWhichARetryResumes) {
    settings([](Settings& s) { s.zuvex_max_segments = 4; });
    const std::string bytes = pattern_bytes(16 * MiB, 11);
    server->put_file("/home/tuser/resume.bin", bytes);
    // 2 ms per block keep the 256 blocks from finishing before the canceller has seen 4 MiB.
    faults->read_delay_us = 2000;
    CancellationEvent cancel;
    // Cancels by progress and not by time, so there is something to resume on a fast machine as
    // well as a slow one.
    std::jthread canceller([&] {
        while (sink.last_done.load() < 4 * MiB) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel.set();
    });
    EXPECT_THROW(run(download("resume.bin"), &cancel), TransferCancelled);
    canceller.join();
    const fs::path part = root / "local" / "resume.bin.zuvexpart";
    EXPECT_TRUE(fs::exists(part));
    EXPECT_EQ(state_files(), 1u);
    // Read before the second run, which reports to the same sink and would overwrite the value.
    const std::int64_t done_before = sink.last_done.load();
    ASSERT_GE(done_before, 4 * MiB);

    faults->read_delay_us = 0;
    std::atomic<std::int64_t> delivered{0};
    faults->set_hook([&](const std::string& op, const std::string&) {
        // Counts a full block even when a read returns less, so the total can be too high but not
        // too low for the check below.
        if (op == "read") delivered += 64 * 1024;  // one block per read
    });
    EXPECT_EQ(run(download("resume.bin")), TransferState::done);
    EXPECT_EQ(read_local(root / "local" / "resume.bin"), bytes);
    // The log line shows that the second run took the resume path and did not just download the
    // file again.
    EXPECT_EQ(log_messages("[Zuvex] Reprise segmentée : ").size(), 1u);
    // Only what was missing came again (plus less than one block per range).
    EXPECT_LE(delivered.load(), 16 * MiB - done_before + 8 * 64 * 1024);
    EXPECT_EQ(state_files(), 0u);
}

// Checks the state from two sides: its ranges must cover the file without gap or overlap, and the
// partial file must hold the bytes they claim.
TEST_F(ExecuteItem, StateFileRecordsEveryRangeWhereItStopped) {
    settings([](Settings& s) { s.zuvex_max_segments = 4; });
    server->put_file("/home/tuser/s.bin", pattern_bytes(8 * MiB));
    faults->read_delay_us = 2000;
    CancellationEvent cancel;
    std::jthread canceller([&] {
        while (sink.last_done.load() < 1 * MiB) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel.set();
    });
    EXPECT_THROW(run(download("s.bin"), &cancel), TransferCancelled);
    canceller.join();
    ASSERT_EQ(state_files(), 1u);
    // There is exactly one state file, so the first entry of the folder is the right one.
    const auto state = read_state_file(fs::directory_iterator(states())->path());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->size, 8 * MiB);
    std::int64_t next = 0;
    std::int64_t done = 0;
    for (const auto& [start, pos, end] : state->segments) {
        // Each range starts where the one before ended. After a range from 0 to 2 MiB, the next
        // must start at 2 MiB.
        EXPECT_EQ(start, next);
        EXPECT_LE(start, pos);
        EXPECT_LE(pos, end);
        // Bytes from start up to pos are on disk, those from pos to end are missing. A pos ahead
        // of the disk would leave a hole in the resumed file.
        done += pos - start;
        next = end;
    }
    EXPECT_EQ(next, 8 * MiB);
    // The state agrees with the last progress report, so a resumed transfer goes on from the
    // figure last shown.
    EXPECT_EQ(done, sink.last_done.load());
    // The partial file holds exactly the recorded bytes.
    const std::string part = read_local(root / "local" / "s.bin.zuvexpart");
    const std::string source = *server->file("/home/tuser/s.bin");
    // Only the part before pos is compared; what the partial file holds after it is not promised.
    for (const auto& [start, pos, end] : state->segments) {
        EXPECT_EQ(part.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start)),
                  source.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start)));
    }
}

TEST_F(ExecuteItem, UnknownSizeRunsSingleStreamToTheEndOfData) {
    faults->hide_size = true;
    // Large enough to be split if the size were known. Without a size there is nothing to divide,
    // so one stream reads until the data ends, odd last byte included.
    const std::string bytes = pattern_bytes(9 * MiB + 1, 4);
    server->put_file("/home/tuser/nosize.bin", bytes);
    EXPECT_EQ(run(download("nosize.bin")), TransferState::done);
    EXPECT_EQ(read_local(root / "local" / "nosize.bin"), bytes);
    EXPECT_EQ(sink.mode_text(), "Mono-flux");
}

TEST_F(ExecuteItem, UnknownSizeCutShortIsAFailureNotAShortFile) {
    settings([](Settings& s) { s.retries = 0; });
    faults->hide_size = true;
    server->put_file("/home/tuser/short.bin", pattern_bytes(3 * MiB));
    // The refusal comes at the opening, before any byte has arrived.
    faults->set_hook([](const std::string& op, const std::string&) {
        if (op == "open_read") throw std::system_error(std::make_error_code(std::errc::connection_refused), "refus");
    });
    EXPECT_ANY_THROW(run(download("short.bin")));
    // The final name appears only after success, so a failed download cannot be taken for a
    // complete file.
    EXPECT_FALSE(fs::exists(root / "local" / "short.bin"));
}

TEST_F(ExecuteItem, ZeroByteDownload) {
    server->put_file("/home/tuser/empty", "");
    EXPECT_EQ(run(download("empty")), TransferState::done);
    EXPECT_TRUE(fs::exists(root / "local" / "empty"));
    EXPECT_EQ(fs::file_size(root / "local" / "empty"), 0u);
    EXPECT_EQ(sink.last_done.load(), 0);
    // A size of 0 is enough to create the file; no data connection is needed.
    EXPECT_EQ(faults->open_reads.load(), 0);
}

// --- conflicts -----------------------------------------------------------------------------

TEST_F(ExecuteItem, SmartSkipsSameSizeResumesSmallerOverwritesLarger) {
    const std::string bytes = pattern_bytes(500000, 2);
    server->put_file("/home/tuser/c.bin", bytes);
    const fs::path local = root / "local" / "c.bin";

    // Equal sizes count as already transferred, so the remote file is not even opened.
    write_local(local, bytes);
    EXPECT_EQ(run(download("c.bin")), TransferState::skipped);
    EXPECT_EQ(faults->open_reads.load(), 0);

    // 123456 bytes are fewer than 500000, so the local file is taken as the start of the remote
    // one and only the rest is fetched.
    write_local(local, bytes.substr(0, 123456));
    EXPECT_EQ(run(download("c.bin")), TransferState::done);
    EXPECT_EQ(read_local(local), bytes);
    EXPECT_EQ(log_messages("Reprise du téléchargement à 123456 octets").size(), 1u);

    // 500008 bytes cannot be the start of a 500000-byte file. It is replaced, and the 8 extra
    // bytes must not survive at the end.
    write_local(local, bytes + "trailing");
    EXPECT_EQ(run(download("c.bin")), TransferState::done);
    EXPECT_EQ(read_local(local), bytes);
}

TEST_F(ExecuteItem, RenameNumbersTheLocalName) {
    server->put_file("/home/tuser/notes.txt", "new");
    write_local(root / "local" / "notes.txt", "old");
    EXPECT_EQ(run(download("notes.txt", ConflictAction::rename)), TransferState::done);
    EXPECT_EQ(read_local(root / "local" / "notes.txt"), "old");
    EXPECT_EQ(read_local(root / "local" / "notes (1).txt"), "new");
    // The sink is told the name finally chosen, which differs from the one in the request.
    EXPECT_EQ(sink.local(), root / "local" / "notes (1).txt");
}

TEST_F(ExecuteItem, AskWithoutAQuestionFunctionBehavesAsSmart) {
    // "ask" needs someone to answer. With no question function the transfer must not wait, and
    // equal sizes lead to a skip as under the smart rule.
    settings([](Settings& s) { s.overwrite_action = "ask"; });
    server->put_file("/home/tuser/a.bin", "same");
    write_local(root / "local" / "a.bin", "same");
    EXPECT_EQ(run(download("a.bin")), TransferState::skipped);
}

// Three transfers meet a conflict together. The first asks, the others wait for their turn, then
// find the remembered answer and use it without asking.
TEST_F(ExecuteItem, OneQuestionAtATimeAndARememberedAnswerIsNotAskedAgain) {
    settings([](Settings& s) { s.overwrite_action = "ask"; });
    std::atomic<int> open_questions{0};
    std::atomic<int> peak{0};
    std::atomic<int> asked{0};
    make_engine([&](std::shared_ptr<OverwriteQuestion> question) {
        ++asked;
        // The question counts itself before the comparison, so peak is 1 when questions never
        // overlap and 2 or more when they do.
        peak = std::max(peak.load(), ++open_questions);
        EXPECT_EQ(question->request.direction, Direction::download);
        EXPECT_EQ(question->request.src_size, 3);
        EXPECT_EQ(question->request.dst_size, 3);
        // Keeps the question open long enough for the other two transfers to reach their own
        // conflict.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --open_questions;
        // `always` has the answer remembered, and `queue_only` limits it to the rules that
        // clear_queue_overwrite_rules drops.
        question->answer(OverwriteDecision{.action = ConflictAction::overwrite, .always = true, .queue_only = true});
    });
    for (const char* name : {"q1", "q2", "q3"}) {
        server->put_file(std::string("/home/tuser/") + name, "new");
        write_local(root / "local" / name, "old");
    }
    {
        // The threads are joined at the end of this block, so all three transfers are over before
        // the counters are read.
        std::vector<std::jthread> threads;
        for (const char* name : {"q1", "q2", "q3"}) {
            threads.emplace_back([this, name] {
                CancellationEvent none;
                RecordingSink own;
                EXPECT_EQ(execute_item(*engine, download(name), none, engine->log, own).state, TransferState::done);
            });
        }
    }
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(peak.load(), 1);
    for (const char* name : {"q1", "q2", "q3"}) EXPECT_EQ(read_local(root / "local" / name), "new");
    // Once the queue has run empty the question comes back.
    engine->clear_queue_overwrite_rules();
    // The earlier run replaced the file, so the old content is put back to set up the conflict
    // again.
    write_local(root / "local" / "q1", "old");
    EXPECT_EQ(run(download("q1")), TransferState::done);
    EXPECT_EQ(asked.load(), 2);
}

TEST_F(ExecuteItem, CancelledQuestionSkipsAndCustomNamesAreChecked) {
    settings([](Settings& s) { s.overwrite_action = "ask"; });
    std::optional<OverwriteDecision> answer;
    // The lambda reads `answer` when it is asked, so the assignments below change the reply
    // without a new engine. It starts out empty, which stands for a cancelled question.
    make_engine([&](std::shared_ptr<OverwriteQuestion> question) { question->answer(answer); });
    server->put_file("/home/tuser/d.bin", "new");
    write_local(root / "local" / "d.bin", "old");
    EXPECT_EQ(run(download("d.bin")), TransferState::skipped);

    // ".." would lead to the parent folder and leaves no usable name, so a fixed one takes its
    // place.
    answer = OverwriteDecision{.action = ConflictAction::rename, .custom_name = ".."};
    EXPECT_EQ(run(download("d.bin")), TransferState::done);
    EXPECT_EQ(read_local(root / "local" / "renamed_file"), "new");

    // Only the last part of the name is kept: the file lands in the chosen folder and no "sub/dir"
    // is used.
    answer = OverwriteDecision{.action = ConflictAction::rename, .custom_name = "sub/dir/chosen.bin"};
    EXPECT_EQ(run(download("d.bin")), TransferState::done);
    EXPECT_EQ(read_local(root / "local" / "chosen.bin"), "new");
}

// Questions the user interface keeps open: nothing answers them until the test does.
class OpenQuestions {
public:
    // The returned function stores the question and comes back at once, on the transfer's thread.
    // It keeps a pointer to this object, which must therefore outlive the transfers that may ask.
    AskOverwriteFn ask() {
        return [this](std::shared_ptr<OverwriteQuestion> question) {
            std::lock_guard guard(_mutex);
            _questions.push_back(std::move(question));
            _asked.notify_all();
        };
    }
    // Waits until `count` questions have been asked and returns the last of these, so wait_for(1)
    // gives the first. After 20 s it returns null, which callers have to check.
    std::shared_ptr<OverwriteQuestion> wait_for(std::size_t count) {
        std::unique_lock guard(_mutex);
        // The predicate also covers a question that arrived before the wait began, when its
        // notification has already gone by.
        if (!_asked.wait_for(guard, std::chrono::seconds(20), [&] { return _questions.size() >= count; })) return nullptr;
        return _questions[count - 1];
    }

private:
    // Guards _questions, which transfer threads fill while a test thread reads it.
    std::mutex _mutex;
    std::condition_variable _asked;
    std::vector<std::shared_ptr<OverwriteQuestion>> _questions;
};

// Who ends the wait for an answer: the item itself or the whole engine. Both must look the same to
// the transfer.
struct StopCase {
    const char* name;
    bool engine_shutdown;  // else the item's own cancellation
};

class QuestionStopped : public ExecuteItem, public ::testing::WithParamInterface<StopCase> {};

TEST_P(QuestionStopped, AnOpenQuestionEndsAsCancelledAndALateAnswerChangesNothing) {
    settings([](Settings& s) { s.overwrite_action = "ask"; });
    OpenQuestions open;
    make_engine(open.ask());
    server->put_file("/home/tuser/o.bin", "new");
    write_local(root / "local" / "o.bin", "old");
    CancellationEvent cancel;
    std::shared_ptr<OverwriteQuestion> question;
    std::jthread canceller([&] {
        // Stops only when the question is open; an earlier stop would end the transfer before it
        // had asked anything. The test reads `question` after joining this thread.
        question = open.wait_for(1);
        if (GetParam().engine_shutdown) {
            engine->shutdown();
        } else {
            cancel.set();
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run(download("o.bin"), &cancel), TransferCancelled);
    // Nobody answers, so only the stop can end the wait, and it has to do so promptly.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    canceller.join();
    ASSERT_TRUE(question);
    // Whoever still shows the question can see from this that an answer is no longer wanted.
    EXPECT_TRUE(question->withdrawn());
    // The transfer has already gone, so this answer must have no effect, not even on the local
    // file.
    question->answer(OverwriteDecision{.action = ConflictAction::overwrite});
    EXPECT_EQ(read_local(root / "local" / "o.bin"), "old");
}

// The last argument builds the test names from the cases. googletest requires them to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ByWhom, QuestionStopped,
                         ::testing::Values(StopCase{"ItemCancelled", false}, StopCase{"EngineShutDown", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExecuteItem, ATransferWaitingForAnotherQuestionStopsWhenCancelled) {
    settings([](Settings& s) { s.overwrite_action = "ask"; });
    OpenQuestions open;
    make_engine(open.ask());
    for (const char* name : {"first", "second"}) {
        server->put_file(std::string("/home/tuser/") + name, "new");
        write_local(root / "local" / name, "old");
    }
    std::jthread first([this] {
        CancellationEvent none;
        RecordingSink own;
        EXPECT_EQ(execute_item(*engine, download("first"), none, engine->log, own).state, TransferState::done);
    });
    // With the first question known to be open, the second transfer is sure to find the turn
    // taken.
    const auto question = open.wait_for(1);
    ASSERT_TRUE(question);
    CancellationEvent cancel;
    std::jthread canceller([&cancel] {
        // Gives the second transfer time to reach its conflict and start waiting before it is
        // cancelled.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.set();
    });
    // The second transfer waits for its turn behind the open question, and stops at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run(download("second"), &cancel), TransferCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The first transfer is still waiting and must be answered before the join, which would
    // otherwise not return. It also shows that the cancelled one did not disturb it.
    question->answer(OverwriteDecision{.action = ConflictAction::overwrite});
    first.join();
    EXPECT_EQ(read_local(root / "local" / "first"), "new");
    EXPECT_EQ(read_local(root / "local" / "second"), "old");
}

TEST_F(ExecuteItem, AnEngineShutDownCancelsLaterTransfersBeforeAnyConnection) {
    server->put_file("/home/tuser/late.bin", "bytes");
    // The shutdown lasts: a transfer started afterwards is cancelled too, and not just those
    // running at the time.
    engine->shutdown();
    EXPECT_THROW(run(download("late.bin")), TransferCancelled);
    EXPECT_EQ(faults->connects.load(), 0);
}

// --- uploads -------------------------------------------------------------------------------

TEST_F(ExecuteItem, SingleStreamUploadCreatesFoldersAndSetsTheTime) {
    const std::string bytes = pattern_bytes(100000, 8);
    write_local(root / "local" / "up.bin", bytes);
    set_local_mtime(root / "local" / "up.bin", 1500000000.0);
    // Neither "new" nor "deeper" exists on the server, so both levels have to be created before
    // the file is opened.
    EXPECT_EQ(run(upload("up.bin", "/home/tuser/new/deeper")), TransferState::done);
    EXPECT_EQ(server->file("/home/tuser/new/deeper/up.bin"), bytes);
    EXPECT_NEAR(*server->mtime_of("/home/tuser/new/deeper/up.bin"), 1500000000.0, 1e-3);
    EXPECT_EQ(state_files(), 0u);
}

TEST_F(ExecuteItem, SegmentedUploadSendsTheHeadFirstThenRangesInParallel) {
    settings([](Settings& s) { s.zuvex_max_segments = 4; });
    faults->read_delay_us = 2000;
    const std::string bytes = pattern_bytes(20 * MiB + 5, 12);
    write_local(root / "local" / "seg.bin", bytes);
    EXPECT_EQ(run(upload("seg.bin")), TransferState::done);
    EXPECT_EQ(server->file("/home/tuser/seg.bin"), bytes);
    EXPECT_EQ(sink.mode_text(), "Zuvex x4");
    EXPECT_GE(sink.peak_active.load(), 2);
    const auto spans = sink.last_spans();
    // Spans may be missing from a report, so they are checked before they are used.
    ASSERT_TRUE(spans);
    EXPECT_EQ(spans->front().start, 0);
    // 262144 bytes are 256 KiB, which leaves 20971525 - 262144 = 20709381 bytes for the ranges
    // sent in parallel.
    EXPECT_EQ(spans->front().end, 262144);  // the head, moved before the job
}

TEST_F(ExecuteItem, InterruptedUploadIsResentFromBeforeTheCut) {
    settings([](Settings& s) { s.zuvex_max_segments = 1; });
    const std::string bytes = pattern_bytes(3 * MiB, 13);
    write_local(root / "local" / "u.bin", bytes);
    // The cut falls 17 bytes into a block. The server's copy must come out whole, with no gap or
    // repeated piece at the seam.
    server->fail_next_upload_after(MiB + 17);
    EXPECT_EQ(run(upload("u.bin")), TransferState::done);
    EXPECT_EQ(server->file("/home/tuser/u.bin"), bytes);
}

TEST_F(ExecuteItem, EmptyUploadCreatesAnEmptyFileAndReportsZeroOfZero) {
    write_local(root / "local" / "zero", "");
    EXPECT_EQ(run(upload("zero")), TransferState::done);
    // There is nothing to send, yet the remote file has to be created or the name would be missing
    // on the server.
    EXPECT_EQ(server->file("/home/tuser/zero"), "");
    EXPECT_EQ(sink.last_done.load(), 0);
    // A known size of 0, so the display can show the item as complete.
    EXPECT_EQ(sink.last_size(), 0);
}

TEST_F(ExecuteItem, UploadRenameNumbersTheRemoteName) {
    server->put_file("/home/tuser/archive.tar.gz", "old");
    write_local(root / "local" / "archive.tar.gz", "new!");
    TransferRequest request = upload("archive.tar.gz");
    request.conflict = ConflictAction::rename;
    EXPECT_EQ(run(request), TransferState::done);
    // Only the last extension is set apart, so the number goes before ".gz" and after ".tar".
    EXPECT_EQ(server->file("/home/tuser/archive.tar (1).gz"), "new!");
    EXPECT_EQ(server->file("/home/tuser/archive.tar.gz"), "old");
}

TEST_F(ExecuteItem, UploadWithAMatchingStateResumesWithoutAsking) {
    settings([](Settings& s) {
        s.overwrite_action = "ask";
        s.zuvex_max_segments = 1;
    });
    std::atomic<int> asked{0};
    make_engine([&](std::shared_ptr<OverwriteQuestion> question) {
        ++asked;
        // Answering with nothing would skip the item, so a question asked by mistake would also
        // change the final state.
        question->answer(std::nullopt);
    });
    const std::string bytes = pattern_bytes(2 * MiB, 14);
    write_local(root / "local" / "r.bin", bytes);
    // The server holds the first half, just as the state written below claims.
    server->put_file("/home/tuser/r.bin", bytes.substr(0, MiB));
    const TransferRequest request = upload("r.bin");
    const fs::path local = fs::absolute(root / "local" / "r.bin");
    // The key joins direction, server, remote path, absolute local path and size. It must match
    // the engine's own exactly, or the state is not found and the conflict is treated as a new
    // one.
    const std::string key = state_key("upload", site().key(), "/home/tuser/r.bin", local.string(), 2 * MiB);
    fs::create_directories(states());
    // The one range runs from 0 to 2 MiB and stands at 1 MiB, so the second half is what remains.
    ASSERT_TRUE(write_state_file(states() / (key + ".json"),
                                 format_state({.size = 2 * MiB, .segments = {{0, MiB, 2 * MiB}}}, "", "", 0)));
    std::atomic<std::int64_t> sent{0};
    faults->set_hook([&](const std::string& op, const std::string&) {
        if (op == "write") ++sent;
    });
    EXPECT_EQ(run(request), TransferState::done);
    EXPECT_EQ(asked.load(), 0);
    EXPECT_EQ(server->file("/home/tuser/r.bin"), bytes);
    EXPECT_EQ(log_messages("[Zuvex] Reprise de l'upload segmenté : 1048576 / 2097152 octets").size(), 1u);
    EXPECT_EQ(sent.load(), 16);  // 1 MiB in 64 KiB blocks
}

TEST_F(ExecuteItem, UploadRefusedByPermissionFailsOnceWithoutRetry) {
    write_local(root / "local" / "p.bin", "data");
    std::atomic<int> opens{0};
    faults->set_hook([&](const std::string& op, const std::string&) {
        if (op == "open_write") {
            ++opens;
            throw FtpPermissionDeniedError("553 Could not create file.");
        }
    });
    // The FTP error is expected under its general type, the one callers can use whatever the
    // protocol.
    EXPECT_THROW(run(upload("p.bin")), PermissionDeniedError);
    EXPECT_EQ(opens.load(), 1);
}

// Each protocol's words for a path the server does not have: asking again for minutes, with
// back-off, would find it just as missing.
TEST_F(ExecuteItem, AMissingRemotePathEndsTheItemAtOnceWithAFrenchMessage) {
    // With three retries and two minutes of network wait allowed, treating a missing path as a
    // passing fault would break the time limit at the end of each case.
    settings([](Settings& s) {
        s.retries = 3;
        s.network_wait_seconds = 120;
    });
    // SFTP and SCP report a standard error code while FTP has an error type of its own. All three
    // must end as RemoteNotFoundError with the same French sentence.
    const std::vector<PermanentCase> words = {
        {"sftp", [] { throw NetError(std::make_error_code(std::errc::no_such_file_or_directory), "No such file"); }},
        {"proftpd", [] { throw FtpNotFoundError("550 /x: No such file or directory"); }},
        {"scp", [] { throw NetError(std::make_error_code(std::errc::no_such_file_or_directory), "Dossier introuvable : /x"); }},
    };
    for (const auto& c : words) {
        SCOPED_TRACE(c.name);
        write_local(root / "local" / "u.bin", pattern_bytes(3 * MiB));
        std::atomic<int> opens{0};
        faults->set_hook([&](const std::string& op, const std::string&) {
            if (op == "open_write" || op == "open_read") {
                ++opens;
                c.raise();
            }
        });
        TransferRequest up = upload("u.bin", "/home/tuser/absent");
        // Otherwise the engine would be free to create the folder, and its absence would not be an
        // error.
        up.make_dirs = false;
        const auto start = std::chrono::steady_clock::now();
        try {
            run(up);
            ADD_FAILURE() << "the upload succeeded";
        } catch (const RemoteNotFoundError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(
                "Envoi impossible : le dossier distant /home/tuser/absent n'existe pas ("))
                << error.what();
        }
        // Once per connection at most (the head, or the sparse-upload probe).
        const int connections = engine->max_connections_for(site());
        // exchange returns the count and sets it to 0 in one step, so the download below is
        // counted on its own.
        EXPECT_LE(opens.exchange(0), 1 + 1) << "asked again";
        // The file exists and its size can be read; it is the opening that fails, as if it had
        // vanished in between.
        server->put_file("/home/tuser/d.bin", pattern_bytes(3 * MiB));
        try {
            run(download("d.bin"));
            ADD_FAILURE() << "the download succeeded";
        } catch (const RemoteNotFoundError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(
                "Téléchargement impossible : le fichier distant /home/tuser/d.bin n'existe pas ("))
                << error.what();
        }
        EXPECT_LE(opens.load(), connections) << "asked again";
        // Not one back-off wait (the first item retry alone waits 0.14 s or more).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    }
}

TEST_F(ExecuteItem, TransientFailuresRetryWholeAttemptsUpToTheSetting) {
    settings([](Settings& s) { s.retries = 2; });
    server->put_file("/home/tuser/t.bin", "x");
    std::atomic<int> sizes{0};
    faults->set_hook([&](const std::string& op, const std::string&) {
        if (op == "size") {
            ++sizes;
            throw ZuvexError("hoquet");
        }
    });
    EXPECT_THROW(run(download("t.bin")), ZuvexError);
    // The first attempt and two retries, each asking for the size once.
    EXPECT_EQ(sizes.load(), 3);
}

// --- faults ---------------------------------------------------------------------------------

struct SameTargetCase {
    const char* name;
    Direction direction;
    const char* held_at;  // the operation the first transfer is held at
    const char* message;
};

// The first transfer is held at a gate in the middle of its work. The second must be turned away
// there and then, without waiting and without touching the target.
TEST_F(ExecuteItem, ASecondTransferOfOneTargetIsRefusedWhileTheFirstWrites) {
    const std::vector<SameTargetCase> cases = {
        {"download", Direction::download, "open_read", "Un autre transfert écrit déjà dans le fichier local "},
        {"upload", Direction::upload, "open_write", "Un autre transfert écrit déjà dans le fichier distant "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("same-") + c.name + ".bin";
        const std::string bytes = pattern_bytes(300000, 31);
        if (c.direction == Direction::download) {
            server->put_file("/home/tuser/" + name, bytes);
        } else {
            write_local(root / "local" / name, bytes);
        }
        const TransferRequest request = c.direction == Direction::download ? download(name) : upload(name);

        Gate gate;
        std::atomic<bool> held{false};
        faults->set_hook([&](const std::string& op, const std::string&) {
            // exchange returns the old value, so only the first caller stops at the gate. The
            // later run of this test would otherwise be able to stop there too.
            if (op == c.held_at && !held.exchange(true)) gate.arrive();  // only the first transfer
        });
        std::optional<TransferState> first;
        std::jthread writer([&] {
            CancellationEvent none;
            RecordingSink own;
            // An exception that leaves a thread's function ends the whole program, so it is turned
            // into an ordinary test failure here.
            try {
                first = execute_item(*engine, request, none, engine->log, own).state;
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        });
        ASSERT_TRUE(gate.wait_for_waiting(1));
        // Taken once the first transfer is connected and held, so any increase must come from the
        // second one.
        const int connects = faults->connects.load();
        try {
            run(request);
            ADD_FAILURE() << "the second transfer ran while the first one wrote";
        } catch (const TargetBusyError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
        EXPECT_EQ(faults->connects.load(), connects);  // refused before connecting
        // The writer stands at the gate, so this has to come before the join.
        gate.open();
        writer.join();
        // The hook refers to the gate and the flag of this pass, which are gone when the pass
        // ends.
        faults->set_hook({});
        EXPECT_EQ(first, TransferState::done);
        EXPECT_EQ(c.direction == Direction::download ? read_local(root / "local" / name) : *server->file(request.remote_path),
                  bytes);
        // Once the first has ended the target is free again.
        EXPECT_EQ(run(request), TransferState::skipped);
    }
}

TEST_F(ExecuteItem, ARenameNeverPicksTheTargetOfAnotherRunningTransfer) {
    server->put_file("/home/tuser/n.txt", "new");
    server->put_file("/home/tuser/m.txt", "other");
    write_local(root / "local" / "n.txt", "old");
    Gate gate;
    faults->set_hook([&](const std::string& op, const std::string& path) {
        // The path is checked as well as the operation, so that the download of n.txt runs freely
        // while m.txt is held.
        if (op == "open_read" && path == "/home/tuser/m.txt") gate.arrive();
    });
    // Another transfer is writing "n (1).txt", the name a rename of n.txt would take first.
    TransferRequest other = download("m.txt");
    // The bytes go to a partial file first, so "n (1).txt" does not exist yet. A look at the
    // folder alone would call the name free, and the two transfers would collide at the end.
    other.local_path = root / "local" / "n (1).txt";
    std::jthread writer([&] {
        CancellationEvent none;
        RecordingSink own;
        try {
            EXPECT_EQ(execute_item(*engine, other, none, engine->log, own).state, TransferState::done);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    });
    ASSERT_TRUE(gate.wait_for_waiting(1));
    EXPECT_EQ(run(download("n.txt", ConflictAction::rename)), TransferState::done);
    // "(1)" is taken by the running transfer, so the number moves on to 2.
    EXPECT_EQ(sink.local(), root / "local" / "n (2).txt");
    gate.open();
    writer.join();
    EXPECT_EQ(read_local(root / "local" / "n (1).txt"), "other");
    EXPECT_EQ(read_local(root / "local" / "n (2).txt"), "new");
}

TEST_F(ExecuteItem, AnUploadThatFailsVerificationDiscardsItsResumeState) {
    settings([](Settings& s) {
        s.zuvex_max_segments = 1;
        s.retries = 1;
    });
    const std::string bytes = pattern_bytes(2 * MiB, 32);
    write_local(root / "local" / "v.bin", bytes);
    std::atomic<int> writes{0};
    // Limits the cut to one time. The second attempt can ask for the size while `writes` is still
    // 32, and must then see the server as it is.
    std::atomic<bool> cut{false};
    faults->set_hook([&](const std::string& op, const std::string& path) {
        if (op == "write") ++writes;
        // The verification of the first attempt finds the server kept only half of the file.
        if (op == "size" && writes.load() == 32 && !cut.exchange(true)) {
            // 2 MiB are 32 blocks of 64 KiB, so a size question after the 32nd write is the
            // verification. The server now holds 1 MiB of the 2.
            server->put_file(path, bytes.substr(0, MiB));
        }
    });
    EXPECT_EQ(run(upload("v.bin")), TransferState::done);
    EXPECT_TRUE(cut.load());
    // The second attempt trusts the size on the server, 1048576, and not a state saying that
    // everything was sent.
    EXPECT_EQ(log_messages("Reprise de l'upload à 1048576 octets").size(), 1u);
    EXPECT_EQ(server->file("/home/tuser/v.bin"), bytes);
    EXPECT_EQ(writes.load(), 48);  // 2 MiB, then the missing half again, in 64 KiB blocks
    EXPECT_EQ(state_files(), 0u);
}

TEST_F(ExecuteItem, AFailedVerificationLeavesNoStateClaimingTheWholeFile) {
    settings([](Settings& s) {
        s.zuvex_max_segments = 1;
        s.retries = 0;
    });
    const std::string bytes = pattern_bytes(MiB, 33);
    write_local(root / "local" / "w.bin", bytes);
    std::atomic<int> writes{0};
    faults->set_hook([&](const std::string& op, const std::string& path) {
        if (op == "write") ++writes;
        // 1 MiB is sent in 16 blocks, so this strikes at the verification and leaves 1000 bytes on
        // the server.
        if (op == "size" && writes.load() == 16) server->put_file(path, bytes.substr(0, 1000));
    });
    try {
        run(upload("w.bin"));
        ADD_FAILURE() << "a short remote file passed the verification";
    } catch (const TransferIoError& error) {
        // The message gives the size found first and then the size expected.
        EXPECT_STREQ(error.what(), "Vérification échouée : taille distante 1000 != 1048576");
    }
    // A state left here would claim that all 1048576 bytes had arrived, and a later upload could
    // resume with nothing left to send.
    EXPECT_EQ(state_files(), 0u);
}

constexpr uid_t NOBODY = 65534;

// Runs `step` on a thread whose file accesses count as those of the user "nobody": root's
// permission to write anywhere is gone there, and in every thread it starts. The configuration
// folder becomes nobody's for the while, as the store must still read and write it.
template <class Step>
void as_nobody(const fs::path& config, Step step) {
    const auto chown_tree = [&](uid_t uid) {
        // A group of -1 leaves the group unchanged.
        ASSERT_EQ(::chown(config.c_str(), uid, static_cast<gid_t>(-1)), 0);
        for (const auto& entry : fs::recursive_directory_iterator(config)) {
            // lchown changes a link itself and not the file it points to, so nothing outside the
            // folder changes owner.
            ASSERT_EQ(::lchown(entry.path().c_str(), uid, static_cast<gid_t>(-1)), 0);
        }
    };
    // Giving files away and switching the file-system user both take root's privileges, so these
    // checks fail for an ordinary user.
    chown_tree(NOBODY);
    // The file-system user belongs to a thread, so the switch ends with this one and the test's
    // own thread keeps its rights.
    std::jthread([&] {
        ::setfsuid(NOBODY);
        // setfsuid reports no error and returns the user that was set before. The second call
        // therefore answers NOBODY only if the first one worked.
        ASSERT_EQ(::setfsuid(NOBODY), static_cast<int>(NOBODY));
        step();
    }).join();
    // Hands the folder back to root once the step is over and its thread has been joined.
    chown_tree(0);
}

struct LocalFailureCase {
    const char* name;
    // Creates the files of the case and returns the request. It runs in its own pass, before any
    // change of user.
    std::function<TransferRequest()> prepare;
    bool as_nobody;
    const char* message;  // French, followed by the path
    fs::path path;        // named in the message
};

TEST_F(ExecuteItem, LocalFailuresEndTheItemAtOnceInFrenchNamingThePath) {
    settings([](Settings& s) { s.retries = 3; });
    server->put_file("/home/tuser/f.bin", pattern_bytes(1000));
    const fs::path local = root / "local";
    const std::vector<LocalFailureCase> cases = {
        {"missing source", [&] { return upload("absent.bin"); }, false, "Fichier ou dossier local introuvable : ",
         local / "absent.bin"},
        {"folder under a file",
         [&] {
             // "plain" is a file, so no folder can be made under it. The message has to name this
             // element and not the full target path.
             write_local(local / "plain", "x");
             TransferRequest request = download("f.bin");
             request.local_path = local / "plain" / "sub" / "f.bin";
             return request;
         },
         false, "Un élément du chemin local n'est pas un dossier : ", local / "plain"},
        {"folder without write permission",
         [&] {
             // Created with the test's own rights, so the user "nobody" can enter the folder but
             // not create "sub" in it.
             fs::create_directories(local / "locked");
             TransferRequest request = download("f.bin");
             request.local_path = local / "locked" / "sub" / "f.bin";
             return request;
         },
         true, "Accès refusé sur le fichier local ", local / "locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TransferRequest request = c.prepare();
        const int connects = faults->connects.load();
        std::string message;
        bool permanent = false;
        // The outcome is kept in variables outside, as the attempt may run on another thread. If
        // the transfer succeeded, `permanent` would stay false and fail the check below.
        auto attempt = [&] {
            try {
                run(request);
            } catch (const std::exception& error) {
                message = error.what();
                permanent = is_permanent(error);
            }
        };
        if (c.as_nobody) {
            // Only the configuration folder changes hands; the target folder stays with its owner,
            // which is what makes the write fail.
            as_nobody(root / "config", attempt);
        } else {
            attempt();
        }
        EXPECT_TRUE(permanent) << message;
        EXPECT_TRUE(message.starts_with(c.message)) << message;
        EXPECT_NE(message.find(c.path.string()), std::string::npos) << message;
        // A download may connect once before it meets the local error. A second connection would
        // mean that the item was tried again.
        EXPECT_LE(faults->connects.load() - connects, 1) << "retried";
    }
}

}  // namespace
}  // namespace zuvex::testing_support
