/*
 * Checks a Site record: its defaults and generated identifier, the port, host, key and display
 * text derived from its fields, and its trip through JSON. Fields set in memory keep the host as
 * typed, and effective_port and clean_host interpret it on demand. from_json splits the host and
 * port once at load. Sealed fields change on each save, so whole records are compared through
 * without_password and the secrets are checked apart. Unlike Settings, loading can throw: on a
 * non-object, on malformed base64 and on a host with line breaks.
 */
#include <gtest/gtest.h>

#include <climits>

#include <set>

#include <nlohmann/json.hpp>

#include "config/secure_store.h"
#include "config/site.h"
#include "security/errors.h"

namespace zuvex {
namespace {

// Assigns the fields directly and so bypasses the host cleaning in from_json. That lets tests hold
// a raw host such as h:2222 next to a separate port. Fields not passed keep their defaults,
// including a fresh id.
Site make_site(std::string host, int port, std::string protocol, std::string user = "", bool anonymous = false) {
    Site site;
    site.host = std::move(host);
    site.port = port;
    site.protocol = std::move(protocol);
    site.user = std::move(user);
    site.anonymous = anonymous;
    return site;
}

// Sealing draws a fresh nonce each time, so records are compared without the sealed fields.
std::string without_password(const Site& site) {
    // Works on the JSON object that to_json returned, so the site keeps its secrets. A match says
    // nothing about the two erased fields, which callers have to compare themselves.
    auto object = site.to_json();
    object.erase("password");
    object.erase("ssh_key_passphrase");
    return object.dump();
}

TEST(Site, DefaultsAndFreshIdentifier) {
    const Site a, b;
    // The checks below index positions 12 and 16, so a shorter id must stop the test here.
    ASSERT_EQ(a.id.size(), 32u);
    EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos) << a.id;
    // The id is a UUID without dashes. In the dashed 8-4-4-4-12 layout the version digit opens the
    // third group, at index 8+4=12, and the variant digit opens the fourth, at 8+4+4=16.
    EXPECT_EQ(a.id[12], '4') << a.id;                                      // version 4
    EXPECT_NE(std::string_view("89ab").find(a.id[16]), std::string::npos) << a.id;  // RFC 4122 variant
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.name, "Nouveau site");
    EXPECT_EQ(a.protocol, "ftp");
    EXPECT_EQ(a.encryption, "auto");
    EXPECT_TRUE(a.passive);
    EXPECT_EQ(a.encoding, "utf-8");
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(a.max_segments, 0);
    EXPECT_EQ(a.ssh_key_file, "");
    EXPECT_EQ(a.ssh_key_passphrase, "");
    EXPECT_FALSE(a.ssh_agent);
}

// One row of the table below: host, port and protocol go in, effective and clean are the expected
// results.
struct PortCase {
    const char* host;
    int port;
    const char* protocol;
    int effective;
    const char* clean;
};

TEST(Site, EffectivePortAndCleanHost) {
    // A non-zero port field wins, so h:2222 with 21 gives 21. Otherwise the port in the host text
    // counts, and failing that the protocol's default: 22 for sftp, 990 for ftps_implicit, 80 for
    // webdav and 21 for the unknown gopher. Brackets let an IPv6 address carry a port, and
    // clean_host removes them. An empty host still gets a port.
    const PortCase cases[] = {
        {"h:2222", 0, "sftp", 2222, "h"},
        {"h", 0, "sftp", 22, "h"},
        {"h", 0, "gopher", 21, "h"},
        {"h", 0, "ftps_implicit", 990, "h"},
        {"h:2222", 21, "sftp", 21, "h"},
        {"sftp://u@h:2200/dir", 0, "ftp", 2200, "h"},
        {"[::1]:990", 0, "ftp", 990, "::1"},
        {"", 0, "webdav", 80, ""},
    };
    for (const auto& c : cases) {
        const Site site = make_site(c.host, c.port, c.protocol);
        EXPECT_EQ(site.effective_port(), c.effective) << c.host;
        EXPECT_EQ(site.clean_host(), c.clean) << c.host;
    }
}

