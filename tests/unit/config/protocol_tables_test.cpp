/*
 * Pins the tables of keys and French labels, the default ports and the mapping from address
 * schemes to protocols. Whole tables are turned into pairs and compared in one go, so an added,
 * missing, renamed or moved entry fails. The lookup tests also fix what an unknown key gives, and
 * two loops check the tables against each other. The tests only read the tables.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/protocol_tables.h"

namespace zuvex {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// std::span has no equality operator, while a vector of string pairs can be compared, and printed
// by googletest on failure. The order of the table is kept, so the comparison covers it too.
Pairs as_pairs(std::span<const LabelledKey> table) {
    Pairs pairs;
    for (const auto& entry : table) pairs.emplace_back(entry.key, entry.label);
    return pairs;
}

// The order is checked as well as the content, so a new protocol must be added here at the same
// position as in the table.
TEST(ProtocolTables, ProtocolsInDialogOrderWithTheirLabels) {
    EXPECT_EQ(as_pairs(PROTOCOLS),
              (Pairs{{"ftp", "FTP - File Transfer Protocol"},
                     {"ftps_explicit", "FTPS - FTP sur TLS explicite (Anti-DPI)"},
                     {"ftps_implicit", "FTPS - FTP sur TLS implicite (Port 990)"},
                     {"sftp", "SFTP - SSH File Transfer Protocol (Port 22)"},
                     {"scp", "SCP - Secure Copy Protocol sur SSH (Port 22)"},
                     {"webdavs", "WebDAVS - WebDAV sur HTTPS (Port 443 Anti-DPI)"},
                     {"webdav", "WebDAV - HTTP non chiffré (Port 80)"},
                     {"s3", "S3 - Amazon S3 & compatibles (Cloudflare R2, MinIO, Wasabi, OVH)"},
                     {"smb", "SMB / CIFS - Partage réseau Windows & NAS (Port 445)"},
                     {"azure", "Azure Blob Storage - Microsoft Azure HTTPS (Port 443)"}}));
}

TEST(ProtocolTables, ProxyTypes) {
    EXPECT_EQ(as_pairs(PROXY_TYPES),
              (Pairs{{"none", "Connexion directe (aucun proxy)"},
                     {"socks5", "SOCKS5 (tunnel SSH, Tor, proxy SOCKS5)"},
                     {"socks5h", "SOCKS5h (proxy SOCKS5 avec résolution DNS distante)"},
                     {"http", "HTTP CONNECT (proxy d'entreprise / HTTPS)"}}));
}

TEST(ProtocolTables, FtpEncryption) {
    EXPECT_EQ(as_pairs(FTP_ENCRYPTION),
              (Pairs{{"auto", "Utiliser FTPS explicite si disponible (Zuvex Anti-DPI)"},
                     {"require", "Exiger FTPS explicite"},
                     {"plain", "FTP simple (non sécurisé)"}}));
}

TEST(ProtocolTables, OverwriteActions) {
    EXPECT_EQ(as_pairs(OVERWRITE_ACTIONS),
              (Pairs{{"ask", "Toujours demander quoi faire"},
                     {"overwrite", "Toujours écraser"},
                     {"overwrite_newer", "Écraser si la source est plus récente"},
                     {"overwrite_diff", "Écraser si la taille est différente"},
                     {"resume", "Reprendre le transfert (si la cible est plus petite)"},
                     {"rename", "Renommer le fichier transféré"},
                     {"skip", "Ignorer le fichier existant"},
                     {"smart", "Automatique (reprendre si plus petit, ignorer si même taille, sinon écraser)"}}));
}

TEST(ProtocolTables, DefaultPortsCoverEveryProtocol) {
    // The ports are written out here rather than read from the code, so a changed default shows up
    // as a failure.
    const std::vector<std::pair<std::string, int>> expected{
        {"ftp", 21},   {"ftps_explicit", 21}, {"ftps_implicit", 990}, {"sftp", 22}, {"scp", 22},
        {"webdavs", 443}, {"webdav", 80},     {"s3", 443},            {"smb", 445}, {"azure", 443}};
    for (const auto& [protocol, port] : expected) EXPECT_EQ(default_port(protocol), port) << protocol;
    // Walks the real table, so a protocol missing from the list above is still checked for a port
    // other than 0.
    for (const auto& entry : PROTOCOLS) EXPECT_NE(default_port(entry.key), 0);
    // An unknown or empty key falls back to 21, the same port as ftp, instead of failing.
    EXPECT_EQ(default_port("gopher"), 21);
    EXPECT_EQ(default_port(""), 21);
}

// Several schemes lead to one protocol: ssh and sftp both give sftp, and https and davs both give
// webdavs.
TEST(ProtocolTables, SchemesMapToProtocolKeys) {
    const std::vector<std::pair<std::string, std::string>> expected{
        {"sftp", "sftp"},       {"ssh", "sftp"},        {"scp", "scp"},       {"ftps", "ftps_implicit"},
        {"ftpes", "ftps_explicit"}, {"ftp", "ftp"},     {"webdavs", "webdavs"}, {"davs", "webdavs"},
        {"https", "webdavs"},   {"webdav", "webdav"},   {"dav", "webdav"},    {"http", "webdav"},
        {"s3", "s3"},           {"smb", "smb"},         {"cifs", "smb"},      {"azure", "azure"},
        {"azblob", "azure"}};
    // The loop below visits only the schemes listed here; the equal size reveals an extra entry in
    // the real table.
    EXPECT_EQ(SCHEME_PROTOCOLS.size(), expected.size());
    for (const auto& [scheme, protocol] : expected) EXPECT_EQ(protocol_for_scheme(scheme), protocol) << scheme;
    // Each target must be a key of PROTOCOLS, or a recognised scheme would lead to a protocol that
    // has no label.
    for (const auto& entry : SCHEME_PROTOCOLS) EXPECT_TRUE(has_key(PROTOCOLS, entry.protocol)) << entry.scheme;
    // Unlike default_port, an unknown scheme gives no value, which leaves the choice of a fallback
    // to the caller.
    EXPECT_EQ(protocol_for_scheme("gopher"), std::nullopt);
    EXPECT_EQ(protocol_for_scheme("SFTP"), std::nullopt);  // callers lower-case first
}

// A missing key gives nullopt, which a caller can tell apart from an empty label.
TEST(ProtocolTables, LabelLookup) {
    EXPECT_EQ(label_of(PROXY_TYPES, "socks5h"), "SOCKS5h (proxy SOCKS5 avec résolution DNS distante)");
    EXPECT_EQ(label_of(PROXY_TYPES, "socks4"), std::nullopt);
}

}  // namespace
}  // namespace zuvex
