/*
 * Checks the two planners that turn chosen files and folders into a list of TransferRequest before
 * anything is transferred. Upload plans are made from real files and links in a run folder, and
 * their remote paths, sizes and flags are compared. Download plans walk a remote tree through a
 * session, either an in-memory server or a scripted one, and create the local folders as they go.
 * Both walks must leave out links to folders found on the way, visit a folder once, and stop when
 * the token is cancelled.
 */
#include "transfers/transfer_plans.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "fakes/memory_session.h"
#include "security/errors.h"
#include "support/run_folder.h"

namespace zuvex {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders, so a test can name a nested path directly. The stream is a
// temporary: it is closed, and its bytes flushed, by the end of the statement, so the sizes read
// later by the planner are final.
void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Keeps the order of the plan, so comparing the result with a list checks the order too.
std::vector<std::string> remote_paths(const std::vector<TransferRequest>& requests) {
    std::vector<std::string> paths;
    for (const TransferRequest& request : requests) paths.push_back(request.remote_path);
    return paths;
}

struct Logged {
    std::vector<std::pair<std::string, std::string>> lines;
    // The returned function holds this object's address, so the Logged must stay in place for as
    // long as the planner may log. The views are copied into strings, as they may not outlive the
    // call.
    LogFn fn() {
        return [this](std::string_view kind, std::string_view message) { lines.emplace_back(kind, message); };
    }
    // The kind must match exactly, the message only has to contain the part.
    bool has(const std::string& kind, const std::string& part) const {
        for (const auto& [k, m] : lines)
            if (k == kind && m.find(part) != std::string::npos) return true;
        return false;
    }
};

Site any_site() {
    Site site;
    site.host = "127.0.0.1";
    return site;
}

// ---- uploads ----

TEST(PlanUpload, FolderBecomesRemoteFolderWalkedTopDownWithItsFilesAndEmptyFolders) {
    const testing_support::RunFolder local;
    const fs::path tree = local.path() / "photos été";
    write(tree / "b.txt", "bb");
    write(tree / "a.txt", "a");
    write(tree / "sous dossier" / "c #1.txt", "ccc");
    fs::create_directories(tree / "vide");
    fs::create_directories(tree / "que des vides" / "x");

    // The chosen path ends in "/", which leaves its last component empty for std::filesystem; the
    // folder must still arrive as "photos été" and not spill its content into /srv/in.
    const UploadPlan plan = plan_upload(any_site(), {tree.string() + "/"}, local.path(), "/srv/in");

    // b.txt was written first and a.txt is expected first: directory iteration has no specified
    // order, so the planner has to impose one.
    EXPECT_EQ(remote_paths(plan.files),
              (std::vector<std::string>{"/srv/in/photos été/a.txt", "/srv/in/photos été/b.txt",
                                        "/srv/in/photos été/sous dossier/c #1.txt"}));
    for (const TransferRequest& request : plan.files) {
        EXPECT_EQ(request.direction, Direction::upload);
        // Files found inside a folder ask for their remote parents to be made, as these may not
        // exist yet.
        EXPECT_TRUE(request.make_dirs);
        EXPECT_EQ(request.size, static_cast<std::int64_t>(fs::file_size(request.local_path)));
    }
    // The folder "que des vides" is not listed itself: it holds x, and the path of x already
    // implies it.
    EXPECT_EQ(plan.empty_folders,
              (std::vector<std::string>{"/srv/in/photos été/que des vides/x", "/srv/in/photos été/vide"}));
}

TEST(PlanUpload, SingleFilesGoBesideTheTargetWithoutMakeDirsAndRelativePathsCountFromTheBase) {
    const testing_support::RunFolder local;
    write(local.path() / "un.bin", "1234");
    // Three choices give one request: "un.bin" is resolved against the base folder, "absent" does
    // not exist and /dev/null is not a regular file, so the last two are dropped. With "/" as
    // target the join must give "/un.bin", without a doubled slash.
    const UploadPlan plan = plan_upload(any_site(), {"un.bin", local.path() / "absent", "/dev/null"}, local.path(), "/");
    ASSERT_EQ(plan.files.size(), 1U);
    EXPECT_EQ(plan.files[0].remote_path, "/un.bin");
    EXPECT_EQ(plan.files[0].local_path, local.path() / "un.bin");
    EXPECT_EQ(plan.files[0].size, 4);
    EXPECT_FALSE(plan.files[0].make_dirs);
    EXPECT_TRUE(plan.empty_folders.empty());
}

TEST(PlanUpload, LinksInsideAFolderAreNotFollowedSoALinkCycleEnds) {
    const testing_support::RunFolder local;
    const fs::path tree = local.path() / "arbre";
    write(tree / "vrai.txt", "x");
    fs::create_directory_symlink("..", tree / "boucle");               // back up: a cycle
    fs::create_directory_symlink(local.path(), tree / "ailleurs");      // elsewhere
    fs::create_symlink(tree / "vrai.txt", tree / "lien fichier.txt");  // a file link
    Logged log;

    const UploadPlan plan = plan_upload(any_site(), {tree}, local.path(), "/d", {}, log.fn());

    // The exact list shows that none of the three links added a file. Following "boucle" would
    // lead to the parent of "arbre", and from there into "arbre" again.
    EXPECT_EQ(remote_paths(plan.files), (std::vector<std::string>{"/d/arbre/vrai.txt"}));
    EXPECT_TRUE(log.has("status", "Lien symbolique non suivi : " + (tree / "boucle").string()));
    EXPECT_TRUE(log.has("status", "Lien symbolique non suivi : " + (tree / "lien fichier.txt").string()));
}

TEST(PlanUpload, AChosenLinkIsFollowedUnderItsOwnNameAndAFolderReachedTwiceIsWalkedOnce) {
    const testing_support::RunFolder local;
    write(local.path() / "reel" / "f.txt", "f");
    write(local.path() / "cible.txt", "cible");
    fs::create_directory_symlink(local.path() / "reel", local.path() / "raccourci");
    fs::create_symlink(local.path() / "cible.txt", local.path() / "alias.txt");

    // "reel" is walked first; "raccourci" and "reel/" both resolve to that same folder and add
    // nothing. "alias.txt" is a chosen link to a file, so it is sent under its own name with the
    // content of cible.txt.
    const UploadPlan plan = plan_upload(any_site(), {"reel", "raccourci", "reel/", "alias.txt"}, local.path(), "/r");

    // "raccourci" leads to the folder already walked as "reel".
    EXPECT_EQ(remote_paths(plan.files), (std::vector<std::string>{"/r/reel/f.txt", "/r/alias.txt"}));
    // The engine never reads through a link: the request names the file itself.
    EXPECT_EQ(plan.files[1].local_path, fs::canonical(local.path() / "cible.txt"));
    // The length of "cible", the target's content.
    EXPECT_EQ(plan.files[1].size, 5);
}

TEST(PlanUpload, StopsAtOnceWhenCancelled) {
    const testing_support::RunFolder local;
    for (int i = 0; i < 20; ++i) write(local.path() / "t" / ("f" + std::to_string(i)), "x");
    CancellationEvent cancel;
    // Set before the call: the twenty files exist, so an empty plan can only come from the
    // cancellation.
    cancel.set();
    EXPECT_TRUE(plan_upload(any_site(), {local.path() / "t"}, local.path(), "/", cancel.token()).files.empty());
}

// ---- downloads ----

class RemoteTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The session shares the server object, so files a test adds after SetUp still appear in
        // its listings.
        session = std::make_unique<fakes::MemorySession>(server->site(), NetTuning{}, LogFn{}, nullptr, server);
        session->connect();
    }
    // Carries a bare name; the full path comes from the remote base given to the planner, so
    // "docs" under "/pub" is listed as "/pub/docs".
    RemoteEntry folder(const std::string& name) {
        RemoteEntry entry;
        entry.name = name;
        entry.is_dir = true;
        return entry;
    }

    std::shared_ptr<fakes::MemoryServer> server = std::make_shared<fakes::MemoryServer>();
    std::unique_ptr<fakes::MemorySession> session;
    const testing_support::RunFolder local;
};

