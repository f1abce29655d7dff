#include <fmt/format.h>

#include "engine/execute_item.h"
#include "engine/file_io.h"
#include "engine/resume_state.h"
#include "engine_harness.h"

namespace zuvex::testing_support {
namespace {

constexpr std::int64_t MiB = 1048576;

class ExecuteItem : public EngineHarness {
protected:
    std::shared_ptr<QueueItem> download(const std::string& name, std::string overwrite = {}) {
        return std::make_shared<QueueItem>(site(), "download", (root / "local" / name).string(), "/home/tuser/" + name,
                                           0, std::nullopt, false, std::move(overwrite), (root / "local").string());
    }
    std::shared_ptr<QueueItem> upload(const std::string& name, const std::string& remote_folder = "/home/tuser") {
        return std::make_shared<QueueItem>(site(), "upload", (root / "local" / name).string(),
                                           remote_folder + "/" + name, 0, std::nullopt, true);
    }
    ItemStatus run(QueueItem& item, CancellationEvent* cancel = nullptr) {
        CancellationEvent none;
        return execute_item(*engine, item, cancel ? *cancel : none, engine->log, progress());
    }
    ProgressFn progress() {
        return [this](std::int64_t done, std::optional<std::int64_t> size, double, int active,
                      std::shared_ptr<const JobSnapshot> spans) {
            last_done = done;
            peak_active = std::max(peak_active.load(), active);
            std::lock_guard guard(progress_mutex);  // several transfers may run at once
            last_size = size;
            last_spans = std::move(spans);
        };
    }
    fs::path states() { return root / "config" / "states"; }
    std::size_t state_files() {
        if (!fs::exists(states())) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(states()), fs::directory_iterator()));
    }

    std::mutex progress_mutex;
    std::atomic<std::int64_t> last_done{-1};
    std::optional<std::int64_t> last_size;
    std::atomic<int> peak_active{0};
    std::shared_ptr<const JobSnapshot> last_spans;
};

TEST_F(ExecuteItem, SingleStreamDownloadMovesThePartialIntoPlaceWithItsTime) {
    const std::string bytes = pattern_bytes(300000);
    server->put_file("/home/tuser/small.bin", bytes, 1600000000.5);
    auto item = download("small.bin");
    EXPECT_EQ(run(*item), ItemStatus::done);
    const fs::path local = root / "local" / "small.bin";
    EXPECT_EQ(read_local(local), bytes);
    EXPECT_FALSE(fs::exists(local.string() + ".zuvexpart"));
    EXPECT_NEAR(*local_mtime(local), 1600000000.5, 1e-3);
    EXPECT_EQ(item->mode(), "Mono-flux");
    EXPECT_EQ(last_done.load(), 300000);
    EXPECT_EQ(state_files(), 0u);
}

TEST_F(ExecuteItem, SegmentedDownloadUsesSeveralConnectionsAndRebuildsTheFile) {
    settings([](Settings& s) { s.zuvex_max_segments = 6; });
    faults->read_delay_us = 200;  // long enough for the workers to overlap
    const std::string bytes = pattern_bytes(24 * MiB + 777, 7);
    server->put_file("/home/tuser/big.bin", bytes);
    auto item = download("big.bin");
    EXPECT_EQ(run(*item), ItemStatus::done);
    EXPECT_EQ(read_local(root / "local" / "big.bin"), bytes);
    EXPECT_EQ(item->mode(), "Zuvex x6");
    EXPECT_GE(peak_active.load(), 2);
    EXPECT_LE(faults->peak_sessions.load(), 6);
    EXPECT_EQ(engine->stats.active_connections(), 0);
    EXPECT_GE(engine->stats.down_bytes(), static_cast<std::int64_t>(bytes.size()));
}