TEST(Site, KeyAndDisplay) {
    EXPECT_EQ(make_site("10.0.0.5", 0, "sftp", "bob").key(), "sftp://bob@10.0.0.5:22");
    EXPECT_EQ(make_site("h", 0, "ftp", "", true).key(), "ftp://@h:21");
    EXPECT_EQ(make_site("h:2121", 0, "ftp", "anonymous", true).key(), "ftp://anonymous@h:2121");
    EXPECT_EQ(make_site("h:2121", 0, "ftp", "bob").display(), "bob@h");
    EXPECT_EQ(make_site("h", 0, "ftp", "bob", true).display(), "h");
    EXPECT_EQ(make_site("h", 0, "ftp").display(), "h");
}

TEST(Site, CopyKeepsEveryField) {
    Site site = make_site("h", 21, "ftp", "bob");
    site.password = "pw";
    const Site copy = site.copy();
    // A copy keeps the identifier, whereas a newly constructed Site draws its own.
    EXPECT_EQ(copy.id, site.id);
    EXPECT_EQ(copy.password, "pw");
    EXPECT_EQ(without_password(copy), without_password(site));
}

// The fifteen keys of every site, then the SSH log-in fields.
TEST(Site, ToJsonHasEveryKeyInFieldOrderAndNoPlainSecret) {
    Site site = make_site("h", 21, "sftp", "bob");
    site.password = "hunter2";
    site.ssh_key_file = "/home/bob/.ssh/id_ed25519";
    site.ssh_key_passphrase = "Zvx-passphrase-4k";
    const auto object = site.to_json();
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    // The position of each key is part of the check, so a new field needs its place in this list.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "host", "port", "protocol", "encryption", "anonymous",
                                              "user", "password", "passive", "encoding", "remote_dir", "local_dir",
                                              "max_segments", "comments", "ssh_key_file", "ssh_key_passphrase",
                                              "ssh_agent"}));
    for (const auto& [key, plain] : {std::pair{"password", "hunter2"}, std::pair{"ssh_key_passphrase", "Zvx-passphrase-4k"}}) {
        const std::string stored = object[key];
        EXPECT_TRUE(stored.starts_with("secret:")) << stored;
        // Searches the whole record, so a secret copied into some other field would be found too.
        EXPECT_EQ(object.dump().find(plain), std::string::npos);
        EXPECT_EQ(decrypt(stored), plain);
    }
    // The path of the key file is stored readable; only its passphrase is sealed.
    EXPECT_EQ(object["ssh_key_file"], "/home/bob/.ssh/id_ed25519");
}

// An empty secret is written as an empty string, not as a sealed empty value, so the record itself
// shows that none is set.
TEST(Site, EmptySecretsStayEmpty) {
    EXPECT_EQ(Site().to_json()["password"], "");
    EXPECT_EQ(Site().to_json()["ssh_key_passphrase"], "");
}

// Empty secrets are left out, not listed as empty strings, and the password comes before the
// passphrase.
TEST(Site, SecretsAreThePasswordAndThePassphrase) {
    Site site;
    EXPECT_TRUE(site.secrets().empty());
    site.password = "pw";
    site.ssh_key_passphrase = "phrase";
    EXPECT_EQ(site.secrets(), (std::vector<std::string>{"pw", "phrase"}));
    site.password = "";
    EXPECT_EQ(site.secrets(), (std::vector<std::string>{"phrase"}));
}

// A record written before the SSH log-in fields existed means what it meant: no key, no agent.
TEST(Site, RecordWithoutTheSshFieldsLogsInAsBefore) {
    const Site site = Site::from_json(nlohmann::json::parse(
        R"({"id": "0123456789abcdef0123456789abcdef", "host": "h", "protocol": "sftp", "user": "bob", "password": "b64:cHc="})"));
    EXPECT_EQ(site.password, "pw");
    EXPECT_EQ(site.ssh_key_file, "");
    EXPECT_EQ(site.ssh_key_passphrase, "");
    EXPECT_FALSE(site.ssh_agent);
}

