#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "expect_error.h"
#include "security/errors.h"
#include "security/guards.h"
#include "security/local_path.h"
#include "support/run_folder.h"

namespace zuvex {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A scratch folder of its own for each test, in the run folder the suite provides.
class LocalPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "root" / "sub");
        fs::create_directories(dir / "outside");
    }

    static void touch(const fs::path& path) { std::ofstream(path) << "x"; }

    testing_support::RunFolder folder;
    const fs::path dir = fs::weakly_canonical(folder.path());
};

TEST_F(LocalPathTest, RefusesEmptyPathsAndControlCharacters) {
    EXPECT_ERROR_MESSAGE(SecurityError, sanitize_local_path(""), "Chemin local vide");
    for (const std::string& path : {"/tmp/a\0b"s, "/tmp/a\rb"s, "/tmp/a\nb"s}) {
        EXPECT_ERROR_MESSAGE(SecurityError, sanitize_local_path(path, dir / "root"),
                             "Caractères nuls ou de contrôle interdits dans le chemin local");
    }
}

TEST_F(LocalPathTest, RefusesAnyParentComponent) {
    const std::string root = (dir / "root").native();
    for (const std::string& path : {root + "/sub/../file", root + "/..", "../x"s, root + "/sub\\..\\file",
                                    root + "//..//root/file"}) {
        EXPECT_ERROR_MESSAGE(SecurityError, sanitize_local_path(path, dir / "root"),
                             "Traversée de répertoire relative ('..') interdite : " + quoted(path));
        EXPECT_THROW(sanitize_local_path(path), SecurityError);  // uploads as well
    }
}

TEST_F(LocalPathTest, DotsThatAreNoParentPass) {
    const fs::path root = dir / "root";
    for (const std::string name : {"...", "..x", "x..", "a..b", ". hidden"}) {
        EXPECT_EQ(sanitize_local_path(root / name, root), root / name) << name;
    }
}

TEST_F(LocalPathTest, ReturnsTheAbsoluteNormalisedPath) {
    const fs::path root = dir / "root";
    EXPECT_EQ(sanitize_local_path(root.native() + "//sub/./new.txt", root), root / "sub" / "new.txt");
    EXPECT_EQ(sanitize_local_path(root.native() + "/sub/", root), root / "sub");
    // A relative path is taken from the current folder.
    const fs::path saved = fs::current_path();
    fs::current_path(root);
    const fs::path relative = sanitize_local_path("sub/file.bin", root);
    fs::current_path(saved);
    EXPECT_EQ(relative, root / "sub" / "file.bin");
}

TEST_F(LocalPathTest, RefusesTargetsOutsideTheRoot) {
    const fs::path root = dir / "root";
    const std::string shown_root = quoted((dir / "root").native());
    EXPECT_ERROR_MESSAGE(SecurityError, sanitize_local_path(dir / "outside" / "f", root),
                         "Écriture hors du répertoire autorisé bloquée : " + quoted((dir / "outside" / "f").native()) +
                             " (racine : " + shown_root + ")");
    // A sibling whose name starts like the root is outside it.
    EXPECT_THROW(sanitize_local_path(dir / "root2" / "f", root), SecurityError);
    // File names are case-sensitive here: another case is another folder.
    EXPECT_THROW(sanitize_local_path(dir / "ROOT" / "f", root), SecurityError);
}

TEST_F(LocalPathTest, ARootReachedThroughALinkAcceptsFilesInside) {
    fs::create_directory_symlink(dir / "root", dir / "root-link");
    const fs::path target = dir / "root-link" / "sub" / "f";
    EXPECT_EQ(sanitize_local_path(target, dir / "root-link"), target);  // returned unresolved
    EXPECT_EQ(sanitize_local_path(target, dir / "root"), target);
    EXPECT_EQ(sanitize_local_path(dir / "root" / "f", dir / "root-link"), dir / "root" / "f");
}

TEST_F(LocalPathTest, AParentLinkPointingOutsideIsRefused) {
    fs::create_directory_symlink(dir / "outside", dir / "root" / "escape");
    EXPECT_ERROR_MESSAGE(SecurityError, sanitize_local_path(dir / "root" / "escape" / "f", dir / "root"),
                         "Écriture hors du répertoire autorisé bloquée : " + quoted((dir / "outside" / "f").native()) +
                             " (racine : " + quoted((dir / "root").native()) + ")");
    // The same through a relative link and a chain of links.
    fs::create_directory_symlink("../../outside", dir / "root" / "sub" / "up");
    fs::create_symlink(dir / "root" / "sub" / "up", dir / "root" / "chain");
    EXPECT_THROW(sanitize_local_path(dir / "root" / "sub" / "up" / "f", dir / "root"), SecurityError);
    EXPECT_THROW(sanitize_local_path(dir / "root" / "chain" / "f", dir / "root"), SecurityError);
}

TEST_F(LocalPathTest, ALinkTargetIsJudgedEvenWhenItDoesNotExistYet) {
    // Writing through a dangling link would create its target outside the root.
    fs::create_symlink(dir / "outside" / "not-yet", dir / "root" / "dangling");
    EXPECT_THROW(sanitize_local_path(dir / "root" / "dangling", dir / "root"), SecurityError);
}

TEST_F(LocalPathTest, ALinkInsideTheRootIsAcceptedWithARoot) {
    touch(dir / "root" / "real.txt");
    fs::create_symlink("real.txt", dir / "root" / "alias.txt");
    EXPECT_EQ(sanitize_local_path(dir / "root" / "alias.txt", dir / "root"), dir / "root" / "alias.txt");
}

TEST_F(LocalPathTest, WithoutRootAnExistingLinkIsRefused) {
    touch(dir / "outside" / "real.txt");
    fs::create_symlink(dir / "outside" / "real.txt", dir / "link.txt");
    EXPECT_ERROR_MESSAGE(SecurityError, sanitize_local_path(dir / "link.txt"),
                         "Écriture sur un lien symbolique existant refusée : " + quoted((dir / "link.txt").native()));
    fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
    EXPECT_THROW(sanitize_local_path(dir / "dangling.txt"), SecurityError);
    // A plain file, or a file below a linked folder, is fine for uploads.
    EXPECT_EQ(sanitize_local_path(dir / "outside" / "real.txt"), dir / "outside" / "real.txt");
    fs::create_directory_symlink(dir / "outside", dir / "out-link");
    EXPECT_EQ(sanitize_local_path(dir / "out-link" / "real.txt"), dir / "out-link" / "real.txt");
    // An empty root counts as none.
    EXPECT_THROW(sanitize_local_path(dir / "link.txt", fs::path()), SecurityError);
}

TEST_F(LocalPathTest, ALinkLoopFailsLikeOpeningItWould) {
    fs::create_symlink(dir / "root" / "b", dir / "root" / "a");
    fs::create_symlink(dir / "root" / "a", dir / "root" / "b");
    try {
        sanitize_local_path(dir / "root" / "a" / "f", dir / "root");
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
}

TEST(WinLongPath, PosixPathsAreUnchanged) {
    EXPECT_EQ(win_long_path(""), fs::path(""));
    EXPECT_EQ(win_long_path("relative/file"), fs::path("relative/file"));
    const std::string long_path = "/" + std::string(300, 'a');
    EXPECT_EQ(win_long_path(long_path), fs::path(long_path));
}

}  // namespace
}  // namespace zuvex
