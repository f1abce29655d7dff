/*
 * Drives QueueManager with the harness's engine, file server and fault hook, and checks which
 * items start, in what order, and which events and log lines result. The fixture builds a new
 * queue for each test, and its log callback appends to a list that the tests search afterwards.
 * Tests that need to see a transfer mid-run install a hook that holds it at a gate, so the hook
 * must be set before the items are added. They then check states and counts, open the gate and
 * collect events until queue_empty arrives. Expected event counts therefore include that closing
 * event, except where the queue is stopped or shut down.
 */
#include "queue/queue_manager.h"

#include "unit/engine/engine_harness.h"

namespace zuvex::testing_support {
namespace {

using namespace std::chrono_literals;

class Queue : public EngineHarness {
protected:
    // The base SetUp runs first because the queue is constructed from *engine. The callback copies
    // both views into strings, since a string_view does not own its text, and takes log_mutex
    // before touching logs.
    void SetUp() override {
        EngineHarness::SetUp();
        queue = std::make_unique<QueueManager>(*engine, [this](std::string_view kind, std::string_view message) {
            std::lock_guard guard(log_mutex);
            logs.push_back({std::string(kind), std::string(message)});
        });
    }
    // The order matters: the gate opens first so that a transfer held in the hook can go on, then
    // the queue is destroyed, which joins its item threads, and only then does the base take down
    // the engine the queue was built on. With the gate still closed, that join could wait for a
    // thread that is itself waiting.
    void TearDown() override {
        gate.open();
        queue.reset();
        EngineHarness::TearDown();
    }

    // Stops each transfer at its "open_read" operation, after the item has started but before it
    // can finish. The hook replaces whatever behaviour a test needs elsewhere, so tests that also
    // hold writes or inject errors install their own.
    void hold_reads() {
        faults->set_hook([this](const std::string& op, const std::string&) {
            if (op == "open_read") gate.arrive();
        });
    }

    // Puts the files on the server and builds matching download items without adding them to the
    // queue. Sizes differ by one byte: files(3) gives f0.bin with 1000 bytes, f1.bin with 1001 and
    // f2.bin with 1002. A second call with the same prefix would reuse the same names.
    std::vector<ItemPtr> files(int count, const std::string& prefix = "f") {
        std::vector<ItemPtr> items;
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(i) + ".bin";
            server->put_file("/home/tuser/" + name, pattern_bytes(1000 + i, i));
            items.push_back(std::make_shared<QueueItem>(download(name)));
        }
        return items;
    }

    // Events until `predicate` holds over all events taken so far (or 30 s pass).
    std::vector<QueueEvent> events_until(const std::function<bool(const std::vector<QueueEvent>&)>& predicate) {
        const auto limit = std::chrono::steady_clock::now() + 30s;
        // The predicate is tested before the first read, against events kept from earlier calls
        // too. A queue_empty left over in taken would end a later wait at once. Running out of
        // time is not reported here, so callers check the size or content of the result.
        while (!predicate(taken) && std::chrono::steady_clock::now() < limit) {
            for (QueueEvent& e : queue->take_events()) taken.push_back(std::move(e));
            std::this_thread::sleep_for(10ms);
        }
        return taken;
    }
    static bool has_queue_empty(const std::vector<QueueEvent>& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const QueueEvent& e) { return e.kind == QueueEventKind::queue_empty; });
    }

    Gate gate;
    std::unique_ptr<QueueManager> queue;
    // Kept across calls to events_until because take_events hands each event out once. A test that
    // waits for a second run must clear it first.
    std::vector<QueueEvent> taken;
};

TEST_F(Queue, AddWithoutStartLeavesItemsQueued) {
    queue->add(files(2), false);
    // Long enough for the scheduler to have started something if it were going to; an absence can
    // only be checked by waiting.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(queue->running_count(), 0);
    for (const ItemPtr& item : queue->pending()) EXPECT_EQ(item->state(), TransferState::queued);
    EXPECT_TRUE(queue->take_events().empty());
    // Sets the flag directly instead of calling start_processing, so the scheduler has to notice
    // the change by itself.
    queue->processing = true;
    const auto events = events_until(has_queue_empty);
    // Two items give two events, and queue_empty comes third.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].kind, QueueEventKind::queue_empty);
}

