// The engine against real servers with real faults: a server killed mid-transfer, the client
// killed mid-transfer, a per-address cap below the segment count, permanent refusals, a full
// disk, cancellation and the queue's concurrency limit.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "config/config_store.h"
#include "engine/execute_item.h"
#include "engine/resume_state.h"
#include "engine/zuvex_engine.h"
#include "queue/queue_manager.h"
#include "real_servers.h"
#include "security/errors.h"
#include "sessions/factory/session_factory.h"

namespace zuvex::it {
namespace {

constexpr std::int64_t MiB = 1048576;

Site ftp_site(int port) {
    Site site;
    site.name = "it";
    site.host = "127.0.0.1";
    site.port = port;
    site.protocol = "ftp";
    site.encryption = "plain";
    site.user = "tuser";
    site.password = "tpass";
    return site;
}

// An engine on the real session factory, counting what the tests look at.
class RealEngine {
public:
    explicit RealEngine(const std::string& name) {
        folder = run_dir() / ("config-" + name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        store = std::make_unique<ConfigStore>(folder);
        Settings s = *store->settings();
        s.overwrite_action = "overwrite";
        s.network_wait_seconds = 120;
        store->set_settings(s);
        engine = std::make_unique<ZuvexEngine>(
            *store,
            [this](Site site, NetTuning tuning, LogFn log, TrustStore* trust) { return open(site, tuning, log, trust); },
            [this](std::string_view kind, std::string_view message) { record(kind, message); });
    }

    void settings(const std::function<void(Settings&)>& change) {
        Settings s = *store->settings();
        change(s);
        store->set_settings(s);
        engine->apply_settings();
    }

    std::vector<std::string> lines(std::string_view containing) {
        std::lock_guard guard(mutex);
        std::vector<std::string> found;
        for (const auto& line : log) {
            if (line.find(containing) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    fs::path folder;
    std::unique_ptr<ConfigStore> store;
    std::unique_ptr<ZuvexEngine> engine;
    std::atomic<int> sessions_opened{0};
    std::atomic<int> refusals{0};
    std::mutex mutex;
    std::vector<std::string> log;

private:
    std::unique_ptr<RemoteSession> open(Site site, NetTuning tuning, LogFn log_fn, TrustStore* trust) {
        try {
            auto session = create_session(std::move(site), std::move(tuning), std::move(log_fn), trust);
            ++sessions_opened;
            return session;
        } catch (const TooManyConnections&) {
            ++refusals;
            throw;
        }
    }
    void record(std::string_view kind, std::string_view message) {
        std::lock_guard guard(mutex);
        log.push_back(std::string(kind) + ": " + std::string(message));
    }
};

struct Transfer final : ProgressSink {
    std::atomic<std::int64_t> done{0};
    std::atomic<int> peak_active{0};
    std::mutex mutex;
    std::string mode_text;
    void progress(const TransferProgress& p) override {
        done = p.done;
        if (p.connections > peak_active) peak_active = p.connections;
    }
    void mode(const TransferMode& m) override {
        std::lock_guard guard(mutex);
        mode_text = m.text();
    }
    void wait_for_done(std::int64_t bytes, std::chrono::seconds limit = 120s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (done.load() < bytes) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "transfer stalled at " << done.load();
            std::this_thread::sleep_for(20ms);
        }
    }
};

TransferRequest download_item(const Site& site, const std::string& remote, const fs::path& local) {
    fs::create_directories(local.parent_path());
    return {.site = site, .direction = Direction::download, .local_path = local, .remote_path = remote,
            .allowed_root = local.parent_path()};
}

TransferRequest upload_item(const Site& site, const fs::path& local, const std::string& remote) {
    return {.site = site, .direction = Direction::upload, .local_path = local, .remote_path = remote};
}

fs::path local_dir(const std::string& name) {
    const fs::path dir = run_dir() / ("local-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::int64_t state_done(const fs::path& states) {
    std::int64_t best = -1;
    if (!fs::exists(states)) return best;
    for (const auto& entry : fs::directory_iterator(states)) {
        if (entry.path().extension() != ".json") continue;
        if (const auto state = read_state_file(entry.path())) {
            std::int64_t done = 0;
            for (const auto& [start, pos, end] : state->segments) done += pos - start;
            best = std::max(best, done);
        }
    }
    return best;
}

// Runs the download, kills `server` (every connection cut at once, the port closed) a quarter of
// the way in, starts it again three seconds later, and expects the file whole, moved over more
// than one connection, with the workers' reconnections logged.
template <class Server>
void expect_download_survives_restart(RealEngine& real, Server& server, const TransferRequest& item, const fs::path& local,
                                      const std::string& bytes) {
    Transfer transfer;
    CancellationEvent cancel;
    std::optional<TransferState> result;
    std::string failure;
    std::jthread runner([&] {
        try {
            result = execute_item(*real.engine, item, cancel, real.engine->log, transfer).state;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    transfer.wait_for_done(static_cast<std::int64_t>(bytes.size() / 4));
    server.stop();
    std::this_thread::sleep_for(3s);
    server.start();
    runner.join();
    ASSERT_TRUE(result) << failure;
    EXPECT_EQ(*result, TransferState::done);
    EXPECT_EQ(sha256_of_file(local), sha256_of(bytes));
    EXPECT_FALSE(real.lines("Connexion #").empty());
    EXPECT_GE(transfer.peak_active.load(), 2);
}

// Runs `item` on four connections towards a full disk: StorageQuotaError after one attempt with
// its initial connections, no retries and no back-off waits.
void expect_full_disk_ends_at_once(const std::string& name, const TransferRequest& item) {
    RealEngine real(name);
    real.settings([](Settings& s) { s.zuvex_max_segments = 4; });
    CancellationEvent cancel;
    Transfer transfer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(execute_item(*real.engine, item, cancel, real.engine->log, transfer), StorageQuotaError);
    EXPECT_LE(real.sessions_opened.load(), 4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// ---------------------------------------------------------------------------------------------

TEST(EngineFaults, ServerKilledMidSegmentedDownloadAndRestarted) {
    // 6 MB/s per connection: the 48 MiB file takes a few seconds on four connections.
    PrivateVsftpd server("kill", 2161, 30700, 30719, {"local_max_rate=6000000"});
    const std::string bytes = pattern_bytes(48 * MiB, 1);
    write_file(server.root() / "big.bin", bytes);
    server.start();

    RealEngine real("kill");
    real.settings([](Settings& s) { s.zuvex_max_segments = 4; });
    const fs::path local = local_dir("kill") / "big.bin";
    expect_download_survives_restart(real, server, download_item(ftp_site(server.port()), "/big.bin", local), local,
                                     bytes);
}

TEST(EngineFaults, LinkDownForThirtySecondsIsRiddenOut) {
    VethNamespace link;
    ASSERT_TRUE(link.ok) << "cannot build the test network namespace";
    PrivateVsftpd server("netns", 2168, 30830, 30849, {"local_max_rate=4000000"}, VethNamespace::INSIDE,
                         VethNamespace::NAME);
    const std::string bytes = pattern_bytes(40 * MiB, 7);
    write_file(server.root() / "far.bin", bytes);
    server.start();

    RealEngine real("netns");
    real.settings([](Settings& s) {
        s.zuvex_max_segments = 4;
        s.timeout = 8;  // a silent link is noticed after 8 s instead of a minute
    });
    Site site = ftp_site(server.port());
    site.host = VethNamespace::INSIDE;
    const fs::path local = local_dir("netns") / "far.bin";
    const TransferRequest item = download_item(site, "/far.bin", local);
    Transfer transfer;
    CancellationEvent cancel;
    std::optional<TransferState> result;
    std::string failure;
    std::jthread runner([&] {
        try {
            result = execute_item(*real.engine, item, cancel, real.engine->log, transfer).state;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    transfer.wait_for_done(8 * MiB);
    link.link(false);
    std::this_thread::sleep_for(30s);
    link.link(true);
    runner.join();
    ASSERT_TRUE(result) << failure;
    EXPECT_EQ(*result, TransferState::done);
    EXPECT_EQ(sha256_of_file(local), sha256_of(bytes));
    EXPECT_FALSE(real.lines("Connexion #").empty());
}

TEST(EngineFaults, DriverKilledWithSigkillResumesFromItsStateFile) {
    // 2 MB/s per connection: about five seconds on four connections, so the state saved every
    // two seconds records a third of the file well before the end.
    PrivateVsftpd server("driver", 2162, 30720, 30739, {"local_max_rate=2000000"});
    const std::int64_t size = 40 * MiB;
    const std::string bytes = pattern_bytes(static_cast<std::size_t>(size), 2);
    write_file(server.root() / "resume.bin", bytes);
    server.start();

    const fs::path config = run_dir() / "config-driver";
    fs::remove_all(config);
    const fs::path local = local_dir("driver") / "resume.bin";
    const std::vector<std::string> argv = {ZUVEX_DRIVE_PATH, "-n", "4", "--config", config.string(),
                                           "ftp://tuser:tpass@127.0.0.1:2162/resume.bin", local.string()};
    std::int64_t saved = -1;
    {
        Process driver(argv, run_dir() / "driver-first.log");
        const auto end = std::chrono::steady_clock::now() + 120s;
        while ((saved = state_done(config / "states")) < size / 3) {
            ASSERT_LT(std::chrono::steady_clock::now(), end);
            std::this_thread::sleep_for(20ms);
        }
        driver.kill_group(SIGKILL);
    }
    ASSERT_TRUE(fs::exists(local.string() + ".zuvexpart"));
    ASSERT_FALSE(fs::exists(local));

    const fs::path output = run_dir() / "driver-second.log";
    Process again(argv, output);
    EXPECT_EQ(again.wait(), 0);
    std::ifstream in(output);
    const std::string report((std::istreambuf_iterator<char>(in)), {});
    std::smatch moved;
    ASSERT_TRUE(std::regex_search(report, moved, std::regex("moved=(\\d+)"))) << report;
    EXPECT_NE(report.find("result=done"), std::string::npos) << report;
    // Only what the state did not record comes again (the state may be newer than `saved`).
    EXPECT_LE(std::stoll(moved[1]), size - saved) << report;
    EXPECT_EQ(sha256_of_file(local), sha256_of(bytes));
    EXPECT_EQ(state_done(config / "states"), -1);  // cleared after success
}

TEST(EngineFaults, PerAddressCapBelowSegmentCountIsLearnedAndLaterTransfersRespectIt) {
    PrivateVsftpd server("cap", 2163, 30740, 30759, {"max_per_ip=3", "local_max_rate=8000000"});
    const std::string bytes = pattern_bytes(32 * MiB, 3);
    write_file(server.root() / "capped.bin", bytes);
    server.start();

    RealEngine real("cap");
    real.settings([](Settings& s) {
        s.zuvex_max_segments = 8;
        s.zuvex_initial_segments = 4;
    });
    const fs::path dir = local_dir("cap");
    const Site site = ftp_site(server.port());
    CancellationEvent cancel;
    Transfer first;
    EXPECT_EQ(execute_item(*real.engine, download_item(site, "/capped.bin", dir / "a.bin"), cancel, real.engine->log,
                           first)
                  .state,
              TransferState::done);
    EXPECT_EQ(sha256_of_file(dir / "a.bin"), sha256_of(bytes));
    EXPECT_EQ(real.lines("[Zuvex] Limite de connexions apprise pour 127.0.0.1 : ").size(), 1u);
    EXPECT_LE(real.engine->max_connections_for(site), 3);
    EXPECT_LE(real.refusals.load(), 2);

    std::this_thread::sleep_for(1s);  // vsftpd's session processes of the first run wind down
    const int refused_before = real.refusals.load();
    Transfer second;
    EXPECT_EQ(execute_item(*real.engine, download_item(site, "/capped.bin", dir / "b.bin"), cancel, real.engine->log,
                           second)
                  .state,
              TransferState::done);
    EXPECT_EQ(real.refusals.load(), refused_before);
    EXPECT_LE(second.peak_active.load(), 3);
    EXPECT_EQ(sha256_of_file(dir / "b.bin"), sha256_of(bytes));
}

TEST(EngineFaults, WrongPasswordIsPermanentAndTriedOnce) {
    PrivateVsftpd server("deny", 2164, 30760, 30769);
    write_file(server.root() / "x.bin", "x");
    server.start();
    RealEngine real("deny");
    Site site = ftp_site(server.port());
    site.password = "wrong-password";
    CancellationEvent cancel;
    Transfer transfer;
    EXPECT_THROW(execute_item(*real.engine, download_item(site, "/x.bin", local_dir("deny") / "x.bin"), cancel,
                              real.engine->log, transfer),
                 PermissionDeniedError);
    EXPECT_EQ(real.sessions_opened.load(), 0);
}

TEST(EngineFaults, FullLocalDiskEndsTheDownloadAtOnce) {
    PrivateVsftpd server("full", 2165, 30770, 30779);
    write_file(server.root() / "big.bin", pattern_bytes(24 * MiB, 5));
    server.start();
    const SmallTmpfs disk(run_dir() / "small-tmpfs", "8m");
    ASSERT_TRUE(disk.mounted);
    const fs::path& mount_point = disk.path();

    expect_full_disk_ends_at_once("full", download_item(ftp_site(server.port()), "/big.bin", mount_point / "big.bin"));
}

TEST(EngineFaults, CancelKeepsPartialAndStateAndARetryResumes) {
    PrivateVsftpd server("cancel", 2166, 30780, 30799, {"local_max_rate=4000000"});
    const std::string bytes = pattern_bytes(32 * MiB, 6);
    write_file(server.root() / "c.bin", bytes);
    server.start();
    RealEngine real("cancel");
    real.settings([](Settings& s) { s.zuvex_max_segments = 4; });
    const fs::path local = local_dir("cancel") / "c.bin";
    const Site site = ftp_site(server.port());
    {
        CancellationEvent cancel;
        Transfer transfer;
        std::jthread canceller([&] {
            transfer.wait_for_done(8 * MiB);
            cancel.set();
        });
        EXPECT_THROW(execute_item(*real.engine, download_item(site, "/c.bin", local), cancel, real.engine->log, transfer),
                     TransferCancelled);
    }
    EXPECT_TRUE(fs::exists(local.string() + ".zuvexpart"));
    EXPECT_GE(state_done(real.folder / "states"), 8 * MiB);
    CancellationEvent fresh;
    Transfer again;
    EXPECT_EQ(execute_item(*real.engine, download_item(site, "/c.bin", local), fresh, real.engine->log, again).state,
              TransferState::done);
    EXPECT_EQ(sha256_of_file(local), sha256_of(bytes));
    EXPECT_EQ(real.lines("[Zuvex] Reprise segmentée : ").size(), 1u);
}

TEST(EngineFaults, QueueRunsAtMostThreeOfTenItems) {
    PrivateVsftpd server("queue", 2167, 30800, 30829, {"local_max_rate=3000000"});
    for (int i = 0; i < 10; ++i) write_file(server.root() / ("q" + std::to_string(i)), pattern_bytes(2 * MiB, 10 + i));
    server.start();
    RealEngine real("queue");
    real.settings([](Settings& s) { s.max_concurrent_transfers = 3; });
    const fs::path dir = local_dir("queue");
    const Site site = ftp_site(server.port());
    QueueManager queue(*real.engine, {});
    std::vector<ItemPtr> items;
    for (int i = 0; i < 10; ++i) {
        items.push_back(
            std::make_shared<QueueItem>(download_item(site, "/q" + std::to_string(i), dir / ("q" + std::to_string(i)))));
    }
    queue.add(items);
    int peak = 0;
    int finished = 0;
    bool empty = false;
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!empty && std::chrono::steady_clock::now() < end) {
        int running = 0;
        for (const auto& item : items) running += item->state() == TransferState::running;
        peak = std::max(peak, running);
        for (const auto& event : queue.take_events()) {
            if (event.kind == QueueEventKind::queue_empty) empty = true;
            else if (event.kind == QueueEventKind::done) ++finished;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(empty);
    EXPECT_EQ(finished, 10);
    EXPECT_EQ(peak, 3);
}

// --- SFTP through the shared OpenSSH peer (port 2222) ----------------------------------------

Site sftp_site() {
    Site site = ftp_site(2222);
    site.protocol = "sftp";
    site.encryption = "auto";
    return site;
}

fs::path sftp_data() { return testing_support::run_dir() / "openssh" / "data"; }

TEST(EngineSftp, SegmentedDownloadAndUploadKeepEveryByte) {
    const fs::path data = sftp_data() / "engine-it";
    fs::create_directories(data);
    chown_to_tuser(data);
    const std::string bytes = pattern_bytes(24 * MiB, 21);
    write_file(data / "down.bin", bytes);

    RealEngine real("sftp");
    real.settings([](Settings& s) { s.zuvex_max_segments = 4; });
    CancellationEvent cancel;
    const fs::path dir = local_dir("sftp");
    Transfer down;
    EXPECT_EQ(execute_item(*real.engine, download_item(sftp_site(), (data / "down.bin").string(), dir / "down.bin"),
                           cancel, real.engine->log, down)
                  .state,
              TransferState::done);
    EXPECT_EQ(sha256_of_file(dir / "down.bin"), sha256_of(bytes));
    EXPECT_GE(down.peak_active.load(), 2);

    Transfer upload;
    EXPECT_EQ(execute_item(*real.engine, upload_item(sftp_site(), dir / "down.bin", (data / "up.bin").string()), cancel,
                           real.engine->log, upload)
                  .state,
              TransferState::done);
    EXPECT_EQ(sha256_of_file(data / "up.bin"), sha256_of(bytes));
    EXPECT_EQ(upload.mode_text, "Zuvex x4");
}

TEST(EngineSftp, ServerKilledMidSegmentedDownloadAndRestarted) {
    PrivateSshd server("kill", 2169);
    const fs::path data = sftp_data() / "engine-it-kill";
    fs::create_directories(data);
    chown_to_tuser(data);
    const std::string bytes = pattern_bytes(48 * MiB, 22);
    write_file(data / "big.bin", bytes);
    server.start();

    RealEngine real("sftp-kill");
    real.settings([](Settings& s) {
        s.zuvex_max_segments = 4;
        s.speed_limit_down_kbs = 8000;  // a few seconds for the whole file, over all connections
    });
    Site site = sftp_site();
    site.port = server.port();
    const fs::path local = local_dir("sftp-kill") / "big.bin";
    expect_download_survives_restart(real, server, download_item(site, (data / "big.bin").string(), local), local, bytes);
}

TEST(EngineSftp, FullRemoteDiskEndsTheUploadAtOnce) {
    const SmallTmpfs disk(sftp_data() / "engine-it-full", "8m");
    ASSERT_TRUE(disk.mounted);
    const fs::path dir = local_dir("sftp-full");
    write_file(dir / "big.bin", pattern_bytes(24 * MiB, 23));
    expect_full_disk_ends_at_once("sftp-full", upload_item(sftp_site(), dir / "big.bin", (disk.path() / "big.bin").string()));
}

TEST(EngineSftp, ReadOnlyLocalDiskEndsTheDownloadAtOnceInFrench) {
    const fs::path data = sftp_data() / "engine-it-ro";
    fs::create_directories(data);
    chown_to_tuser(data);
    write_file(data / "x.bin", pattern_bytes(100000, 24));
    const SmallTmpfs disk(run_dir() / "readonly-tmpfs", "1m", MS_RDONLY);
    ASSERT_TRUE(disk.mounted);
    RealEngine real("sftp-ro");
    CancellationEvent cancel;
    Transfer transfer;
    const fs::path local = disk.path() / "sub" / "x.bin";
    const TransferRequest item{.site = sftp_site(), .direction = Direction::download, .local_path = local,
                               .remote_path = (data / "x.bin").string(), .allowed_root = disk.path()};
    try {
        execute_item(*real.engine, item, cancel, real.engine->log, transfer);
        ADD_FAILURE() << "a download into a read-only disk succeeded";
    } catch (const PermissionDeniedError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Système de fichiers local en lecture seule : '" + (disk.path() / "sub").string() + "'");
    }
    EXPECT_EQ(real.sessions_opened.load(), 1);
}

TEST(EngineSftp, PermissionDeniedUploadIsPermanentAndTriedOnce) {
    const fs::path dir = local_dir("sftp-deny");
    write_file(dir / "x.bin", "data");
    RealEngine real("sftp-deny");
    CancellationEvent cancel;
    Transfer transfer;
    // tuser may not create files in the root folder.
    EXPECT_THROW(execute_item(*real.engine, upload_item(sftp_site(), dir / "x.bin", "/zuvex-denied.bin"), cancel,
                              real.engine->log, transfer),
                 PermissionDeniedError);
    EXPECT_EQ(real.sessions_opened.load(), 1);
}

}  // namespace
}  // namespace zuvex::it
