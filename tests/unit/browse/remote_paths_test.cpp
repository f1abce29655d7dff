// Remote paths as the browser forms them, the recursive delete and the clipboard addresses.
#include <gtest/gtest.h>

#include "browse/remote_paths.h"
#include "fakes/memory_session.h"

namespace zuvex {
namespace {

// A relative entry is joined to the current folder and then simplified: "/a/b" with "../x" becomes
// "/a/b/../x" and so "/a/x". Surplus ".." steps stop at the root. Spaces around the entry are
// dropped, and an entry left empty means the root, not the current folder.
TEST(RemotePaths, ResolvingTypedFolders) {
    struct Case {
        const char* current;
        const char* typed;
        const char* expected;
    };
    const Case cases[] = {
        {"/home/user", "docs", "/home/user/docs"},
        {"/a/b", "../x", "/a/x"},
        {"/a/b", "", "/"},
        {"/a/b", "   ", "/"},
        {"/a/b", "  /etc  ", "/etc"},
        {"/a/b", "/as//typed/../", "/as//typed/../"},  // absolute: used as typed
        {"", "docs", "/docs"},
        {"/", "a/./b//c/", "/a/b/c"},
        {"/a", "../../..", "/"},
        {"/pub", "dossier été", "/pub/dossier été"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_remote_path(c.current, c.typed), c.expected) << c.current << " + " << c.typed;
}

// The root is its own parent, and a slash at the end does not count as a level. A child name is
// appended as it is, without escaping and without doubling the slash.
TEST(RemotePaths, ParentAndChild) {
    EXPECT_EQ(remote_parent("/a/b"), "/a");
    EXPECT_EQ(remote_parent("/a"), "/");
    EXPECT_EQ(remote_parent("/"), "/");
    EXPECT_EQ(remote_parent("/a/b/"), "/a");
    EXPECT_EQ(remote_child("/", "x"), "/x");
    EXPECT_EQ(remote_child("", "x"), "/x");
    EXPECT_EQ(remote_child("/a/", "x y"), "/a/x y");
    EXPECT_EQ(remote_child("/a", "#%'\"q"), "/a/#%'\"q");
}

TEST(RemotePaths, ClipboardAddresses) {
    Site site;
    site.host = "ftp.example.org";
    site.protocol = "ftp";
    site.anonymous = true;
    site.user = "anonymous";
    site.password = "secret-pw";
    // An anonymous site shows no user in its address. The port was not set, so the address carries
    // 21 for ftp.
    EXPECT_EQ(remote_url(site, "/pub/a b.txt"), "ftp://ftp.example.org:21/pub/a b.txt");
    site.anonymous = false;
    site.user = "bob";
    EXPECT_EQ(remote_url(site, "/x"), "ftp://bob@ftp.example.org:21/x");
    struct Case {
        const char* protocol;
        const char* prefix;
    };
    // The s3 and azure addresses go straight to the host, without the user. A prefix is enough
    // here, since ports and the rest of the host are not at issue.
    const Case cases[] = {{"sftp", "sftp://bob@"}, {"scp", "scp://bob@"}, {"ftps_implicit", "ftps://bob@"},
                          {"ftps_explicit", "ftpes://bob@"}, {"webdavs", "https://bob@"}, {"webdav", "http://bob@"},
                          {"s3", "s3://ftp"}, {"smb", "smb://bob@"}, {"azure", "https://ftp"}};
    for (const Case& c : cases) {
        site.protocol = c.protocol;
        const std::string url = remote_url(site, "/x");
        EXPECT_TRUE(url.starts_with(c.prefix)) << url;
        EXPECT_EQ(url.find("secret-pw"), std::string::npos);
    }
    site.protocol = "sftp";
    site.host = "[::1]";
    site.port = 2222;
    EXPECT_EQ(remote_url(site, "/x"), "sftp://bob@[::1]:2222/x");
}

TEST(RemotePaths, DeleteTreeRemovesEverythingBelow) {
    auto server = std::make_shared<fakes::MemoryServer>();
    server->put_file("/home/tuser/t/a.txt", "a");
    server->put_file("/home/tuser/t/sub/b.txt", "b");
    server->put_file("/home/tuser/t/sub/deeper/c.txt", "c");
    server->put_file("/home/tuser/keep.txt", "k");
    fakes::MemorySession session(server->site(), {}, {}, nullptr, server);
    session.connect();
    delete_tree(session, "/home/tuser/t");
    EXPECT_FALSE(server->is_dir("/home/tuser/t"));
    EXPECT_TRUE(server->file("/home/tuser/keep.txt").has_value());
}

}  // namespace
}  // namespace zuvex
