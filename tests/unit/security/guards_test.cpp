#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect_error.h"
#include "security/errors.h"
#include "security/guards.h"

namespace zuvex {
namespace {

using namespace std::string_literals;

TEST(Quoted, FollowsPythonRepr) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"C:\\dir", "'C:\\\\dir'"},
        {"tab\there", "'tab\\there'"},
        {"line\r\nfeed", "'line\\r\\nfeed'"},
        {"nul\0byte"s, "'nul\\x00byte'"},
        {"bell\x07", "'bell\\x07'"},
        {"del\x7f", "'del\\x7f'"},
        {"Données été", "'Données été'"},  // printable non-ASCII stays as it is
        {"日本語.txt", "'日本語.txt'"},
        {"nbsp\u00a0x", "'nbsp\\xa0x'"},
        {"zero\u200bwidth", "'zero\\u200bwidth'"},
        {"rtl\u202etxt.exe", "'rtl\\u202etxt.exe'"},  // a disguised extension shows as an escape
        {"bad\xff" "byte", "'bad\\xffbyte'"},
        {"cut\xc3", "'cut\\xc3'"},
        {"private\U000F0000", "'private\\U000f0000'"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(quoted(input), expected) << "input: " << input;
    }
}

TEST(Quoted, AnUnqualifiedCallWithAStdStringIsOurs) {
    const std::string name = "a b";
    EXPECT_EQ(quoted(name), "'a b'");  // not std::quoted through argument-dependent lookup
}

TEST(ValidateNoCrlf, ReturnsTheTextUnchanged) {
    EXPECT_EQ(validate_no_crlf(std::nullopt), "");
    EXPECT_EQ(validate_no_crlf(""), "");
    EXPECT_EQ(validate_no_crlf("  spaced  ", "user"), "  spaced  ");
    EXPECT_EQ(validate_no_crlf("tab\tand unicode é", "path"), "tab\tand unicode é");
}

TEST(ValidateNoCrlf, RefusesControlCharactersWithTheFieldName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bob\rPASS x", "user"},
        {"file\nDELE x", "path"},
        {"nul\0"s, "password"},
        {"\r\n", "FTP command"},
    };
    for (const auto& [value, field] : cases) {
        EXPECT_ERROR_MESSAGE(SecurityError, validate_no_crlf(value, field),
                             "Caractère de contrôle interdit (CR/LF/NUL) détecté dans " + field);
    }
    EXPECT_ERROR_MESSAGE(SecurityError, validate_no_crlf("a\nb"),
                         "Caractère de contrôle interdit (CR/LF/NUL) détecté dans input");
}

TEST(ValidateHost, AcceptsNamesAndAddresses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ftp.example.org", "ftp.example.org"},
        {"  ftp.example.org \t", "ftp.example.org"},
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"[2001:db8::1]", "[2001:db8::1]"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"bücher.example", "bücher.example"},
        {"my-host_01", "my-host_01"},
        {"\u00a0host\u3000", "host"},  // Unicode spaces are trimmed too
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(validate_host(input), expected) << input;
    }
}

TEST(ValidateHost, RefusesEmptyAndMalformedHosts) {
    EXPECT_ERROR_MESSAGE(SecurityError, validate_host(""), "Nom d'hôte vide");
    EXPECT_ERROR_MESSAGE(SecurityError, validate_host("  \t "), "Nom d'hôte vide");
    const std::vector<std::pair<std::string, std::string>> invalid = {
        {"user@host", "'user@host'"},
        {"host/path", "'host/path'"},
        {" host\\share ", "'host\\\\share'"},
        {"two words", "'two words'"},
        {"tab\there", "'tab\\there'"},
        {"host?x=1", "'host?x=1'"},
        {"host#frag", "'host#frag'"},
        // A host typed with its credentials never shows the password.
        {"bob:s3cret@host", "'bob:********@host'"},
        {"bob:p@ss@host", "'bob:********@host'"},
        {"me@mail.example:pw1@host:21", "'me@mail.example:********@host:21'"},
        {"ftp://bob:s3cret@host/", "'ftp://bob:********@host/'"},
    };
    for (const auto& [input, shown] : invalid) {
        EXPECT_ERROR_MESSAGE(SecurityError, validate_host(input), "Nom d'hôte invalide : " + shown);
    }
    EXPECT_ERROR_MESSAGE(SecurityError, validate_host("evil\r\nhost"),
                         "Caractère de contrôle interdit (CR/LF/NUL) détecté dans host");
}

TEST(ValidateEntryName, SkipsTheNamesThatAreNoEntries) {
    for (const std::string name : {"", ".", "..", " .. ", "\t.", ". ", "..\u00a0"}) {
        EXPECT_EQ(validate_entry_name(name), std::nullopt) << quoted(name);
    }
}

TEST(ValidateEntryName, KeepsOrdinaryNamesUnchanged) {
    for (const std::string name : {"file.txt", "  spaced name  ", "...", "..hidden", "a..b", "C",
                                   "1:2", "été 2024.pdf", "#%?&+[]@<>'\"", ".bashrc"}) {
        EXPECT_EQ(validate_entry_name(name), std::optional<std::string>(name)) << quoted(name);
    }
}

TEST(ValidateEntryName, RefusesSeparatorsAndDrivePrefixes) {
    for (const std::string name : {"../etc/passwd", "a/b", "/", "..\\..\\win.ini", "dir\\file", "C:", "c:evil",
                                   "Z:\\x", " /x", "x:y"}) {
        EXPECT_ERROR_MESSAGE(SecurityError, validate_entry_name(name),
                             "Tentative de Path Traversal détectée dans le nom distant : " + quoted(name));
    }
}

TEST(ValidateEntryName, RefusesControlCharacters) {
    for (const std::string& name : {"a\0b"s, "evil\r\nDELE x"s, "tail\n"s, "\0"s}) {
        EXPECT_ERROR_MESSAGE(SecurityError, validate_entry_name(name),
                             "Nom de fichier distant contenant des caractères de contrôle interdits");
    }
}

}  // namespace
}  // namespace zuvex
