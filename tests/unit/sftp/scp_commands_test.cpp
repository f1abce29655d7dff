// Shell quoting (checked against a real /bin/sh) and the exact SCP command lines.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include <openssl/sha.h>
#include <unistd.h>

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
    EXPECT_EQ(ScpSession::read_command("/d/f", 0), "cat -- /d/f");
    EXPECT_EQ(ScpSession::read_command("/d/f", 100), "tail -c +101 -- /d/f");
    EXPECT_EQ(ScpSession::write_command("/d/my f", 0, true), "cat > '/d/my f'");
    EXPECT_EQ(ScpSession::write_command("/d/f", 1048576, false), "dd of=/d/f bs=1 seek=1048576 conv=notrunc status=none");
    EXPECT_EQ(ScpSession::write_command("/d/f", 0, false), "dd of=/d/f bs=1 seek=0 conv=notrunc status=none");
    EXPECT_EQ(ScpSession::listdir_command("/a b"), "LC_ALL=C ls -la -- '/a b' 2>/dev/null || ls -la '/a b'");
}

TEST(ScpCommands, PosixNormalisation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"}, {"/", "/"}, {"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"a/../b", "b"},
        {"../x", "../x"}, {"/..", "/"}, {".", "."}, {"a/b/../..", "."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(zuvex::normalise_posix_path(in), out) << in;
}

TEST(SshFingerprint, ColonSeparatedUpperCaseHex) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest.data());
    const std::string text = zuvex::sha256_fingerprint(digest);
    EXPECT_EQ(text.size(), 95u);
    EXPECT_EQ(text.substr(0, 12), "BA:78:16:BF:");
    EXPECT_EQ(text.substr(84), "F2:00:15:AD");
}