TEST_F(RemoteTree, WalksDepthFirstCreatingEveryLocalFolderAndKeepingTheChosenRoot) {
    server->put_file("/pub/docs/a.txt", "aa", 1700000000.0);
    server->put_file("/pub/docs/sous/b.txt", "bbb");
    server->make_dir("/pub/docs/vide");
    server->make_dir("/pub/docs/sous/vide aussi");
    const fs::path target = local.path() / "ici";

    const DownloadPlan plan = plan_download_tree(*session, server->site(), {folder("docs")}, "/pub", target);

    EXPECT_TRUE(plan.error.empty()) << plan.error;
    std::vector<std::string> paths = remote_paths(plan.files);
    // Sorted first, since this test is about which files are found and not about their order.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/pub/docs/a.txt", "/pub/docs/sous/b.txt"}));
    for (const TransferRequest& request : plan.files) {
        EXPECT_EQ(request.direction, Direction::download);
        EXPECT_EQ(request.allowed_root, target);
        // The folder is there as soon as the plan returns, before any transfer has run.
        EXPECT_TRUE(fs::is_directory(request.local_path.parent_path()));
    }
    // No request ever names an empty folder, so it exists locally only if the planner made it.
    EXPECT_TRUE(fs::is_directory(target / "docs" / "vide"));
    EXPECT_TRUE(fs::is_directory(target / "docs" / "sous" / "vide aussi"));
    const auto a = std::find_if(plan.files.begin(), plan.files.end(),
                                [](const TransferRequest& r) { return r.remote_path == "/pub/docs/a.txt"; });
    EXPECT_EQ(a->local_path, target / "docs" / "a.txt");
    EXPECT_EQ(a->size, 2);
    EXPECT_EQ(a->mtime, 1700000000.0);
}