TEST(Site, RoundTripThroughJson) {
    Site site = make_site("serveur-é.example", 2222, "sftp", "renée");
    site.name = "Mon serveur « principal »";
    site.password = "mot de passe ünïcode";
    site.anonymous = true;
    site.passive = false;
    site.encoding = "latin-1";
    site.remote_dir = "/srv";
    site.local_dir = "/home/u";
    site.max_segments = 7;
    site.comments = "a\nb";
    site.ssh_key_file = "~/.ssh/clé";
    site.ssh_key_passphrase = "phrase ünïcode";
    site.ssh_agent = true;
    // Goes through text, as a saved file would, and turns the ordered output into plain json with
    // sorted keys. Loading must therefore not depend on key order.
    const Site back = Site::from_json(nlohmann::json::parse(site.to_json().dump()));
    // Covers the unsealed fields in one comparison. The checks below name the field at fault, and
    // those on password and passphrase cover what this one leaves out.
    EXPECT_EQ(without_password(back), without_password(site));
    EXPECT_EQ(back.id, site.id);
    EXPECT_EQ(back.name, site.name);
    EXPECT_EQ(back.host, site.host);
    EXPECT_EQ(back.port, 2222);
    EXPECT_EQ(back.user, "renée");
    EXPECT_EQ(back.password, "mot de passe ünïcode");
    EXPECT_TRUE(back.anonymous);
    EXPECT_FALSE(back.passive);
    EXPECT_EQ(back.encoding, "latin-1");
    EXPECT_EQ(back.max_segments, 7);
    EXPECT_EQ(back.comments, "a\nb");
    EXPECT_EQ(back.ssh_key_file, "~/.ssh/clé");
    EXPECT_EQ(back.ssh_key_passphrase, "phrase ünïcode");
    EXPECT_TRUE(back.ssh_agent);
}

TEST(Site, FromJsonIgnoresExtraKeysAndKeepsDefaultsForAbsentOnes) {
    const Site site = Site::from_json(nlohmann::json::parse(R"({"name": "x", "colour": "blue"})"));
    EXPECT_EQ(site.name, "x");
    // A record without an id gets a new one at load, so its identity only becomes stable once it
    // has been saved again.
    EXPECT_EQ(site.id.size(), 32u);  // fresh identifier
    EXPECT_EQ(site.protocol, "ftp");
    EXPECT_FALSE(site.to_json().contains("colour"));
}

TEST(Site, FromJsonPasswords) {
    // Text without a prefix gives an empty secret here, whereas Settings uses such a proxy
    // password as it stands. The passphrase follows the same rules as the password, hence the two
    // checks per row.
    const struct {
        const char* stored;
        const char* plain;
    } cases[] = {
        {"", ""},
        {"hunter2", ""},          // typed by hand: never used
        {"b64:YWJj", "abc"},
        {"b64:", ""},
        {"dpapi:AQAAANCMnd8BFdERjHoAwE", ""},
        {"secret:AAAA", ""},      // too short to be a sealed value
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Site::from_json(nlohmann::json{{"password", c.stored}}).password, c.plain) << c.stored;
        EXPECT_EQ(Site::from_json(nlohmann::json{{"ssh_key_passphrase", c.stored}}).ssh_key_passphrase, c.plain) << c.stored;
    }
    // YWJ has three characters where base64 works in groups of four. Such damage throws instead of
    // giving an empty secret, so the whole record fails to load.
    EXPECT_THROW((void)Site::from_json(nlohmann::json{{"password", "b64:YWJ"}}), std::invalid_argument);
    EXPECT_THROW((void)Site::from_json(nlohmann::json{{"ssh_key_passphrase", "b64:YWJ"}}), std::invalid_argument);
}

