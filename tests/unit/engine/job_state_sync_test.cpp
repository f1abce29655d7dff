// The resume state of a download never claims bytes that are not on the disk: the partial file
// is synced before each save that records new positions, and a failed sync keeps the old state.
#include "engine/file_io.h"
#include "engine/resume_state.h"
#include "engine/transfer_job.h"
#include "engine_harness.h"

namespace zuvex::testing_support {
namespace {

constexpr std::int64_t MiB = 1048576;

class JobStateSync : public EngineHarness {
protected:
    std::unique_ptr<TransferJob> job(Direction direction) {
        request = direction == Direction::download ? download("f.bin") : upload("f.bin");
        auto made = std::make_unique<TransferJob>(*engine, request, cancel, engine->log);
        made->size = 4 * MiB;
        made->part_path = root / "local" / "f.bin.zuvexpart";
        made->state_path = root / "config" / "state.json";
        write_local(made->part_path, std::string(4 * MiB, 'x'));
        made->sync_data = [this, path = made->state_path](const fs::path& synced) {
            // What the state says at the moment of the sync: it must not yet know the new positions.
            calls.push_back({synced, positions(path)});
            return sync_succeeds;
        };
        return made;
    }
    // The recorded positions, or empty when there is no state file.
    static std::vector<std::int64_t> positions(const fs::path& path) {
        std::vector<std::int64_t> found;
        if (const auto state = read_state_file(path)) {
            for (const auto& [start, pos, end] : state->segments) found.push_back(pos);
        }
        return found;
    }
    struct SyncCall {
        fs::path path;
        std::vector<std::int64_t> state_at_sync;
    };

    TransferRequest request;
    CancellationEvent cancel;
    std::vector<SyncCall> calls;
    bool sync_succeeds = true;
};

TEST_F(JobStateSync, DataIsSyncedBeforeTheStateThatClaimsIt) {
    auto download = job(Direction::download);
    download->set_segments({{0, MiB, 2 * MiB, false}, {2 * MiB, 3 * MiB, 4 * MiB, false}});
    download->save_state();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, download->part_path);
    EXPECT_TRUE(calls[0].state_at_sync.empty());  // synced before the state was written
    EXPECT_EQ(positions(download->state_path), (std::vector<std::int64_t>{MiB, 3 * MiB}));

    // Nothing moved since: the state is rewritten without another sync.
    download->save_state();
    EXPECT_EQ(calls.size(), 1u);

    download->set_segments({{0, 2 * MiB, 2 * MiB, false}, {2 * MiB, 3 * MiB, 4 * MiB, false}});
    download->save_state();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].state_at_sync, (std::vector<std::int64_t>{MiB, 3 * MiB}));
    EXPECT_EQ(positions(download->state_path), (std::vector<std::int64_t>{2 * MiB, 3 * MiB}));
}

TEST_F(JobStateSync, AFailedSyncLeavesThePreviousStateAndIsTriedAgain) {
    auto download = job(Direction::download);
    download->set_segments({{0, MiB, 4 * MiB, false}});
    download->save_state();
    sync_succeeds = false;
    download->set_segments({{0, 3 * MiB, 4 * MiB, false}});
    download->save_state();
    EXPECT_EQ(positions(download->state_path), (std::vector<std::int64_t>{MiB}));
    sync_succeeds = true;
    download->save_state();
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(positions(download->state_path), (std::vector<std::int64_t>{3 * MiB}));
}

TEST_F(JobStateSync, AFailedFirstSyncWritesNoState) {
    auto download = job(Direction::download);
    sync_succeeds = false;
    download->set_segments({{0, MiB, 4 * MiB, false}});
    download->save_state();
    EXPECT_FALSE(fs::exists(download->state_path));
}

TEST_F(JobStateSync, UploadsHaveNoLocalDataToSync) {
    auto upload = job(Direction::upload);
    upload->set_segments({{0, MiB, 4 * MiB, false}});
    upload->save_state();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(positions(upload->state_path), (std::vector<std::int64_t>{MiB}));
}

TEST_F(JobStateSync, TheDefaultSyncReachesTheFile) {
    const fs::path file = root / "local" / "synced.bin";
    write_local(file, "data");
    EXPECT_TRUE(sync_file_data(file));
    EXPECT_FALSE(sync_file_data(root / "local" / "missing.bin"));
}

}  // namespace
}  // namespace zuvex::testing_support