TEST_F(Queue, TenItemsWithThreeAtATimeStartInOrderAndEndWithOneQueueEmpty) {
    settings([](Settings& s) { s.max_concurrent_transfers = 3; });
    hold_reads();
    const auto items = files(10);
    queue->add(items);
    ASSERT_TRUE(gate.wait_for_waiting(3));
    std::this_thread::sleep_for(700ms);  // several scheduler ticks: nobody else may start
    EXPECT_EQ(gate.waiting(), 3);
    EXPECT_EQ(queue->running_count(), 3);
    for (int i = 0; i < 10; ++i) {
        // With a limit of 3, items 0 to 2 are running and 3 to 9 are still queued.
        EXPECT_EQ(items[i]->state(), i < 3 ? TransferState::running : TransferState::queued) << i;
    }
    gate.open();
    const auto events = events_until(has_queue_empty);
    ASSERT_EQ(events.size(), 11u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(events[i].kind, QueueEventKind::done);
    EXPECT_EQ(events.back().kind, QueueEventKind::queue_empty);
    // Counts sessions rather than items: the limit of three must also hold for the connections
    // opened on the server over the whole run.
    EXPECT_LE(faults->peak_sessions.load(), 3);
    // Started in the order they were added.
    for (int i = 1; i < 10; ++i) EXPECT_LE(items[i - 1]->snapshot()->started, items[i]->snapshot()->started) << i;
    EXPECT_EQ(queue->finished_items().size(), 10u);
    EXPECT_TRUE(queue->pending().empty());
    // The queue clears its own processing flag when it runs dry, so later work needs it set again.
    EXPECT_FALSE(queue->processing.load());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(queue->take_events().empty());  // queue_empty is posted once per run dry
}

TEST_F(Queue, ZeroConcurrentTransfersMeansOne) {
    // A limit of 0 is treated as 1. Taken literally it would start nothing, and the wait for one
    // held transfer below would time out.
    settings([](Settings& s) { s.max_concurrent_transfers = 0; });
    hold_reads();
    queue->add(files(3));
    ASSERT_TRUE(gate.wait_for_waiting(1));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(gate.waiting(), 1);
    EXPECT_EQ(queue->running_count(), 1);
}

TEST_F(Queue, CancellingQueuedRemovesSilentlyAndRunningEndsCancelled) {
    settings([](Settings& s) { s.max_concurrent_transfers = 1; });
    hold_reads();
    const auto items = files(3);
    queue->add(items);
    ASSERT_TRUE(gate.wait_for_waiting(1));
    queue->cancel({items[1]->id});
    // The queued item leaves at once, while the running one still counts as pending: items 0 and 2
    // remain.
    EXPECT_EQ(queue->pending().size(), 2u);
    // Item 0 is held at the gate at this point, so its cancellation shows up as an event only
    // after the gate opens.
    queue->cancel({items[0]->id});
    gate.open();
    const auto events = events_until(has_queue_empty);
    // Cancelled for item 0, done for item 2, then queue_empty. Item 1 never ran and posts nothing,
    // and it is missing from the finished list as well, which holds two items.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, QueueEventKind::cancelled);
    EXPECT_EQ(events[0].item, items[0]);
    EXPECT_EQ(items[0]->snapshot()->error, "Annulé par l'utilisateur (reprise possible)");
    EXPECT_EQ(events[1].kind, QueueEventKind::done);
    EXPECT_EQ(events[1].item, items[2]);
    EXPECT_EQ(queue->finished_items().size(), 2u);
    EXPECT_FALSE(log_messages("Transfert annulé : f0.bin").empty());
}

TEST_F(Queue, ShutdownWithAQuestionOpenNeverWaitsAndEndsTheItemAsCancelled) {
    settings([](Settings& s) { s.overwrite_action = "ask"; });
    std::mutex mutex;
    std::condition_variable asked;
    std::shared_ptr<OverwriteQuestion> question;
    // The fixture's queue refers to the engine that make_engine is about to replace, so it has to
    // go first.
    queue.reset();
    make_engine([&](std::shared_ptr<OverwriteQuestion> q) {
        std::lock_guard guard(mutex);
        question = std::move(q);  // the dialog stays open: nobody answers
        asked.notify_all();
    });
    queue = std::make_unique<QueueManager>(*engine, LogFn{});
    const auto items = files(1);
    // An existing file at the target is what makes the "ask" setting raise a question.
    write_local(items[0]->snapshot()->local_path, "old");
    queue->add(items);
    {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(asked.wait_for(guard, 20s, [&] { return question != nullptr; }));
    }
    const auto start = std::chrono::steady_clock::now();
    queue->shutdown();  // the window calls it on the GUI thread
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    // Waits for the first event of any kind, not for queue_empty, because the cancelled event is
    // the only one expected after a shutdown.
    const auto events = events_until([](const auto& e) { return !e.empty(); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, QueueEventKind::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(question->withdrawn());
    queue.reset();  // joins the item thread, which has ended
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // An unanswered question must leave the existing file untouched.
    EXPECT_EQ(read_local(items[0]->snapshot()->local_path), "old");
}

TEST_F(Queue, StopProcessingLetsRunningItemsFinishAndKeepsTheRestQueued) {
    settings([](Settings& s) { s.max_concurrent_transfers = 2; });
    hold_reads();
    const auto items = files(4);
    queue->add(items);
    ASSERT_TRUE(gate.wait_for_waiting(2));
    queue->stop_processing();
    gate.open();
    // A fixed wait replaces events_until(has_queue_empty) here: two items stay queued, so the
    // queue does not run dry and that event would not come.
    std::this_thread::sleep_for(800ms);
    const auto events = queue->take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, QueueEventKind::done);
    EXPECT_EQ(events[1].kind, QueueEventKind::done);
    EXPECT_EQ(items[2]->state(), TransferState::queued);
    EXPECT_EQ(items[3]->state(), TransferState::queued);
}

// The failed-transfers list shows the error: every secret a session may have sent (the proxy's
// password, the key's passphrase) is masked in it, as in the log.
TEST_F(Queue, AFailureEchoingTheProxyPasswordOrKeyPassphraseShowsNeither) {
    settings([](Settings& s) {
        // Without retries the first connection error is final, which gives one failed event and
        // then queue_empty.
        s.retries = 0;
        s.proxy_password = "proxy-s3cret";
    });
    server->put_file("/home/tuser/e.bin", pattern_bytes(1000));
    TransferRequest request = download("e.bin");
    request.site.ssh_key_passphrase = "key-phrase";
    auto item = std::make_shared<QueueItem>(request);
    faults->set_hook([](const std::string& op, const std::string&) {
        if (op == "connect") throw ZuvexError("refusé : proxy-s3cret / key-phrase");
    });
    queue->add({item});
    ASSERT_EQ(events_until(has_queue_empty).size(), 2u);
    // Each secret is replaced by eight asterisks, and the rest of the message stays readable.
    EXPECT_EQ(item->snapshot()->error, "refusé : ******** / ********");
    for (const std::string& line : log_messages("Échec du transfert de e.bin : ")) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
}

TEST_F(Queue, FailureIsLoggedWithoutThePasswordAndRetryResumesWithTheSameId) {
    settings([](Settings& s) { s.retries = 0; });
    server->put_file("/home/tuser/r.bin", pattern_bytes(3 * 1048576, 3));
    TransferRequest request = download("r.bin");
    request.allowed_root.reset();
    auto item = std::make_shared<QueueItem>(request);
    // Cuts the download after 1048576 of its 3145728 bytes, so there is partial data to resume
    // from.
    server->fail_next_download_after(1048576);
    faults->set_hook([&](const std::string& op, const std::string&) {
        // Throws only once a connection has been counted. The first session can therefore receive
        // its part, and a later connection fails with the password in its text.
        if (op == "connect" && faults->connects.load() >= 1) throw ZuvexError("connexion perdue, mot de passe tpass");
    });
    queue->add({item});
    auto events = events_until(has_queue_empty);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, QueueEventKind::failed);
    EXPECT_EQ(item->snapshot()->error.find("tpass"), std::string::npos);
    const auto failures = log_messages("Échec du transfert de r.bin : ");
    ASSERT_EQ(failures.size(), 1u);
    // The partial file has to survive the failure, since the retry continues from it.
    EXPECT_TRUE(fs::exists(root / "local" / "r.bin.zuvexpart"));

    faults->set_hook({});
    const std::int64_t id = item->id;
    // The first run's queue_empty is still in the list and would satisfy the next wait before the
    // retry had done anything.
    taken.clear();
    queue->retry(item);
    events = events_until(has_queue_empty);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, QueueEventKind::done);
    EXPECT_EQ(item->id, id);
    EXPECT_EQ(read_local(root / "local" / "r.bin"), *server->file("/home/tuser/r.bin"));
    EXPECT_FALSE(log_messages("[Zuvex] Reprise segmentée : 1048576 / 3145728 octets déjà reçus").empty());
}

