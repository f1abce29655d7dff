// Shell quoting (checked against a real /bin/sh) and the exact SCP command lines.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "sessions/scp/scp_session.h"
#include "sessions/scp/shell_quote.h"
#include "sessions/ssh/ssh_transport.h"

using zuvex::ScpSession;
using zuvex::shell_quote;

TEST(ShellQuote, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/u/my file", "'/home/u/my file'"},
        {"/srv/x-1_2.txt", "/srv/x-1_2.txt"},
        {"", "''"},
        {"it's", "'it'\"'\"'s'"},
        {"a@b%c+d=e:f,g.h/i-j_k", "a@b%c+d=e:f,g.h/i-j_k"},
        {"$(reboot)", "'$(reboot)'"},
        {"`id`", "'`id`'"},
        {"a;b", "'a;b'"},
        {"~user", "'~user'"},
        {"*", "'*'"},
        {"é", "'é'"},
        {"-rf", "-rf"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(shell_quote(in), out) << in;
}

// What the remote shell does with a quoted word, tried on the local /bin/sh: the word must come
// back byte for byte and nothing else may run.
TEST(ShellQuote, RealShellSeesOneLiteralWord) {
    const std::vector<std::string> names = {
        "plain", "with space", "it's", "'", "''", "\"dq\"", "$(touch /tmp/zuvex-pwned)", "`touch /tmp/zuvex-pwned`",
        "a;touch /tmp/zuvex-pwned", "a|b&c>d<e", "$HOME", "${IFS}", "back\\slash", "*", "?", "[a]", "~", "!x",
        "tab\there", "é ü 漢字", "-n", "#hash", "x'; touch /tmp/zuvex-pwned; echo '",
    };
    std::remove("/tmp/zuvex-pwned");
    for (const std::string& name : names) {
        const std::string command = "printf '%s|' " + shell_quote(name);
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("/bin/sh -c " + shell_quote(command)).c_str(), "r"), pclose);
        ASSERT_TRUE(pipe);
        std::string output;
        std::array<char, 256> buffer{};
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), n);
        EXPECT_EQ(output, name + "|") << name;
    }
    EXPECT_NE(access("/tmp/zuvex-pwned", F_OK), 0) << "a name was executed by the shell";
}

TEST(ScpCommands, ExactCommandLines) {
    // A missing file to read, or folder to write into, ends the command with 3 (as the listing).
    EXPECT_EQ(ScpSession::read_command("/d/f", 0), "[ -e /d/f ] || exit 3; cat -- /d/f");
    EXPECT_EQ(ScpSession::read_command("/d/f", 100), "[ -e /d/f ] || exit 3; tail -c +101 -- /d/f");
    for (const bool seek_bytes : {true, false}) {
        EXPECT_EQ(ScpSession::write_command("/d/my f", 0, true, seek_bytes), "[ -d /d ] || exit 3; cat > '/d/my f'");
    }
    EXPECT_EQ(ScpSession::write_command("/f", 0, true, true), "[ -d / ] || exit 3; cat > /f");
    EXPECT_EQ(ScpSession::write_command("f", 0, true, true), "[ -d . ] || exit 3; cat > f");
    // GNU dd: seek= counts bytes, blocks stay large.
    EXPECT_EQ(ScpSession::write_command("/d/f", 1048576, false, true),
              "[ -d /d ] || exit 3; dd of=/d/f bs=1048576 seek=1048576 oflag=seek_bytes conv=notrunc status=none");
    EXPECT_EQ(ScpSession::write_command("/d/f", 0, false, true),
              "[ -d /d ] || exit 3; dd of=/d/f bs=1048576 seek=0 oflag=seek_bytes conv=notrunc status=none");
    // Any other dd: one byte per block so that seek= counts bytes.
    EXPECT_EQ(ScpSession::write_command("/d/f", 1048576, false, false),
              "[ -d /d ] || exit 3; dd of=/d/f bs=1 seek=1048576 conv=notrunc status=none");
    EXPECT_EQ(ScpSession::listdir_command("/a b"),
              "if [ ! -e '/a b' ]; then exit 3; elif [ ! -d '/a b' ]; then exit 4; elif [ ! -r '/a b' ] || [ ! -x '/a b' ]; "
              "then exit 6; fi; LC_ALL=C find -H '/a b' -mindepth 1 -maxdepth 1 "
              "-printf '%y\\0%Y\\0%s\\0%T@\\0%M\\0%u %g\\0%f\\0%l\\0' 2>/dev/null");
    EXPECT_NE(ScpSession::listdir_command("-x").find("find -H ./-x "), std::string::npos);
    EXPECT_EQ(ScpSession::fallback_listdir_command("/a b"), "LC_ALL=C ls -laq '/a b'");
}

// The listing command run by the local /bin/sh with GNU find: one record per entry, whatever
// the names hold, and the exit statuses that say why a folder cannot be listed.
TEST(ScpCommands, ListingCommandOnTheLocalShell) {
    char pattern_dir[] = "/tmp/zuvex-scp-list-XXXXXX";
    ASSERT_NE(mkdtemp(pattern_dir), nullptr);
    const std::string dir = pattern_dir;
    const std::string evil = dir + "/two\n-rw-r--r-- 1 u g 999 Jan  1  2020 invented";
    std::fclose(std::fopen(evil.c_str(), "w"));
    ASSERT_EQ(symlink(".", (dir + "/self").c_str()), 0);
    const auto run = [](const std::string& command) {
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("/bin/sh -c " + shell_quote(command) + "; echo \"|$?\"").c_str(), "r"), pclose);
        std::string output;
        std::array<char, 256> buffer{};
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), n);
        return output;
    };
    const std::string listing = run(ScpSession::listdir_command(dir));
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\0'), 16) << listing;  // 2 records of 8 fields
    EXPECT_NE(listing.find(std::string("l\0d\0"), 0), std::string::npos);        // the link leads to a folder
    EXPECT_TRUE(listing.ends_with("|0\n"));
    EXPECT_TRUE(run(ScpSession::listdir_command(dir + "/missing")).ends_with("|3\n"));
    EXPECT_TRUE(run(ScpSession::listdir_command(evil)).ends_with("|4\n"));
    std::remove(evil.c_str());
    std::remove((dir + "/self").c_str());
    rmdir(dir.c_str());
}

TEST(ScpCommands, PosixNormalisation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"}, {"/", "/"}, {"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"a/../b", "b"},
        {"../x", "../x"}, {"/..", "/"}, {".", "."}, {"a/b/../..", "."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(zuvex::normalise_posix_path(in), out) << in;
}