TEST_F(ExecuteItem, CapBelowTheSegmentCountIsLearnedAndTheJobFinishesOnFewer) {
    settings([](Settings& s) {
        s.zuvex_max_segments = 8;
        s.zuvex_initial_segments = 4;
    });
    faults->max_sessions = 2;
    faults->read_delay_us = 200;
    const std::string bytes = pattern_bytes(16 * MiB, 3);
    server->put_file("/home/tuser/capped.bin", bytes);
    auto item = download("capped.bin");
    EXPECT_EQ(run(*item), ItemStatus::done);
    EXPECT_EQ(read_local(root / "local" / "capped.bin"), bytes);
    EXPECT_LE(engine->max_connections_for(site()), 3);
    EXPECT_FALSE(log_messages("[Zuvex] Limite de connexions apprise pour 127.0.0.1 : ").empty());
    EXPECT_LE(faults->peak_sessions.load(), 2);
}

TEST_F(ExecuteItem, CutDataConnectionsAreRetriedWithoutLosingBytes) {
    settings([](Settings& s) { s.zuvex_max_segments = 4; });
    const std::string bytes = pattern_bytes(12 * MiB, 5);
    server->put_file("/home/tuser/cut.bin", bytes);
    server->fail_next_download_after(1 * MiB + 3);
    auto item = download("cut.bin");
    EXPECT_EQ(run(*item), ItemStatus::done);
    EXPECT_EQ(read_local(root / "local" / "cut.bin"), bytes);
    EXPECT_FALSE(log_messages("Connexion #").empty());
}