TEST(Site, FromJsonCleansTheHost) {
    // Loading moves a port from the host text into the port field, but only when that field is 0:
    // h:2222 gives 2222 with port 0, and stays 22 with port 22. Spaces around the name are
    // trimmed.
    const struct {
        const char* host;
        int port;
        const char* protocol;
        const char* clean;
        int port_after;
    } cases[] = {
        {"h:2222", 0, "sftp", "h", 2222},
        {"h:2222", 22, "sftp", "h", 22},
        {"sftp://u:p@h:2200/dir", 0, "ftp", "h", 2200},
        {"  h  ", 0, "ftp", "h", 0},
        {"h", 0, "ftp", "h", 0},
    };
    for (const auto& c : cases) {
        const Site site = Site::from_json({{"host", c.host}, {"port", c.port}, {"protocol", c.protocol}, {"user", ""}});
        EXPECT_EQ(site.host, c.clean) << c.host;
        EXPECT_EQ(site.port, c.port_after) << c.host;
        EXPECT_EQ(site.protocol, c.protocol) << c.host;  // protocol and user in the text are not taken over
        EXPECT_EQ(site.user, "") << c.host;
        EXPECT_EQ(site.remote_dir, "") << c.host;
    }
    // FTP commands end at a line break, so text after one could be sent as a command of its own.
    // The host is refused, not shortened to h.
    EXPECT_THROW((void)Site::from_json({{"host", "h\r\nDELE x"}}), SecurityError);
}

// Each bad value gives the default for its own field, as in Settings: the string "21" leaves port
// 0 and 3.5 leaves 0 segments. The numeric id is replaced by a generated one. name and user are
// valid and must survive.
TEST(Site, WrongTypedFieldsFallBackAlone) {
    const Site site = Site::from_json(nlohmann::json::parse(R"({
        "id": 42, "name": "kept", "host": "h", "port": "21", "protocol": null, "anonymous": "yes",
        "user": "bob", "passive": 0, "encoding": ["x"], "max_segments": 3.5, "comments": {"a": 1},
        "ssh_key_file": 7, "ssh_agent": "true"
    })"));
    EXPECT_EQ(site.id.size(), 32u);
    EXPECT_EQ(site.name, "kept");
    EXPECT_EQ(site.port, 0);
    EXPECT_EQ(site.protocol, "ftp");
    EXPECT_FALSE(site.anonymous);
    EXPECT_EQ(site.user, "bob");
    // The default is true, so reading 0 as false would show here.
    EXPECT_TRUE(site.passive);
    EXPECT_EQ(site.encoding, "utf-8");
    EXPECT_EQ(site.max_segments, 0);
    EXPECT_EQ(site.comments, "");
    EXPECT_EQ(site.ssh_key_file, "");
    EXPECT_FALSE(site.ssh_agent);
}

TEST(Site, OutOfRangeNumbersAreKeptForTheConnectionToRefuseOrClamped) {
    // A port is never dropped for the protocol's default: connections refuse it (1-65535).
    EXPECT_EQ(Site::from_json({{"port", 4294967317LL}}).port, INT_MAX);
    // 65557 is 65536+21 and would likewise turn into 21 if cut to 16 bits. The same number inside
    // the host text must come through unchanged too, also from effective_port.
    EXPECT_EQ(Site::from_json({{"port", 65557}}).port, 65557);
    EXPECT_EQ(Site::from_json({{"port", -1}}).port, -1);
    EXPECT_EQ(Site::from_json({{"host", "h:65557"}}).port, 65557);
    EXPECT_EQ(Site::from_json({{"host", "h:65557"}}).effective_port(), 65557);
    // Connections per file: the site manager's 0-32.
    EXPECT_EQ(Site::from_json({{"max_segments", 18446744073709551615ULL}}).max_segments, 32);
    EXPECT_EQ(Site::from_json({{"max_segments", 100000}}).max_segments, 32);
    EXPECT_EQ(Site::from_json({{"max_segments", -3}}).max_segments, 0);
}

// Any exception type will do. The literal "h" becomes a JSON string value and is not parsed as
// JSON text.
TEST(Site, NotAnObjectIsAnError) {
    EXPECT_ANY_THROW((void)Site::from_json(nlohmann::json::array()));
    EXPECT_ANY_THROW((void)Site::from_json("h"));
}

}  // namespace
}  // namespace zuvex