TEST_F(RemoteTree, AListingFailureStopsTheWalkAndKeepsWhatWasFound) {
    server->put_file("/pub/z/premier.txt", "1");
    // The stack takes the last chosen folder first: "z" is listed, then "a" does not exist.
    std::vector<RemoteEntry> chosen = {folder("a"), folder("z")};

    const DownloadPlan plan = plan_download_tree(*session, server->site(), chosen, "/pub", local.path());

    // A failed listing does not throw out of the planner: its text goes into plan.error, next to
    // the files already found.
    EXPECT_EQ(remote_paths(plan.files), (std::vector<std::string>{"/pub/z/premier.txt"}));
    EXPECT_FALSE(plan.error.empty());
}

// A server whose listings are scripted: links, and a folder that contains itself without end.
class ScriptedSession final : public RemoteSession {
public:
    ScriptedSession() : RemoteSession(Site{}, NetTuning{}) {}
    std::map<std::string, std::vector<RemoteEntry>> listings;
    bool endless = false;
    // Counted before the lookup, so a listing that fails is counted as well.
    int listed = 0;

    RemoteSession& connect() override { return *this; }
    void close() noexcept override {}
    std::vector<RemoteEntry> listdir(const std::string& path) override {
        ++listed;
        cwd = path;
        // The same child for whatever path is asked, so each level reveals one more below it.
        if (endless) return {RemoteEntry{.name = "encore", .is_dir = true}};
        // A path that was not scripted throws std::out_of_range instead of passing for an empty
        // folder.
        return listings.at(path);
    }
    void mkdir(const std::string&) override {}
    void rmdir(const std::string&) override {}
    void delete_file(const std::string&) override {}
    void rename(const std::string&, const std::string&) override {}
    void chmod(const std::string&, int) override {}
    // No size or time is offered here, so the sizes of a plan have to come from the listing.
    std::optional<std::int64_t> size(const std::string&) override { return std::nullopt; }
    std::optional<double> mtime(const std::string&) override { return std::nullopt; }
    // Planning must not open files: a planner that tried would meet this exception.
    std::unique_ptr<ReadStream> open_read(const std::string&, ReadOptions) override { throw ZuvexError("non"); }
    std::unique_ptr<WriteStream> open_write(const std::string&, WriteOptions) override { throw ZuvexError("non"); }
};

TEST_F(RemoteTree, LinksToFoldersAreNotFollowedAndAFolderChosenTwiceIsListedOnce) {
    ScriptedSession scripted;
    // "retour" is both a folder and a link, so it is skipped and logged; "lien.txt" is a link
    // without is_dir, so it stays in the plan as a file.
    scripted.listings["/d"] = {RemoteEntry{.name = "f.txt", .size = 3},
                               RemoteEntry{.name = "retour", .is_dir = true, .is_link = true, .link_target = ".."},
                               RemoteEntry{.name = "lien.txt", .size = 9, .is_link = true, .link_target = "f.txt"}};
    Logged log;
    const DownloadPlan plan =
        plan_download_tree(scripted, Site{}, {folder("d"), folder("d")}, "/", local.path(), {}, log.fn());

    EXPECT_TRUE(plan.error.empty());
    EXPECT_EQ(scripted.listed, 1);
    // A link to a file is downloaded as the file it points to.
    EXPECT_EQ(remote_paths(plan.files), (std::vector<std::string>{"/d/f.txt", "/d/lien.txt"}));
    EXPECT_TRUE(log.has("status", "Lien vers un dossier non suivi : /d/retour"));
}

TEST_F(RemoteTree, AServerInventingFoldersWithoutEndIsCutAtTheDepthLimit) {
    ScriptedSession scripted;
    scripted.endless = true;
    Logged log;
    const DownloadPlan plan = plan_download_tree(scripted, Site{}, {folder("d")}, "/", local.path(), {}, log.fn());
    // With the chosen folder as level 0, levels 0 to MAX_TREE_DEPTH are listed once each, and the
    // next one is refused.
    EXPECT_EQ(scripted.listed, static_cast<int>(MAX_TREE_DEPTH) + 1);
    EXPECT_TRUE(log.has("error", "Arborescence trop profonde"));
}

TEST_F(RemoteTree, CancellationStopsTheWalkWithItsMessage) {
    server->put_file("/pub/d/f.txt", "f");
    CancellationEvent cancel;
    cancel.set();
    const DownloadPlan plan = plan_download_tree(*session, server->site(), {folder("d")}, "/pub", local.path(), cancel.token());
    EXPECT_TRUE(plan.files.empty());
    // Unlike the upload plan above, which is just empty, a cancelled download plan also says why.
    EXPECT_EQ(plan.error, "Transfert annulé");
}

}  // namespace
}  // namespace zuvex