TEST_F(ExecuteItem, AnOutageOfRefusedConnectionsIsRiddenOut) {
    settings([](Settings& s) {
        s.retries = 1;
        s.network_wait_seconds = 600;
    });
    const std::string bytes = pattern_bytes(5 * MiB, 9);
    server->put_file("/home/tuser/outage.bin", bytes);
    faults->read_delay_us = 500;
    std::atomic<int> reads{0};
    // After a few blocks the server goes away for a while (more failures than `retries`).
    faults->set_hook([&](const std::string& op, const std::string&) {
        if (op == "read" && ++reads == 5) server->set_refuse_connections(true);
        if (op == "read" && reads >= 5 && reads < 12) throw std::system_error(std::make_error_code(std::errc::connection_reset), "coupure");
    });
    std::jthread restore([&] {
        while (server->refused_connections() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        server->set_refuse_connections(false);
    });
    auto item = download("outage.bin");
    EXPECT_EQ(run(*item), ItemStatus::done);
    EXPECT_EQ(read_local(root / "local" / "outage.bin"), bytes);
    EXPECT_GE(server->refused_connections(), 4);
}

struct PermanentCase {
    const char* name;
    std::function<void()> raise;
};

TEST_F(ExecuteItem, PermanentErrorsEndTheItemAtOnce) {
    const std::vector<PermanentCase> cases = {
        {"permission", [] { throw FtpPermissionDeniedError("550 Permission denied"); }},
        {"quota", [] { throw StorageQuotaError("552 Disk full"); }},
        {"certificate", [] { throw CertificateMismatch("clé changée"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->put_file(std::string("/home/tuser/") + c.name, pattern_bytes(1000));
        std::atomic<int> opens{0};
        faults->set_hook([&](const std::string& op, const std::string&) {
            if (op == "open_read") {
                ++opens;
                c.raise();
            }
        });
        auto item = download(c.name);
        EXPECT_ANY_THROW(run(*item));
        EXPECT_EQ(opens.load(), 1) << "a permanent failure was retried";
    }
}

TEST_F(ExecuteItem, FullLocalDiskIsPermanent) {
    server->put_file("/home/tuser/f.bin", pattern_bytes(200000));
    std::atomic<int> opens{0};
    faults->set_hook([&](const std::string& op, const std::string&) {
        if (op == "open_read") ++opens;
    });
    // /dev/full answers every write with ENOSPC.
    auto item = std::make_shared<QueueItem>(site(), "download", "/dev/full", "/home/tuser/f.bin");
    ASSERT_NO_THROW(item->set_local_path("/dev/full"));
    CancellationEvent none;
    TransferJob job(*engine, *item, none, {});
    job.part_path = "/dev/full";
    job.size = 200000;
    job.set_segments({Segment{0, 0, 200000, false}});
    job.run(engine->new_session(site()), false, {});
    ASSERT_TRUE(job.fatal_error());
    EXPECT_THROW(std::rethrow_exception(job.fatal_error()), StorageQuotaError);
    EXPECT_EQ(opens.load(), 1);
}

TEST_F(ExecuteItem, TraversalInTheRemoteNameIsRefusedBeforeAnyConnection) {
    auto item = std::make_shared<QueueItem>(site(), "download", (root / "local" / "x").string(), "/home/tuser/a\\..\\b");
    EXPECT_THROW(run(*item), SecurityError);
    auto escape = std::make_shared<QueueItem>(site(), "download", (root / "elsewhere" / "x").string(), "/home/tuser/x", 0,
                                              std::nullopt, false, "", (root / "local").string());
    EXPECT_THROW(run(*escape), SecurityError);
    EXPECT_EQ(faults->connects.load(), 0);
}

TEST_F(ExecuteItem, CancelLeavesPartialAndStateFromWhichARetryResumes) {
    settings([](Settings& s) { s.zuvex_max_segments = 4; });
    const std::string bytes = pattern_bytes(16 * MiB, 11);
    server->put_file("/home/tuser/resume.bin", bytes);
    faults->read_delay_us = 2000;
    CancellationEvent cancel;
    std::jthread canceller([&] {
        while (last_done.load() < 4 * MiB) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel.set();
    });
    auto item = download("resume.bin");
    EXPECT_THROW(run(*item, &cancel), TransferCancelled);
    canceller.join();
    const fs::path part = root / "local" / "resume.bin.zuvexpart";
    EXPECT_TRUE(fs::exists(part));
    EXPECT_EQ(state_files(), 1u);
    const std::int64_t done_before = last_done.load();
    ASSERT_GE(done_before, 4 * MiB);

    faults->read_delay_us = 0;
    std::atomic<std::int64_t> delivered{0};
    faults->set_hook([&](const std::string& op, const std::string&) {
        if (op == "read") delivered += 64 * 1024;  // one block per read
    });
    auto again = download("resume.bin");
    EXPECT_EQ(run(*again), ItemStatus::done);
    EXPECT_EQ(read_local(root / "local" / "resume.bin"), bytes);
    EXPECT_EQ(log_messages("[Zuvex] Reprise segmentée : ").size(), 1u);
    // Only what was missing came again (plus less than one block per range).
    EXPECT_LE(delivered.load(), 16 * MiB - done_before + 8 * 64 * 1024);
    EXPECT_EQ(state_files(), 0u);
}

TEST_F(ExecuteItem, StateFileRecordsEveryRangeWhereItStopped) {
    settings([](Settings& s) { s.zuvex_max_segments = 4; });
    server->put_file("/home/tuser/s.bin", pattern_bytes(8 * MiB));
    faults->read_delay_us = 2000;
    CancellationEvent cancel;
    std::jthread canceller([&] {
        while (last_done.load() < 1 * MiB) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel.set();
    });
    auto item = download("s.bin");
    EXPECT_THROW(run(*item, &cancel), TransferCancelled);
    canceller.join();
    ASSERT_EQ(state_files(), 1u);
    const auto state = read_state_file(fs::directory_iterator(states())->path());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->size, 8 * MiB);
    std::int64_t next = 0;
    std::int64_t done = 0;
    for (const auto& [start, pos, end] : state->segments) {
        EXPECT_EQ(start, next);
        EXPECT_LE(start, pos);
        EXPECT_LE(pos, end);
        done += pos - start;
        next = end;
    }
    EXPECT_EQ(next, 8 * MiB);
    EXPECT_EQ(done, last_done.load());
    // The partial file holds exactly the recorded bytes.
    const std::string part = read_local(root / "local" / "s.bin.zuvexpart");
    const std::string source = *server->file("/home/tuser/s.bin");
    for (const auto& [start, pos, end] : state->segments) {
        EXPECT_EQ(part.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start)),
                  source.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start)));
    }
}

TEST_F(ExecuteItem, UnknownSizeRunsSingleStreamToTheEndOfData) {
    faults->hide_size = true;
    const std::string bytes = pattern_bytes(9 * MiB + 1, 4);
    server->put_file("/home/tuser/nosize.bin", bytes);
    auto item = download("nosize.bin");
    EXPECT_EQ(run(*item), ItemStatus::done);
    EXPECT_EQ(read_local(root / "local" / "nosize.bin"), bytes);
    EXPECT_EQ(item->mode(), "Mono-flux");
}