// The window reads the finished list from where it stopped; a retry takes the item out of that
// list (and says so), a pending item is left alone.
TEST_F(Queue, FinishedItemsAreReadFromAPositionAndRetryTakesThemOut) {
    const auto items = files(3);
    queue->add(items);
    events_until(has_queue_empty);
    FinishedSlice all = queue->finished_from(0);
    ASSERT_EQ(all.total, 3u);
    EXPECT_EQ(all.items, queue->finished_items());
    // Position 2 of 3 yields the last item alone, while total still reports the full length.
    // Positions at or past the end, such as 3 and 7, give an empty slice rather than an error.
    FinishedSlice tail = queue->finished_from(2);
    EXPECT_EQ(tail.total, 3u);
    ASSERT_EQ(tail.items.size(), 1u);
    EXPECT_EQ(tail.items[0], all.items[2]);
    EXPECT_TRUE(queue->finished_from(3).items.empty());
    EXPECT_TRUE(queue->finished_from(7).items.empty());

    hold_reads();  // the retried item stays pending however fast the scheduler is
    EXPECT_TRUE(queue->retry(all.items[0]));
    EXPECT_FALSE(queue->retry(all.items[0]));  // pending now: left as it is
    // Taking an item out shrinks the list from 3 to 2, so a position remembered from before the
    // retry no longer points to the same place.
    EXPECT_EQ(queue->finished_from(0).total, 2u);
    EXPECT_EQ(queue->pending(), std::vector<ItemPtr>{all.items[0]});
    EXPECT_FALSE(is_final(all.items[0]->state()));
    // The flag was cleared when the first run ended; retry sets it again, with no separate start
    // needed.
    EXPECT_TRUE(queue->processing.load());
}

