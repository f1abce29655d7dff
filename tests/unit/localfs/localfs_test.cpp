/*
 * Exercises the local side of the file manager on a real file system: turning typed text into
 * paths, reading folders, moving and copying, and the background worker. Tests that touch files
 * derive from Scratch and work in a folder of their own below the temporary directory. Copies
 * report their progress and can be stopped through a control object. The worker test runs jobs on
 * another thread, so it shares its log under a mutex and waits on a condition variable instead of
 * sleeping.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "localfs/local_folder.h"
#include "localfs/local_ops.h"
#include "localfs/local_paths.h"
#include "localfs/local_worker.h"

namespace zuvex {
namespace {

namespace fs = std::filesystem;

class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests apart that run at the same time in several
        // processes.
        root = fs::temp_directory_path() / ("zuvex-localfs-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a killed run with the same process id may have left, since the tests count
        // the entries they find.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // Creates missing parent folders, so a test can name a deep path directly. The stream is a
    // temporary that is closed at the end of its statement, so the text is in the file when write
    // returns.
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, so tests about absence ask fs::exists
    // instead.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path root;
};

TEST(LocalPaths, TypedTextsBecomeAbsoluteFolders) {
    ::setenv("ZUVEX_T_DIR", "/srv/data", 1);
    ::unsetenv("ZUVEX_T_UNSET");
    const std::string home = std::getenv("HOME");
    struct Case {
        const char* typed;
        std::string expected;
    } cases[] = {
        {"  /tmp/x/  ", "/tmp/x"},
        {"\"/tmp/with blank\"", "/tmp/with blank"},
        {" \"/tmp/q\" ", "/tmp/q"},
        {"~", home},
        {"~/Documents", home + "/Documents"},
        {"$ZUVEX_T_DIR/a", "/srv/data/a"},
        {"${ZUVEX_T_DIR}/b", "/srv/data/b"},
        {"%ZUVEX_T_DIR%/c", "/srv/data/c"},
        {"$ZUVEX_T_UNSET/d", "/base/$ZUVEX_T_UNSET/d"},
        {"%ZUVEX_T_UNSET%", "/base/%ZUVEX_T_UNSET%"},
        {"50% off", "/base/50% off"},
        {"rel/../other/./x", "/base/other/x"},
        {"/a//b/../c", "/a/c"},
        {"/", "/"},
        {"", "/base"},
    };
    // Relative results are placed below /base and normalised, so "rel/../other/./x" becomes
    // /base/other/x. A variable that is not set stays as typed: "$ZUVEX_T_UNSET/d" becomes
    // /base/$ZUVEX_T_UNSET/d. A lone percent sign, as in "50% off", is ordinary text.
    for (const Case& c : cases) EXPECT_EQ(expand_local_path(c.typed, "/base"), fs::path(c.expected)) << c.typed;
}

TEST(LocalFolder, TypeTexts) {
    struct Case {
        const char* name;
        bool dir;
        const char* text;
    } cases[] = {
        {"film.mkv.zuvexpart", false, "Téléchargement Zuvex partiel"},
        {"archive.tar.gz", false, "Fichier GZ"},
        {"README", false, "Fichier"},
        {".gitignore", false, "Fichier GITIGNORE"},
        {"photos.d", true, "Dossier de fichiers"},
        {"part.zuvexpart", true, "Téléchargement Zuvex partiel"},
    };
    // The .zuvexpart ending goes before the folder test: "part.zuvexpart" is shown as a partial
    // download even as a folder, while "photos.d" is a plain folder.
    for (const Case& c : cases) EXPECT_EQ(local_type_text(c.name, c.dir), c.text) << c.name;
}

TEST(LocalFolder, ParentFolder) {
    EXPECT_EQ(parent_folder("/"), std::nullopt);
    EXPECT_EQ(parent_folder("/home"), fs::path("/"));
    EXPECT_EQ(parent_folder("/home/user/"), fs::path("/home"));
}

TEST_F(Scratch, ReadingLeavesOutHiddenAndUnreadableEntries) {
    write(root / "visible.txt", "12345");
    write(root / ".cache", "x");
    fs::create_directories(root / "dossier");
    fs::create_symlink("visible.txt", root / "lien");
    // A dangling link: its target cannot be examined, so the reader has to leave it out and not
    // fail the whole folder.
    fs::create_symlink("absent", root / "cassé");
    auto names = [](const LocalFolder& folder) {
        std::map<std::string, LocalEntry> by_name;
        for (const LocalEntry& entry : folder.entries) by_name[entry.name] = entry;
        return by_name;
    };
    auto shown = names(read_local_folder(root, false));
    // visible.txt, dossier and lien remain. The count comes first because operator[] below would
    // add an empty entry for a name that is missing.
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown.count(".cache"), 0u);
    EXPECT_EQ(shown.count("cassé"), 0u);
    EXPECT_EQ(shown["visible.txt"].size, 5);
    EXPECT_TRUE(shown["dossier"].is_dir);
    EXPECT_TRUE(shown["lien"].is_link);
    // The size is that of the target, 5 bytes, and not the 11 characters of the link text
    // "visible.txt".
    EXPECT_EQ(shown["lien"].size, 5);
    // 1e9 seconds after 1970 falls in September 2001, so a file written just now must lie beyond
    // it, while a time left at zero does not.
    EXPECT_GT(shown["visible.txt"].mtime, 1e9);
    EXPECT_EQ(names(read_local_folder(root, true)).count(".cache"), 1u);

    // A folder that cannot be read is reported in the error field of the result, not by an
    // exception.
    const LocalFolder missing = read_local_folder(root / "absent", false);
    EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
}

TEST_F(Scratch, MoveIntoReplacesFilesAndGoesIntoFoldersOfTheSameName) {
    write(root / "src/a.txt", "new");
    write(root / "dest/a.txt", "old");
    move_into(root / "src/a.txt", root / "dest");
    EXPECT_EQ(read(root / "dest/a.txt"), "new");
    EXPECT_FALSE(fs::exists(root / "src/a.txt"));

    write(root / "src/d/in.txt", "in");
    write(root / "dest/d/other.txt", "o");
    // The destination already has a folder d, so the source goes inside it as dest/d/d. This
    // differs from copy_into, which merges folders of the same name.
    move_into(root / "src/d", root / "dest");
    EXPECT_EQ(read(root / "dest/d/d/in.txt"), "in");
    EXPECT_EQ(read(root / "dest/d/other.txt"), "o");

    write(root / "tree/sub/x", "x");
    // A folder cannot be moved below itself; the check after it makes sure that the refusal left
    // the tree in place.
    EXPECT_THROW(move_into(root / "tree", root / "tree/sub"), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(root / "tree/sub/x"));
}

TEST_F(Scratch, CopyIntoMergesFoldersKeepsTimesAndRefusesItself) {
    write(root / "src/d/a.txt", "A");
    write(root / "src/d/sub/b.txt", "B");
    write(root / "dest/d/a.txt", "old");
    write(root / "dest/d/keep.txt", "K");
    // Two days back, so that a copy stamped with the current time cannot pass for one that kept
    // the time of its source.
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(root / "src/d/a.txt", stamp);
    copy_into(root / "src/d", root / "dest");
    EXPECT_EQ(read(root / "dest/d/a.txt"), "A");
    EXPECT_EQ(read(root / "dest/d/sub/b.txt"), "B");
    EXPECT_EQ(read(root / "dest/d/keep.txt"), "K");
    EXPECT_EQ(fs::last_write_time(root / "dest/d/a.txt"), stamp);
    EXPECT_TRUE(fs::exists(root / "src/d/a.txt"));

    // The refusal has to come before the first folder is created, as the next check shows:
    // otherwise the copy would walk into its own output.
    EXPECT_THROW(copy_into(root / "src", root / "src/d"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(root / "src/d/src"));
    EXPECT_THROW(copy_into(root / "absent", root / "dest"), fs::filesystem_error);
    ::mkfifo((root / "fifo").c_str(), 0600);
    copy_into(root / "fifo", root / "dest");  // neither file nor folder: skipped
    EXPECT_FALSE(fs::exists(root / "dest/fifo"));
}

// A copy cancelled midway, or failing midway, leaves the file it was to replace as it was and no
// partial file beside it; the bytes copied are counted as they go.
TEST_F(Scratch, CancelledCopiesLeaveTheOldFileAndNoPartialOne) {
    write(root / "src/big.bin", std::string(5 << 20, 'n'));
    write(root / "dest/big.bin", "ancien");
    CancellationEvent stop;
    std::int64_t counted = 0;
    // The callback receives the bytes of each step, not a running total. It asks for the stop from
    // inside the copy once 2 MiB are counted, so the cancellation falls at a fixed point and needs
    // no second thread.
    const LocalOpControl control{stop.token(), [&](std::int64_t bytes) {
                                     counted += bytes;
                                     if (counted >= (2 << 20)) stop.set();
                                 }};
    try {
        copy_into(root / "src/big.bin", root / "dest", control);
        // Reached when the copy ran to its end. FAIL returns from the test, so the checks below do
        // not run on a finished copy.
        FAIL() << "not cancelled";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::operation_canceled);
    }
    // Exact equality means that the reported steps land on 2 MiB and that nothing more is counted
    // after the stop.
    EXPECT_EQ(counted, 2 << 20);
    EXPECT_EQ(read(root / "dest/big.bin"), "ancien");
    // One entry, the old big.bin: a temporary file left beside it would make this 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "dest"), fs::directory_iterator()), 1);

    std::int64_t whole = 0;
    // With a default token nothing asks for a stop, and the same copy now replaces the six bytes
    // of "ancien" with all 5242880.
    copy_into(root / "src/big.bin", root / "dest", {{}, [&](std::int64_t bytes) { whole += bytes; }});
    EXPECT_EQ(whole, 5 << 20);
    EXPECT_EQ(fs::file_size(root / "dest/big.bin"), 5u << 20);
}

// Jobs run one after the other in order; a cancel reaches the running job and those waiting,
// not those queued afterwards.
TEST(LocalWorker, RunsInOrderAndCancelsTheBatch) {
    LocalWorker worker;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> log;
    // Runs on the worker's thread while the test reads the log on its own, hence the lock around
    // the change.
    auto note = [&](std::string what) {
        std::lock_guard guard(lock);
        log.push_back(std::move(what));
        changed.notify_all();
    };
    worker.run([&](const CancelToken& cancel, std::atomic<std::int64_t>& bytes) {
        // Added before the note, so that once the log shows the start the test can count on
        // bytes_done being 7.
        bytes += 7;
        note("first started");
        // Holds the worker here until the cancel arrives, which keeps the second job waiting in
        // the queue.
        cancel.wait_for(30);
        note(cancel.cancelled() ? "first cancelled" : "first timed out");
    });
    worker.run([&](const CancelToken& cancel, std::atomic<std::int64_t>&) { note(cancel.cancelled() ? "second cancelled" : "second ran"); });
    {
        std::unique_lock guard(lock);
        // Without this wait the cancel could arrive before the first job has begun, and the test
        // would not cover a running job.
        changed.wait(guard, [&] { return !log.empty(); });
    }
    EXPECT_EQ(worker.bytes_done(), 7);
    worker.cancel();
    // Queued after the cancel, so it must get a token that is not cancelled.
    worker.run([&](const CancelToken& cancel, std::atomic<std::int64_t>&) { note(cancel.cancelled() ? "third cancelled" : "third ran"); });
    std::unique_lock guard(lock);
    // The time limit turns a stuck worker into a failure instead of a hang. The lock is held again
    // when the wait returns, so the log can be compared below.
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return log.size() == 4; }));
    EXPECT_EQ(log, (std::vector<std::string>{"first started", "first cancelled", "second cancelled", "third ran"}));
}

}  // namespace
}  // namespace zuvex