TEST_F(ExecuteItem, UnknownSizeCutShortIsAFailureNotAShortFile) {
    settings([](Settings& s) { s.retries = 0; });
    faults->hide_size = true;
    server->put_file("/home/tuser/short.bin", pattern_bytes(3 * MiB));
    faults->set_hook([](const std::string& op, const std::string&) {
        if (op == "open_read") throw std::system_error(std::make_error_code(std::errc::connection_refused), "refus");
    });
    auto item = download("short.bin");
    EXPECT_ANY_THROW(run(*item));
    EXPECT_FALSE(fs::exists(root / "local" / "short.bin"));
}

TEST_F(ExecuteItem, ZeroByteDownload) {
    server->put_file("/home/tuser/empty", "");
    auto item = download("empty");
    EXPECT_EQ(run(*item), ItemStatus::done);
    EXPECT_TRUE(fs::exists(root / "local" / "empty"));
    EXPECT_EQ(fs::file_size(root / "local" / "empty"), 0u);
    EXPECT_EQ(last_done.load(), 0);
    EXPECT_EQ(faults->open_reads.load(), 0);
}

// --- conflicts -----------------------------------------------------------------------------

TEST_F(ExecuteItem, SmartSkipsSameSizeResumesSmallerOverwritesLarger) {
    const std::string bytes = pattern_bytes(500000, 2);
    server->put_file("/home/tuser/c.bin", bytes);
    const fs::path local = root / "local" / "c.bin";

    write_local(local, bytes);
    EXPECT_EQ(run(*download("c.bin")), ItemStatus::skipped);
    EXPECT_EQ(faults->open_reads.load(), 0);

    write_local(local, bytes.substr(0, 123456));
    EXPECT_EQ(run(*download("c.bin")), ItemStatus::done);
    EXPECT_EQ(read_local(local), bytes);
    EXPECT_EQ(log_messages("Reprise du téléchargement à 123456 octets").size(), 1u);

    write_local(local, bytes + "trailing");
    EXPECT_EQ(run(*download("c.bin")), ItemStatus::done);
    EXPECT_EQ(read_local(local), bytes);
}

TEST_F(ExecuteItem, RenameNumbersTheLocalName) {
    server->put_file("/home/tuser/notes.txt", "new");
    write_local(root / "local" / "notes.txt", "old");
    auto item = download("notes.txt", "rename");
    EXPECT_EQ(run(*item), ItemStatus::done);
    EXPECT_EQ(read_local(root / "local" / "notes.txt"), "old");
    EXPECT_EQ(read_local(root / "local" / "notes (1).txt"), "new");
    EXPECT_EQ(item->local_path(), (root / "local" / "notes (1).txt").string());
}

TEST_F(ExecuteItem, AskWithoutAQuestionFunctionBehavesAsSmart) {
    settings([](Settings& s) { s.overwrite_action = "ask"; });
    server->put_file("/home/tuser/a.bin", "same");
    write_local(root / "local" / "a.bin", "same");
    EXPECT_EQ(run(*download("a.bin")), ItemStatus::skipped);
}