TEST_F(Queue, StartProcessingStartsWaitingItems) {
    queue->add(files(1), false);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(queue->pending().front()->state(), TransferState::queued);
    queue->start_processing();
    const auto events = events_until(has_queue_empty);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, QueueEventKind::done);
}

TEST_F(Queue, SuccessLineGroupsTheSizeDigitsOnly) {
    // The comma in the name shows that digit grouping touches the size alone: 1234567 becomes "1
    // 234 567" while "a,b.bin" stays as it is.
    server->put_file("/home/tuser/a,b.bin", pattern_bytes(1234567));
    auto item = std::make_shared<QueueItem>(download("a,b.bin"));
    queue->add({item});
    events_until(has_queue_empty);
    EXPECT_EQ(log_messages("Début du transfert << a,b.bin").size(), 1u);
    const auto lines = log_messages("Transfert réussi : a,b.bin - 1 234 567 octets en ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" Mo/s) [Mono-flux]"), std::string::npos) << lines[0];
    EXPECT_EQ(item->snapshot()->done, 1234567);
}

// Two items that write one target (the same file added twice) run one after the other: the
// second waits, says why, and then finds the file the first one wrote.
TEST_F(Queue, ItemsWritingOneTargetRunOneAfterTheOther) {
    // The limit leaves a third slot free on purpose. Only two of the four items run, so it is the
    // shared target that holds the twins back, not the limit.
    settings([](Settings& s) { s.max_concurrent_transfers = 3; });
    const std::string bytes = pattern_bytes(5000, 41);
    server->put_file("/home/tuser/twice.bin", bytes);
    write_local(root / "local" / "up.bin", bytes);
    faults->set_hook([this](const std::string& op, const std::string&) {
        // Writes are held as well as reads, so that uploads stop at the gate like downloads.
        if (op == "open_read" || op == "open_write") gate.arrive();
    });
    const std::vector<ItemPtr> items = {
        std::make_shared<QueueItem>(download("twice.bin")), std::make_shared<QueueItem>(download("twice.bin")),
        std::make_shared<QueueItem>(upload("up.bin")), std::make_shared<QueueItem>(upload("up.bin"))};
    queue->add(items);
    ASSERT_TRUE(gate.wait_for_waiting(2));
    std::this_thread::sleep_for(700ms);  // several scheduler ticks: the twins must not start
    EXPECT_EQ(gate.waiting(), 2);
    EXPECT_EQ(queue->running_count(), 2);
    EXPECT_EQ(items[1]->state(), TransferState::queued);
    EXPECT_EQ(items[3]->state(), TransferState::queued);
    // Exactly one line, although the scheduler passes over the waiting item several times during
    // the sleep.
    EXPECT_EQ(log_messages("Transfert de twice.bin en attente : un autre transfert écrit déjà dans le même fichier")
                  .size(),
              1u);
    EXPECT_EQ(log_messages("Transfert de up.bin en attente : ").size(), 1u);
    gate.open();
    const auto events = events_until(has_queue_empty);
    // Four items and one queue_empty: a skipped item posts an event too.
    ASSERT_EQ(events.size(), 5u);
    for (const auto& [first, second] : {std::pair{0, 1}, std::pair{2, 3}}) {
        EXPECT_EQ(items[first]->state(), TransferState::done);
        EXPECT_EQ(items[second]->state(), TransferState::skipped);  // the same bytes are already there
    }
    EXPECT_EQ(read_local(root / "local" / "twice.bin"), bytes);
    EXPECT_EQ(server->file("/home/tuser/up.bin"), bytes);
}

