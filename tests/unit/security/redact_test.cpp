#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "security/redact.h"

namespace zuvex {
namespace {

using namespace std::string_literals;

struct Case {
    std::string input;
    std::string expected;
};

void expect_redacted(const std::vector<Case>& cases, const std::vector<std::string>& secrets = {}) {
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(redact_secrets(input, secrets), expected) << "input: " << input;
    }
}

TEST(Redact, PassCommand) {
    expect_redacted({
        {"PASS hunter2", "PASS ********"},
        {"pass hunter2", "pass ********"},
        {"PaSs   secret with spaces", "PaSs   ********"},
        {"PASS\tsecret", "PASS\t********"},
        {"USER bob\r\nPASS secret\r\nSYST", "USER bob\r\nPASS ********\r\nSYST"},
        {"pass word at start\nnext line", "pass ********\nnext line"},
        {"PASS\nsecret on the next line", "PASS\n********"},  // whitespace includes line breaks
        {"-> PASS x", "-> PASS ********"},
        {"(PASS x)", "(PASS ********"},
        {"PASS\u00a0secret", "PASS\u00a0********"},           // Unicode space
        {"PA\u017fS secret", "PA\u017fS ********"},           // long s folds to s
        {"PASS se\xff" "cret", "PASS ********"},              // a malformed byte does not end the run
        {"PASS    ", "PASS   ********"},                      // the last blank is the argument
    });
}

TEST(Redact, PassNeedsAWordBoundaryAndAnArgument) {
    expect_redacted({
        {"bypass secret", "bypass secret"},
        {"compass heading north", "compass heading north"},
        {"_PASS x", "_PASS x"},
        {"1PASS x", "1PASS x"},
        {"\u00e9PASS x", "\u00e9PASS x"},  // a non-ASCII letter is part of the word
        {"PASS", "PASS"},
        {"PASS ", "PASS "},
        {"PASSWORD is set", "PASSWORD is set"},
        {"passive mode", "passive mode"},
    });
}

TEST(Redact, AuthorizationHeaders) {
    expect_redacted({
        {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic ********"},
        {"authorization:bearer   abc.def, next", "authorization:bearer   ********, next"},
        {"Proxy-Authorization: Digest username=\"bob\", realm=x",
         "Proxy-Authorization: Digest ********\"bob\", realm=x"},
        {"Authorization: SharedKey account:c2lnbmF0dXJl", "Authorization: SharedKey ********"},
        {"AUTHORIZATION : BASIC abc'def", "AUTHORIZATION : BASIC ********'def"},
        {"Authorization: Bearer tok\r\nHost: example", "Authorization: Bearer ********\r\nHost: example"},
        {"Authorization: Negotiate abc", "Authorization: Negotiate abc"},
        {"Authorization: Basic", "Authorization: Basic"},
        {"X-Authorization: Basic abc", "X-Authorization: Basic ********"},
    });
}

TEST(Redact, SignaturesAndQueryParameters) {
    expect_redacted({
        {"Signature=0123456789abcdef0123", "Signature=********"},
        {"signature=0123456789ABCDEF", "signature=********"},
        {"Signature=0123456789abcde", "Signature=0123456789abcde"},  // 15 digits: not a signature
        {"Signature=0123456789abcdefXYZ", "Signature=********XYZ"},
        {"https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=ab+cd/ef&X-Amz-Date=20240101",
         "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=********&X-Amz-Date=20240101"},
        {"x-amz-signature=" + std::string(64, 'f') + " done", "x-amz-signature=******** done"},
        {"https://acct.blob.core.windows.net/c/b?sv=2020-08-04&sig=abc%2Bdef%3D&se=2030",
         "https://acct.blob.core.windows.net/c/b?sv=2020-08-04&sig=********&se=2030"},
        {"/cb?access_token=abc def", "/cb?access_token=******** def"},
        {"?TOKEN=abc&x=1", "?TOKEN=********&x=1"},
        {"?password=p\"rest", "?password=********\"rest"},
        {"&passwd=a&secret=b", "&passwd=********&secret=********"},
        {"?aws_secret_access_key=abc", "?aws_secret_access_key=********"},
        {"?mysig=abc", "?mysig=abc"},
        {"token=abc", "token=abc"},  // no separator before the name
    });
}

TEST(Redact, PasswordsInUrls) {
    expect_redacted({
        {"ftp://bob:s3cret@ftp.example.org/pub", "ftp://bob:********@ftp.example.org/pub"},
        {"Connexion à sftp+x.y-z://u:p@h:22 …", "Connexion à sftp+x.y-z://u:********@h:22 …"},
        {"http://host:8080/path", "http://host:8080/path"},
        {"socks5h://proxyuser:pr0xy@127.0.0.1:1080", "socks5h://proxyuser:********@127.0.0.1:1080"},
        {"ftp://anonymous@host/", "ftp://anonymous@host/"},
        {"a ftp://u:p@h and https://v:q@k", "a ftp://u:********@h and https://v:********@k"},
        // The credentials end at the last '@' before the host.
        {"ftp://bob:p@ss@ftp.example.org/pub", "ftp://bob:********@ftp.example.org/pub"},
        {"sftp://bob:a@b@c@h:22", "sftp://bob:********@h:22"},
        {"ftp://me@mail.example:s3cret@h/", "ftp://me@mail.example:********@h/"},
        {"ftp://me@mail.example:p@ss@h/", "ftp://me@mail.example:********@h/"},
        // An '@' in the path or the query belongs to them, not to the credentials.
        {"https://u:pw@h/a@b", "https://u:********@h/a@b"},
        {"https://u:pw@h?mail=a@b", "https://u:********@h?mail=a@b"},
        {"ftp://bob@h:21/dir", "ftp://bob@h:21/dir"},
        {"ftp://u:@secret@h", "ftp://u:********@h"},
        // A quote in the password does not let a header's masking stop inside it.
        {"Authorization: Digest\n ftp://u:ab'cd@h", "Authorization: Digest\n ********"},
        {"ftp://u:a@@secret@h", "ftp://u:********@h"},
    });
}

TEST(Redact, PrivateKeyBlocks) {
    const std::string block =
        "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA1\nx0Zr9\n-----END RSA PRIVATE KEY-----";
    const std::string crlf_block = "-----BEGIN PRIVATE KEY-----\r\nMIIE\r\nAAAA\r\n-----END PRIVATE KEY-----";
    expect_redacted({
        {block, "-----REDACTED PRIVATE KEY-----"},
        {"key:\n" + block + "\ndone", "key:\n-----REDACTED PRIVATE KEY-----\ndone"},
        {crlf_block, "-----REDACTED PRIVATE KEY-----"},
        {block + " between " + crlf_block,
         "-----REDACTED PRIVATE KEY----- between -----REDACTED PRIVATE KEY-----"},  // shortest match
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----",
         "-----REDACTED PRIVATE KEY-----"},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----x-----END ENCRYPTED PRIVATE KEY-----",
         "-----REDACTED PRIVATE KEY-----"},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
         "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
        {"-----begin rsa private key-----\nx\n-----end rsa private key-----",  // case-sensitive
         "-----begin rsa private key-----\nx\n-----end rsa private key-----"},
        // A block cut before its END line still hides the key material.
        {"clé : -----BEGIN EC PRIVATE KEY-----\nMHcCAQEEI", "clé : -----REDACTED PRIVATE KEY-----"},
    });
}