TEST_F(ExecuteItem, OneQuestionAtATimeAndARememberedAnswerIsNotAskedAgain) {
    settings([](Settings& s) { s.overwrite_action = "ask"; });
    std::atomic<int> open_questions{0};
    std::atomic<int> peak{0};
    std::atomic<int> asked{0};
    make_engine([&](std::shared_ptr<OverwriteQuestion> question) {
        ++asked;
        peak = std::max(peak.load(), ++open_questions);
        EXPECT_EQ(question->request.direction, "download");
        EXPECT_EQ(question->request.src_size, 3);
        EXPECT_EQ(question->request.dst_size, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --open_questions;
        question->answer(OverwriteDecision{.action = "overwrite", .always = true, .queue_only = true});
    });
    for (const char* name : {"q1", "q2", "q3"}) {
        server->put_file(std::string("/home/tuser/") + name, "new");
        write_local(root / "local" / name, "old");
    }
    {
        std::vector<std::jthread> threads;
        for (const char* name : {"q1", "q2", "q3"}) {
            threads.emplace_back([this, name] { EXPECT_EQ(run(*download(name)), ItemStatus::done); });
        }
    }
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(peak.load(), 1);
    for (const char* name : {"q1", "q2", "q3"}) EXPECT_EQ(read_local(root / "local" / name), "new");
    // Once the queue has run empty the question comes back.
    engine->clear_queue_overwrite_rules();
    write_local(root / "local" / "q1", "old");
    EXPECT_EQ(run(*download("q1")), ItemStatus::done);
    EXPECT_EQ(asked.load(), 2);
}

TEST_F(ExecuteItem, CancelledQuestionSkipsAndCustomNamesAreChecked) {
    settings([](Settings& s) { s.overwrite_action = "ask"; });
    std::optional<OverwriteDecision> answer;
    make_engine([&](std::shared_ptr<OverwriteQuestion> question) { question->answer(answer); });
    server->put_file("/home/tuser/d.bin", "new");
    write_local(root / "local" / "d.bin", "old");
    EXPECT_EQ(run(*download("d.bin")), ItemStatus::skipped);

    answer = OverwriteDecision{.action = "rename", .custom_name = ".."};
    EXPECT_EQ(run(*download("d.bin")), ItemStatus::done);
    EXPECT_EQ(read_local(root / "local" / "renamed_file"), "new");

    answer = OverwriteDecision{.action = "rename", .custom_name = "sub/dir/chosen.bin"};
    EXPECT_EQ(run(*download("d.bin")), ItemStatus::done);
    EXPECT_EQ(read_local(root / "local" / "chosen.bin"), "new");
}

// Questions the user interface keeps open: nothing answers them until the test does.
class OpenQuestions {
public:
    AskOverwriteFn ask() {
        return [this](std::shared_ptr<OverwriteQuestion> question) {
            std::lock_guard guard(_mutex);
            _questions.push_back(std::move(question));
            _asked.notify_all();
        };
    }
    std::shared_ptr<OverwriteQuestion> wait_for(std::size_t count) {
        std::unique_lock guard(_mutex);
        if (!_asked.wait_for(guard, std::chrono::seconds(20), [&] { return _questions.size() >= count; })) return nullptr;
        return _questions[count - 1];
    }

private:
    std::mutex _mutex;
    std::condition_variable _asked;
    std::vector<std::shared_ptr<OverwriteQuestion>> _questions;
};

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
        question = open.wait_for(1);
        if (GetParam().engine_shutdown) {
            engine->shutdown();
        } else {
            cancel.set();
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run(*download("o.bin"), &cancel), TransferCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    canceller.join();
    ASSERT_TRUE(question);
    EXPECT_TRUE(question->withdrawn());
    question->answer(OverwriteDecision{.action = "overwrite"});
    EXPECT_EQ(read_local(root / "local" / "o.bin"), "old");
}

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
    std::jthread first([this] { EXPECT_EQ(run(*download("first")), ItemStatus::done); });
    const auto question = open.wait_for(1);
    ASSERT_TRUE(question);
    CancellationEvent cancel;
    std::jthread canceller([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.set();
    });
    // The second transfer waits for its turn behind the open question, and stops at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run(*download("second"), &cancel), TransferCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    question->answer(OverwriteDecision{.action = "overwrite"});
    first.join();
    EXPECT_EQ(read_local(root / "local" / "first"), "new");
    EXPECT_EQ(read_local(root / "local" / "second"), "old");
}

TEST_F(ExecuteItem, AnEngineShutDownCancelsLaterTransfersBeforeAnyConnection) {
    server->put_file("/home/tuser/late.bin", "bytes");
    engine->shutdown();
    EXPECT_THROW(run(*download("late.bin")), TransferCancelled);
    EXPECT_EQ(faults->connects.load(), 0);
}

// --- uploads -------------------------------------------------------------------------------