TEST_F(Queue, TheWindowReadsOneConsistentSnapshotPerItem) {
    server->put_file("/home/tuser/snap.bin", pattern_bytes(3000, 42));
    auto item = std::make_shared<QueueItem>(download("snap.bin"));
    // Taken before the item is added and kept to the end, where it is compared with the state
    // after the transfer.
    const auto queued = item->snapshot();
    EXPECT_EQ(queued->state, TransferState::queued);
    EXPECT_EQ(queued->name(), "snap.bin");
    EXPECT_EQ(queued->direction, Direction::download);
    EXPECT_TRUE(queued->mode.empty());
    // The segments pointer is already set before the transfer starts, so a reader gets a non-null
    // value even for a queued item.
    ASSERT_TRUE(queued->segments);
    queue->add({item});
    events_until(has_queue_empty);
    const auto done = item->snapshot();
    EXPECT_EQ(done->state, TransferState::done);
    EXPECT_EQ(done->size, 3000);
    EXPECT_EQ(done->done, 3000);
    EXPECT_EQ(done->mode, "Mono-flux");
    EXPECT_EQ(done->local_path, root / "local" / "snap.bin");
    EXPECT_GT(done->started, 0);
    EXPECT_GE(done->finished, done->started);
    // Speed goes back to zero once the item has ended.
    EXPECT_EQ(done->speed, 0);
    // A snapshot once taken never changes: the earlier one still shows the queued item.
    EXPECT_EQ(queued->state, TransferState::queued);
    EXPECT_EQ(queued->done, 0);
}

TEST(GroupDigits, SpacesEveryThreeDigits) {
    // Groups are counted from the right, so up to three digits get no space, 1000 gets one and
    // 1234567 gets two.
    EXPECT_EQ(group_digits(0), "0");
    EXPECT_EQ(group_digits(999), "999");
    EXPECT_EQ(group_digits(1000), "1 000");
    EXPECT_EQ(group_digits(1234567), "1 234 567");
}

}  // namespace
}  // namespace zuvex::testing_support