TEST(Redact, AwsSecretKeys) {
    expect_redacted({
        {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG, region", "aws_secret_access_key = ********, region"},
        {"AWS_SECRET_ACCESS_KEY:abc", "AWS_SECRET_ACCESS_KEY:********"},
        {"aws_secret_access_key=\n  abc", "aws_secret_access_key=\n  ********"},
        {"aws_secret_access_key: \"abc\"", "aws_secret_access_key: \"abc\""},
    });
}

TEST(Redact, TextsWithoutSecretsAreUnchanged) {
    expect_redacted({
        {"", ""},
        {"227 Entering Passive Mode (127,0,0,1,195,80).", "227 Entering Passive Mode (127,0,0,1,195,80)."},
        {"Transfert terminé : « été.txt » (12 Mo)", "Transfert terminé : « été.txt » (12 Mo)"},
        {"binary \x01\x02\xff\xfe\0 data"s, "binary \x01\x02\xff\xfe\0 data"s},
        {"https://example.org/a?b=c&d=e", "https://example.org/a?b=c&d=e"},
        {"Signature verified", "Signature verified"},
    });
}

TEST(Redact, MalformedBytesAroundSecretsAreKept) {
    expect_redacted({
        {"\xff PASS x", "\xff PASS ********"},
        {"\xc3(\x80 ftp://u:p\xfe@h \xe2\x82", "\xc3(\x80 ftp://u:********@h \xe2\x82"},
    });
}

std::string repeated(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// Server replies can be large and hostile; the matcher runs in linear time, so these finish at
// once and give the same answers as short texts.
TEST(Redact, LargeHostileTexts) {
    EXPECT_EQ(redact_secrets(repeated("-----BEGIN PRIVATE KEY-----", 20000)), "-----REDACTED PRIVATE KEY-----");
    EXPECT_EQ(redact_secrets(repeated("PASS ", 100000)), "PASS ********");
    EXPECT_EQ(redact_secrets(repeated("?token=", 100000)), "?token=********");
    const std::string no_at = repeated("ftp://u:", 50000);
    EXPECT_EQ(redact_secrets(no_at), no_at);
    const std::string lines = repeated("PASS x\n", 50000);
    EXPECT_EQ(redact_secrets(lines), repeated("PASS ********\n", 50000));
    const std::string spaces = "Authorization: Basic" + std::string(200000, ' ');
    EXPECT_EQ(redact_secrets(spaces), "Authorization: Basic" + std::string(199999, ' ') + "********");
}

TEST(Redact, ExtraSecrets) {
    expect_redacted({{"login hunter2 ok, hunter2 again", "login ******** ok, ******** again"},
                     {"Hunter2 differs in case", "Hunter2 differs in case"}},
                    {"hunter2"});
    expect_redacted({{"ab and xy stay", "ab and xy stay"}}, {"ab", "xy", ""});  // shorter than 3
    expect_redacted({{"abc is masked", "******** is masked"}}, {"abc"});
    // Percent-encoding changes it: masked as written, encoded, and with lower-case digits.
    expect_redacted({{"p@ss w/rd | p%40ss%20w%2Frd | p%40ss%20w%2frd", "******** | ******** | ********"}},
                    {"p@ss w/rd"});
    expect_redacted({{"mot=d%C3%A9pass%C3%A9 ou dépassé", "mot=******** ou ********"}}, {"dépassé"});
    // Secrets that overlap are masked together, whatever their order.
    expect_redacted({{"xabcdefx", "x********x"}, {"abcde", "********"}}, {"abc", "abcdef", "cde"});
    // A secret that is also part of the mask does not make the text grow.
    expect_redacted({{"PASS x", "PASS ********"}}, {"***"});
    // Patterns first, then the concrete secrets.
    expect_redacted({{"user tpass, PASS tpass", "user ********, PASS ********"}}, {"tpass"});
}

TEST(SafeLogger, RedactsWithTheCurrentSecretsOnEveryCall) {
    std::vector<std::pair<std::string, std::string>> logged;
    std::string password = "first-pw";
    int provider_calls = 0;
    const LogFn log = make_safe_logger(
        [&](std::string_view kind, std::string_view message) { logged.emplace_back(kind, message); },
        [&] {
            ++provider_calls;
            return std::vector<std::string>{password};
        });
    log("command", "LOGIN first-pw");
    password = "second-pw";
    log("response", "echo first-pw second-pw");
    log("error", "PASS whatever");
    ASSERT_EQ(logged.size(), 3U);
    EXPECT_EQ(logged[0], (std::pair<std::string, std::string>{"command", "LOGIN ********"}));
    EXPECT_EQ(logged[1], (std::pair<std::string, std::string>{"response", "echo first-pw ********"}));
    EXPECT_EQ(logged[2], (std::pair<std::string, std::string>{"error", "PASS ********"}));
    EXPECT_EQ(provider_calls, 3);
}

TEST(SafeLogger, WithoutRawLogCallsAreDiscarded) {
    int provider_calls = 0;
    const LogFn log = make_safe_logger(nullptr, [&] {
        ++provider_calls;
        return std::vector<std::string>{};
    });
    ASSERT_TRUE(log);
    log("status", "nothing happens");
    EXPECT_EQ(provider_calls, 0);
}

TEST(SafeLogger, AFailingOrMissingProviderStillMasksPatterns) {
    std::vector<std::string> logged;
    const auto raw = [&](std::string_view, std::string_view message) { logged.emplace_back(message); };
    make_safe_logger(raw, [] () -> std::vector<std::string> { throw std::runtime_error("store locked"); })(
        "command", "PASS s3cret");
    make_safe_logger(raw, nullptr)("status", "ftp://u:p@h");
    EXPECT_EQ(logged, (std::vector<std::string>{"PASS ********", "ftp://u:********@h"}));
}

TEST(SafeLogger, AFailureOfTheRawLogReachesTheCaller) {
    const LogFn log = make_safe_logger([](std::string_view, std::string_view) { throw std::runtime_error("full"); },
                                       [] { return std::vector<std::string>{}; });
    EXPECT_THROW(log("status", "x"), std::runtime_error);
}

TEST(Redact, ThreadsShareTheCompiledPatterns) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string secret = "secret-" + std::to_string(t);
            for (int i = 0; i < 2000; ++i) {
                if (redact_secrets("PASS a " + secret + " " + secret, {secret}) != "PASS ********") ++wrong;
                if (redact_secrets("x " + secret, {secret}) != "x ********") ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zuvex