TEST_F(ExecuteItem, SingleStreamUploadCreatesFoldersAndSetsTheTime) {
    const std::string bytes = pattern_bytes(100000, 8);
    write_local(root / "local" / "up.bin", bytes);
    set_local_mtime(root / "local" / "up.bin", 1500000000.0);
    auto item = upload("up.bin", "/home/tuser/new/deeper");
    EXPECT_EQ(run(*item), ItemStatus::done);
    EXPECT_EQ(server->file("/home/tuser/new/deeper/up.bin"), bytes);
    EXPECT_NEAR(*server->mtime_of("/home/tuser/new/deeper/up.bin"), 1500000000.0, 1e-3);
    EXPECT_EQ(state_files(), 0u);
}

TEST_F(ExecuteItem, SegmentedUploadSendsTheHeadFirstThenRangesInParallel) {
    settings([](Settings& s) { s.zuvex_max_segments = 4; });
    faults->read_delay_us = 2000;
    const std::string bytes = pattern_bytes(20 * MiB + 5, 12);
    write_local(root / "local" / "seg.bin", bytes);
    auto item = upload("seg.bin");
    EXPECT_EQ(run(*item), ItemStatus::done);
    EXPECT_EQ(server->file("/home/tuser/seg.bin"), bytes);
    EXPECT_EQ(item->mode(), "Zuvex x4");
    EXPECT_GE(peak_active.load(), 2);
    ASSERT_TRUE(last_spans);
    EXPECT_EQ(last_spans->front().start, 0);
    EXPECT_EQ(last_spans->front().end, 262144);  // the head, moved before the job
}

TEST_F(ExecuteItem, InterruptedUploadIsResentFromBeforeTheCut) {
    settings([](Settings& s) { s.zuvex_max_segments = 1; });
    const std::string bytes = pattern_bytes(3 * MiB, 13);
    write_local(root / "local" / "u.bin", bytes);
    server->fail_next_upload_after(MiB + 17);
    EXPECT_EQ(run(*upload("u.bin")), ItemStatus::done);
    EXPECT_EQ(server->file("/home/tuser/u.bin"), bytes);
}

TEST_F(ExecuteItem, EmptyUploadCreatesAnEmptyFileAndReportsZeroOfZero) {
    write_local(root / "local" / "zero", "");
    EXPECT_EQ(run(*upload("zero")), ItemStatus::done);
    EXPECT_EQ(server->file("/home/tuser/zero"), "");
    EXPECT_EQ(last_done.load(), 0);
    EXPECT_EQ(last_size, 0);
}

TEST_F(ExecuteItem, UploadRenameNumbersTheRemoteName) {
    server->put_file("/home/tuser/archive.tar.gz", "old");
    write_local(root / "local" / "archive.tar.gz", "new!");
    auto item = std::make_shared<QueueItem>(site(), "upload", (root / "local" / "archive.tar.gz").string(),
                                            "/home/tuser/archive.tar.gz", 0, std::nullopt, false, "rename");
    EXPECT_EQ(run(*item), ItemStatus::done);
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
        question->answer(std::nullopt);
    });
    const std::string bytes = pattern_bytes(2 * MiB, 14);
    write_local(root / "local" / "r.bin", bytes);
    server->put_file("/home/tuser/r.bin", bytes.substr(0, MiB));
    auto item = upload("r.bin");
    const fs::path local = fs::absolute(root / "local" / "r.bin");
    const std::string key = state_key("upload", site().key(), "/home/tuser/r.bin", local.string(), 2 * MiB);
    fs::create_directories(states());
    ASSERT_TRUE(write_state_file(states() / (key + ".json"),
                                 format_state({.size = 2 * MiB, .segments = {{0, MiB, 2 * MiB}}}, "", "", 0)));
    std::atomic<std::int64_t> sent{0};
    faults->set_hook([&](const std::string& op, const std::string&) {
        if (op == "write") ++sent;
    });
    EXPECT_EQ(run(*item), ItemStatus::done);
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
    EXPECT_THROW(run(*upload("p.bin")), PermissionDeniedError);
    EXPECT_EQ(opens.load(), 1);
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
    EXPECT_THROW(run(*download("t.bin")), ZuvexError);
    EXPECT_EQ(sizes.load(), 3);
}

}  // namespace
}  // namespace zuvex::testing_support
