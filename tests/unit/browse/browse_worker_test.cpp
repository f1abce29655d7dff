// The browsing worker over the in-memory server: tasks run one at a time in queue order, a lost
// connection is replaced once and the task retried once, other failures are reported unchanged,
// connect and disconnect follow the site.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "browse/browse_worker.h"
#include "fakes/memory_session.h"
#include "net/net_error.h"
#include "security/errors.h"
#include "sessions/session_errors.h"

namespace zuvex {
namespace {

using namespace std::chrono_literals;

// A finished task leaves error null. Check error before casting result, because any_cast throws on
// an empty any or on one that holds another type.
struct Outcome {
    std::any result;
    std::exception_ptr error;
};

// Collects log lines and outcomes from the worker thread.
class Recorder {
public:
    // The returned callback keeps a bare pointer to this recorder, so the recorder must outlive
    // the worker that logs through it. Lines are stored as "kind: message", the form the tests
    // search for.
    LogFn log() {
        return [this](std::string_view kind, std::string_view message) {
            std::lock_guard guard(_lock);
            _lines.push_back(std::string(kind) + ": " + std::string(message));
        };
    }
    // A Done that fulfils the returned future.
    std::pair<BrowseWorker::Done, std::future<Outcome>> expect() {
        // A promise can be moved but not copied, so a shared pointer holds it and the callback
        // stays copyable. The callback may be called once: a second set_value on the same promise
        // throws.
        auto promise = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> future = promise->get_future();
        return {[promise](std::any result, std::exception_ptr error) { promise->set_value({std::move(result), error}); },
                std::move(future)};
    }
    std::vector<std::string> lines() const {
        std::lock_guard guard(_lock);
        return _lines;
    }
    int count_containing(const std::string& text) const {
        int n = 0;
        for (const std::string& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex _lock;
    std::vector<std::string> _lines;
};

Outcome wait(std::future<Outcome>& future) {
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
}

// Joins a worker to an in-memory server through a session factory that counts its calls. The count
// tells the tests how many connections were tried: 1 after connect_ok(), 2 once a session was
// replaced.
class BrowseWorkerTest : public ::testing::Test {
protected:
    BrowseWorkerTest()
        : server(std::make_shared<fakes::MemoryServer>()),
          worker([this](const Site& site, LogFn log, const CancelToken&) -> std::unique_ptr<RemoteSession> {
              // Counted before connect(), so an attempt that the server refuses is counted as
              // well.
              ++opened;
              auto session = std::make_unique<fakes::MemorySession>(site, NetTuning{}, std::move(log), nullptr, server);
              session->connect();
              return session;
          }, recorder.log()) {}

    // An ASSERT that fails here leaves this helper, not the test that called it. On success the
    // result of a connection is the home folder.
    void connect_ok() {
        auto [done, future] = recorder.expect();
        worker.connect(server->site(), done);
        const Outcome outcome = wait(future);
        ASSERT_FALSE(outcome.error) << error_message(outcome.error);
        ASSERT_EQ(std::any_cast<std::string>(outcome.result), "/home/tuser");
    }

    // A task that fails `failures` times with `error`, then answers "ok".
    BrowseWorker::Task failing(int failures, std::exception_ptr error) {
        // Copies of the task share the counter, so a retry sees what the first run left. With
        // failures = 1 the first run finds 1, throws and leaves 0; the second finds 0 and answers
        // "ok".
        auto left = std::make_shared<int>(failures);
        return [left, error](RemoteSession&) -> std::any {
            if ((*left)-- > 0) std::rethrow_exception(error);
            return std::string("ok");
        };
    }

    std::shared_ptr<fakes::MemoryServer> server;
    Recorder recorder;
    std::atomic<int> opened{0};
    BrowseWorker worker;  // last: destroyed first
};

TEST_F(BrowseWorkerTest, TasksRunOneAtATimeInQueueOrder) {
    connect_ok();
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::future<Outcome>> futures;
    for (int i = 0; i < 20; ++i) {
        auto [done, future] = recorder.expect();
        worker.run([&, i](RemoteSession&) -> std::any {
            // fetch_add returns the count before this task entered, so anything but 0 means
            // another task was still inside. The sleep keeps the task inside long enough for an
            // overlap to show.
            if (running.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(1ms);
            order.push_back(i);
            running.fetch_sub(1);
            return i;
        }, done);
        futures.push_back(std::move(future));
    }
    // Waiting on the futures also makes order readable below without a lock: a task appends to it
    // before its promise is set, and the wait sees what happened before that.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(std::any_cast<int>(wait(futures[i]).result), i);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(BrowseWorkerTest, ALostConnectionIsReplacedOnceAndTheTaskRetried) {
    connect_ok();
    auto [done, future] = recorder.expect();
    worker.run(failing(1, std::make_exception_ptr(NetError(std::make_error_code(std::errc::connection_reset), "Connexion réinitialisée"))), done);
    const Outcome outcome = wait(future);
    ASSERT_FALSE(outcome.error) << error_message(outcome.error);
    EXPECT_EQ(std::any_cast<std::string>(outcome.result), "ok");
    EXPECT_EQ(opened.load(), 2);
    EXPECT_EQ(recorder.count_containing("error: Connexion perdue (Connexion réinitialisée) - reconnexion..."), 1);
}

TEST_F(BrowseWorkerTest, TheSecondFailureIsFinal) {
    connect_ok();
    auto [done, future] = recorder.expect();
    // Two failures use up the first run and its retry. Another run would find the counter at 0 and
    // answer "ok", so an error in the outcome shows there was none.
    worker.run(failing(2, std::make_exception_ptr(FtpConnectionClosed("Connexion fermée"))), done);
    const Outcome outcome = wait(future);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(error_message(outcome.error), "Connexion fermée");
    EXPECT_EQ(opened.load(), 2);  // one reconnection, no third attempt
}

TEST_F(BrowseWorkerTest, FailuresThatAreNotALossAreReportedAsTheyAre) {
    connect_ok();
    const std::vector<std::exception_ptr> errors = {
        std::make_exception_ptr(FtpPermanentError("550 Failed to change directory.")),
        std::make_exception_ptr(PermissionDeniedError("Accès refusé")),
        std::make_exception_ptr(NetError(std::make_error_code(std::errc::no_such_file_or_directory), "No such file")),
        std::make_exception_ptr(ZuvexError("Erreur du serveur")),
    };
    for (const std::exception_ptr& error : errors) {
        auto [done, future] = recorder.expect();
        // One failure is enough: a retry would answer "ok", so getting the original message back
        // shows that the task was not run again.
        worker.run(failing(1, error), done);
        const Outcome outcome = wait(future);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(error_message(outcome.error), error_message(error));
    }
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(recorder.count_containing("Connexion perdue"), 0);
}

// Tests is_connection_loss() without a worker. A NetError is judged by the code it carries, so the
// same type appears with both answers, and a null pointer is not a loss. The failure text gives
// the row counted from zero: "case 8" is no_such_file_or_directory, the first row that must not
// count.
TEST(ConnectionLoss, WhichFailuresCount) {
    struct Case {
        std::exception_ptr error;
        bool loss;
    };
    auto net = [](std::errc code) { return std::make_exception_ptr(NetError(std::make_error_code(code), "x")); };
    const std::vector<Case> cases = {
        {net(std::errc::connection_reset), true},
        {net(std::errc::connection_aborted), true},
        {net(std::errc::connection_refused), true},
        {net(std::errc::timed_out), true},
        {net(std::errc::broken_pipe), true},
        {net(std::errc::not_connected), true},
        {std::make_exception_ptr(FtpConnectionClosed("x")), true},
        {std::make_exception_ptr(FtpTransientError("421 Timeout.")), true},
        {net(std::errc::no_such_file_or_directory), false},
        {net(std::errc::permission_denied), false},
        {net(std::errc::io_error), false},
        {std::make_exception_ptr(FtpPermanentError("550")), false},
        {std::make_exception_ptr(FtpPermissionDeniedError("530 Login incorrect.")), false},
        {std::make_exception_ptr(FtpReplyError("x")), false},
        {std::make_exception_ptr(TlsVerificationError("x")), false},
        {std::make_exception_ptr(CertificateMismatch("tls:h:21", "AA", "BB")), false},
        {std::make_exception_ptr(SecurityError("x")), false},
        {std::make_exception_ptr(std::runtime_error("x")), false},
        {nullptr, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(is_connection_loss(cases[i].error), cases[i].loss) << "case " << i;
}

TEST_F(BrowseWorkerTest, ATaskWithoutASessionReconnectsFirstWhenASiteIsSet) {
    connect_ok();
    // The session dies; the next task finds it broken, reconnects and lists.
    worker.run([](RemoteSession& session) -> std::any {
        session.broken = true;
        return {};
    });
    // Stored in the server rather than in a session, so the file is still there for the
    // replacement session to list.
    server->put_file("/home/tuser/a.txt", "x");
    auto [done, future] = recorder.expect();
    worker.run([](RemoteSession& session) -> std::any { return session.listdir("/home/tuser").size(); }, done);
    const Outcome outcome = wait(future);
    ASSERT_FALSE(outcome.error) << error_message(outcome.error);
    EXPECT_EQ(std::any_cast<std::size_t>(outcome.result), 1u);
    EXPECT_EQ(recorder.count_containing("error: Connexion perdue (Session non connectée"), 1);
}

TEST_F(BrowseWorkerTest, WithoutReconnectionALossIsReported) {
    connect_ok();
    auto [done, future] = recorder.expect();
    // The last argument turns reconnection off. This task would succeed on a second run, so the
    // error shows that no retry took place.
    worker.run(failing(1, std::make_exception_ptr(FtpConnectionClosed("Connexion fermée"))), done, false);
    EXPECT_TRUE(wait(future).error);
    EXPECT_EQ(opened.load(), 1);
}

TEST_F(BrowseWorkerTest, AFailedFirstConnectionClearsTheSiteAndIsNotRetried) {
    server->set_refuse_connections(true);
    auto [done, future] = recorder.expect();
    worker.connect(server->site(), done);
    EXPECT_TRUE(worker.site().has_value());  // set at once
    const Outcome outcome = wait(future);
    ASSERT_TRUE(outcome.error);
    // Read as soon as the outcome has arrived, so the worker must clear the site before it calls
    // Done.
    EXPECT_FALSE(worker.site().has_value());
    EXPECT_EQ(worker.session(), nullptr);
    EXPECT_EQ(opened.load(), 1);
    // With no site, later tasks fail at once without trying to connect.
    auto [done2, future2] = recorder.expect();
    worker.run([](RemoteSession&) -> std::any { return 1; }, done2);
    EXPECT_TRUE(wait(future2).error);
    EXPECT_EQ(opened.load(), 1);
}

TEST_F(BrowseWorkerTest, AFailedConnectionDoesNotClearANewerSite) {
    server->set_refuse_connections(true);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto [done, future] = recorder.expect();
    worker.connect(server->site(), done);
    // Holds the worker between the two connections. With no session and reconnection off the task
    // fails, and its Done waits on the promise, so the second connection cannot fail and clear the
    // site while it is being examined. If an assertion ends the test early, destroying the promise
    // also frees the worker.
    worker.run([released](RemoteSession&) -> std::any { return {}; }, [released](std::any, std::exception_ptr) { released.wait(); }, false);
    Site other = server->site();
    other.name = "autre";
    auto [done2, future2] = recorder.expect();
    worker.connect(other, done2);
    EXPECT_TRUE(wait(future).error);
    ASSERT_TRUE(worker.site().has_value());
    EXPECT_EQ(worker.site()->name, "autre");
    release.set_value();
    EXPECT_TRUE(wait(future2).error);
    EXPECT_FALSE(worker.site().has_value());
}

TEST_F(BrowseWorkerTest, DisconnectingLetsQueuedTasksFinishThenClosesTheSession) {
    connect_ok();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto [done, future] = recorder.expect();
    // Blocks the worker until the release, so disconnect() is certain to be called while this task
    // is unfinished.
    worker.run([released](RemoteSession& session) -> std::any {
        released.wait();
        return session.listdir("/home/tuser").size();
    }, done);
    worker.disconnect();
    EXPECT_FALSE(worker.site().has_value());
    EXPECT_NE(worker.session(), nullptr);  // still open: the listing runs first
    release.set_value();
    const Outcome outcome = wait(future);
    EXPECT_FALSE(outcome.error) << error_message(outcome.error);
    // disconnect() is given no callback, so the close is polled for: 200 rounds of 10 ms, about
    // two seconds.
    for (int i = 0; i < 200 && worker.session() != nullptr; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(worker.session(), nullptr);
    EXPECT_EQ(server->open_connections(), 0);
    EXPECT_EQ(recorder.count_containing("status: Déconnecté du serveur"), 1);
}

TEST_F(BrowseWorkerTest, KeepaliveOnADeadConnectionLeavesAFreshSession) {
    connect_ok();
    worker.run([](RemoteSession& session) -> std::any {
        session.broken = true;
        return {};
    });
    worker.keepalive();
    auto [done, future] = recorder.expect();
    // Runs without reconnection, so this task cannot repair the session itself: false means that
    // keepalive() had already replaced it.
    worker.run([](RemoteSession& session) -> std::any { return session.broken; }, done, false);
    const Outcome outcome = wait(future);
    ASSERT_FALSE(outcome.error) << error_message(outcome.error);
    EXPECT_FALSE(std::any_cast<bool>(outcome.result));
    EXPECT_EQ(opened.load(), 2);
    EXPECT_EQ(recorder.count_containing("Connexion perdue"), 1);
}

TEST_F(BrowseWorkerTest, KeepaliveWithoutSessionDoesNothing) {
    worker.keepalive();
    EXPECT_EQ(worker.pending(), 0u);
    EXPECT_EQ(opened.load(), 0);
}

TEST_F(BrowseWorkerTest, SessionInfoIsPublished) {
    connect_ok();
    const auto info = worker.session();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->protocol, "memory");
    EXPECT_EQ(info->home, "/home/tuser");
}

TEST(BrowseWorkerLifetime, DestroyingTheWorkerDropsQueuedTasksAndClosesTheSession) {
    auto server = std::make_shared<fakes::MemoryServer>();
    // Declared outside the inner block, like the server, because the tasks and the factory refer
    // to them until the worker is destroyed.
    std::atomic<int> ran{0};
    {
        BrowseWorker worker([&](const Site& site, LogFn log, const CancelToken&) -> std::unique_ptr<RemoteSession> {
            auto session = std::make_unique<fakes::MemorySession>(site, NetTuning{}, std::move(log), nullptr, server);
            session->connect();
            return session;
        }, {});
        worker.connect(server->site(), {});
        // Fifty tasks of 5 ms need at least 250 ms, while the block ends as soon as they are
        // queued. A destructor that ran the whole queue would bring the count to 50.
        for (int i = 0; i < 50; ++i) {
            worker.run([&](RemoteSession&) -> std::any {
                std::this_thread::sleep_for(5ms);
                ++ran;
                return {};
            });
        }
    }
    EXPECT_LT(ran.load(), 50);
    EXPECT_EQ(server->open_connections(), 0);
}

}  // namespace
}  // namespace zuvex
