/*
 * Checks where the configuration lives on disk and how settings, sites and pinned fingerprints
 * survive being saved, reloaded, damaged and shared between threads. The store cases work in a
 * scratch folder: they change a ConfigStore, look at the raw file text, and often open a second
 * store on the same folder to see what a restart would load. Settings and sites are handed out as
 * snapshots, replaced through a set call and written by a separate save call. Pins have no such
 * step: trust_fingerprint() and pin_first() write the trust file themselves, and lookups read it
 * again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_paths.h"
#include "config/config_store.h"
#include "config/secure_store.h"
#include "test_support.h"

namespace zuvex {
namespace {

using testing_support::read_text;
using testing_support::ScratchFolder;
using testing_support::write_text;
using testing_support::EnvOverride;


// Directory iteration has no fixed order, so the names are sorted to make whole lists comparable.
// A leftover temporary file would show up as an extra name.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- folders -------------------------------------------------------------------------------

TEST(AppPaths, ConfigFolderUnderAppDataElseHome) {
    ScratchFolder scratch;
    {
        EnvOverride appdata("APPDATA", (scratch.path() / "roaming").c_str());
        EXPECT_EQ(config_dir(), scratch.path() / "roaming" / "ZuvexFTP");
        EXPECT_EQ(states_dir(), scratch.path() / "roaming" / "ZuvexFTP" / "states");
        EXPECT_TRUE(std::filesystem::is_directory(scratch.path() / "roaming" / "ZuvexFTP" / "states"));
        // The folder is open to its owner alone. Masking with perms::all leaves out the set-id and
        // sticky bits, which a folder may take from its parent.
        EXPECT_EQ(std::filesystem::status(config_dir()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
    }
    // A null and an empty APPDATA must both lead to HOME. The cast gives the two list elements one
    // type, without which the loop's list could not be deduced.
    for (const char* empty_appdata : {static_cast<const char*>(nullptr), ""}) {
        EnvOverride appdata("APPDATA", empty_appdata);
        EnvOverride home("HOME", (scratch.path() / "home").c_str());
        EXPECT_EQ(config_dir(), scratch.path() / "home" / "ZuvexFTP");
    }
}

TEST(AppPaths, AFolderThatCannotBeCreatedRaises) {
    ScratchFolder scratch;
    // A regular file stands where the parent folder should be, so no folder can be created below
    // it. The default constructor passes the same error on instead of starting without a folder.
    write_text(scratch.path() / "file", "x");
    EnvOverride appdata("APPDATA", (scratch.path() / "file").c_str());
    EXPECT_THROW((void)config_dir(), std::filesystem::filesystem_error);
    EXPECT_THROW((void)ConfigStore(), std::filesystem::filesystem_error);
}

// ---- load and save -----------------------------------------------------------------------

class ConfigStoreTest : public ::testing::Test {
protected:
    ScratchFolder scratch;
    // Ends in the name that config_dir() appends, so setting APPDATA to the scratch path makes a
    // default-constructed store use this same folder.
    std::filesystem::path folder() const { return scratch.path() / "ZuvexFTP"; }
    std::filesystem::path file(const char* name) const { return folder() / name; }
};

TEST_F(ConfigStoreTest, EmptyFolderGivesDefaultsAndWritesNothing) {
    ConfigStore store(folder());
    // Comparing the JSON text covers the serialised fields in one step.
    EXPECT_EQ(store.settings()->to_json().dump(), Settings().to_json().dump());
    EXPECT_TRUE(store.sites()->empty());
    // Listing the folder also shows that the constructor created it, since iterating over a
    // missing folder throws.
    EXPECT_TRUE(files_in(folder()).empty());
    EXPECT_EQ(store.trusted_fingerprint("tls:h:21"), std::nullopt);
}

TEST_F(ConfigStoreTest, DefaultConstructorUsesTheConfigFolder) {
    EnvOverride appdata("APPDATA", scratch.path().c_str());
    ConfigStore store;
    EXPECT_EQ(store.folder(), folder());
    EXPECT_TRUE(std::filesystem::is_directory(folder()));
}

TEST_F(ConfigStoreTest, SettingsFileTextIsTwoSpaceIndentedUtf8InFieldOrder) {
    ConfigStore store(folder());
    Settings settings = *store.settings();
    settings.last_local_dir = "/home/zoé/Bureau";
    settings.quickconnect_history = {{"h", "bob", 21, "ftp"}};
    store.set_settings(settings);
    store.save_settings();
    const std::string text = read_text(file("settings.json"));
    // These checks fix the exact layout, so reordering or renaming a field in Settings, or
    // changing the indent, fails here.
    EXPECT_TRUE(text.starts_with("{\n  \"max_concurrent_transfers\": 3,\n  \"overwrite_action\": \"ask\",\n")) << text;
    EXPECT_NE(text.find("  \"last_local_dir\": \"/home/zoé/Bureau\",\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"quickconnect_history\": [\n    {\n      \"host\": \"h\",\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("  \"proxy_password\": \"\"\n}")) << text;  // empty stays empty
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    EXPECT_EQ(files_in(folder()), (std::vector<std::filesystem::path>{"settings.json"}));  // no .tmp left
}

TEST_F(ConfigStoreTest, SitesFileTextAndRoundTrip) {
    {
        ConfigStore store(folder());
        Site a;
        // A fixed id makes the start of the file predictable for the comparison below. The port is
        // left unset and is written as 0.
        a.id = "0123456789abcdef0123456789abcdef";
        a.name = "Sauvegarde « NAS »";
        a.host = "nas.local";
        a.protocol = "sftp";
        a.user = "renée";
        a.password = "mot de passe";
        a.ssh_key_file = "/home/renée/.ssh/id_ed25519";
        a.ssh_key_passphrase = "phrase secrète";
        Site b;
        b.name = "Second";
        store.set_sites({a, b});
        store.save_sites();
    }
    const std::string text = read_text(file("sites.json"));
    // The text is compared up to the "secret:" mark only, as what follows it is the sealed
    // password.
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"0123456789abcdef0123456789abcdef\",\n"
                                 "    \"name\": \"Sauvegarde « NAS »\",\n    \"host\": \"nas.local\",\n"
                                 "    \"port\": 0,\n    \"protocol\": \"sftp\",\n    \"encryption\": \"auto\",\n"
                                 "    \"anonymous\": false,\n    \"user\": \"renée\",\n    \"password\": \"secret:"))
        << text;
    EXPECT_EQ(text.find("mot de passe"), std::string::npos);
    EXPECT_EQ(text.find("phrase secrète"), std::string::npos);
    EXPECT_NE(text.find("    \"comments\": \"\",\n    \"ssh_key_file\": \"/home/renée/.ssh/id_ed25519\",\n"
                        "    \"ssh_key_passphrase\": \"secret:"),
              std::string::npos)
        << text;

    // A second store has nothing in memory from the first, so these values come from the file and
    // show that the sealed secrets open again.
    ConfigStore again(folder());
    ASSERT_EQ(again.sites()->size(), 2u);
    EXPECT_EQ((*again.sites())[0].password, "mot de passe");
    EXPECT_EQ((*again.sites())[0].ssh_key_passphrase, "phrase secrète");
    EXPECT_EQ((*again.sites())[0].name, "Sauvegarde « NAS »");
    EXPECT_EQ((*again.sites())[1].name, "Second");
}

TEST_F(ConfigStoreTest, SettingsRoundTripWithProxyPassword) {
    {
        ConfigStore store(folder());
        Settings settings;
        settings.proxy_type = "http";
        settings.proxy_password = "proxy-pw";
        settings.zuvex_max_segments = 16;
        store.set_settings(settings);
        store.save_settings();
    }
    EXPECT_EQ(read_text(file("settings.json")).find("proxy-pw"), std::string::npos);
    ConfigStore again(folder());
    EXPECT_EQ(again.settings()->proxy_password, "proxy-pw");
    EXPECT_EQ(again.settings()->proxy_type, "http");
    EXPECT_EQ(again.settings()->zuvex_max_segments, 16);
}

// A password typed into the settings file by hand is accepted as it stands and disappears from the
// text at the next save. Site passwords are treated differently: the next test expects a plain one
// to be dropped.
TEST_F(ConfigStoreTest, PlainProxyPasswordIsUsedAndSealedOnNextSave) {
    write_text(file("settings.json"), R"({"proxy_password": "typed"})");
    ConfigStore store(folder());
    EXPECT_EQ(store.settings()->proxy_password, "typed");
    store.save_settings();
    EXPECT_EQ(read_text(file("settings.json")).find("typed"), std::string::npos);
    EXPECT_EQ(ConfigStore(folder()).settings()->proxy_password, "typed");
}

TEST_F(ConfigStoreTest, ExtraSiteKeyIsDroppedAndPlainSitePasswordIsNotKept) {
    // The port is taken out of the host on loading: "h:2121" becomes host "h" and port 2121.
    write_text(file("sites.json"), R"([{"id": "abc", "host": "h:2121", "password": "plain", "extra": 1}])");
    ConfigStore store(folder());
    ASSERT_EQ(store.sites()->size(), 1u);
    EXPECT_EQ((*store.sites())[0].password, "");
    EXPECT_EQ((*store.sites())[0].host, "h");
    EXPECT_EQ((*store.sites())[0].port, 2121);
    store.save_sites();
    const auto saved = nlohmann::json::parse(read_text(file("sites.json")));
    EXPECT_FALSE(saved[0].contains("extra"));
    EXPECT_EQ(saved[0]["password"], "");
    // The same number of keys as a default Site means that the save dropped the extra key and also
    // filled in the fields the file did not have.
    EXPECT_EQ(saved[0].size(), Site().to_json().size());
}

TEST_F(ConfigStoreTest, WrongTypedFieldDoesNotCostTheRestOfTheFile) {
    // A wrong type costs that field alone: "many" leaves retries at the default 5 and the string
    // "no" leaves zuvex_enabled true, while timeout keeps its 30. In the sites, the string "21"
    // gives port 0.
    write_text(file("settings.json"), R"({"retries": "many", "timeout": 30, "zuvex_enabled": "no"})");
    write_text(file("sites.json"), R"([{"name": "A", "port": "21"}, {"name": "B", "anonymous": 1}])");
    ConfigStore store(folder());
    EXPECT_EQ(store.settings()->retries, 5);
    EXPECT_EQ(store.settings()->timeout, 30);
    EXPECT_TRUE(store.settings()->zuvex_enabled);
    ASSERT_EQ(store.sites()->size(), 2u);
    EXPECT_EQ((*store.sites())[0].port, 0);
    EXPECT_EQ((*store.sites())[1].name, "B");
    store.save_settings();
    store.save_sites();
    EXPECT_TRUE(store.take_set_aside_files().empty());  // these files loaded: nothing set aside
}

// One damaged file: the name it has in the configuration folder and the exact bytes to put there.
struct BadFile {
    const char* name;
    std::string content;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadFile.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const BadFile& bad, std::ostream* out) {
    *out << bad.name << " holding " << ::testing::PrintToString(bad.content);
}

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would bring in a second Test base.
class UnreadableFiles : public ConfigStoreTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(UnreadableFiles, LoadAsDefaultsAndAreSetAsideAndReportedAtOnce) {
    const BadFile& bad = GetParam();
    write_text(file(bad.name), bad.content);
    // Loading happens in the constructor, so the damaged file has already been moved away when the
    // checks below run.
    ConfigStore store(folder());
    EXPECT_EQ(store.settings()->to_json().dump(), Settings().to_json().dump());
    EXPECT_TRUE(store.sites()->empty());
    EXPECT_EQ(store.trusted_fingerprint("tls:h:21"), std::nullopt);

    // Reported at start-up, before any save: the window tells the user then.
    const auto set_aside = store.take_set_aside_files();
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_EQ(set_aside[0].file, file(bad.name));
    EXPECT_TRUE(set_aside[0].moved_to.filename().string().starts_with(std::string(bad.name) + ".bad-"))
        << set_aside[0].moved_to;
    EXPECT_EQ(set_aside[0].moved_to.parent_path(), folder());
    EXPECT_EQ(read_text(set_aside[0].moved_to), bad.content);  // the user's data is still there
    EXPECT_FALSE(std::filesystem::exists(file(bad.name)));
    // Taking the list empties it, so a caller is told about a file once.
    EXPECT_TRUE(store.take_set_aside_files().empty());

    // Saves then write fresh files without setting anything else aside.
    const std::string name = bad.name;
    // The first round writes a file that no longer exists and the second replaces one that does.
    // Neither may count as damage. For the trust file the rounds pin two keys, "tls:h:20" and
    // "tls:h:21".
    for (int round = 0; round < 2; ++round) {
        if (name == "settings.json") store.save_settings();
        if (name == "sites.json") store.save_sites();
        if (name == "trusted_certs.json") store.trust_fingerprint("tls:h:2" + std::to_string(round), "AA:BB");
        EXPECT_TRUE(std::filesystem::exists(file(bad.name)));
        EXPECT_TRUE(store.take_set_aside_files().empty());
    }
}

// Damage here is broken syntax, an empty file, the wrong outermost type, text that is not UTF-8 or
// a b64: password that cannot be read. One bad entry condemns the whole file, as with the 3 beside
// a valid site or the host holding a line break. Test names may not contain dots, so the cases are
// named by index, not by file.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableFiles,
    ::testing::Values(BadFile{"settings.json", "{ not json"}, BadFile{"settings.json", "[1, 2]"},
                      BadFile{"settings.json", ""}, BadFile{"settings.json", R"({"proxy_password": "b64:YWJ"})"},
                      BadFile{"settings.json", "{\"last_local_dir\": \"\xff\xfe\"}"},
                      BadFile{"sites.json", "{}"}, BadFile{"sites.json", "[{\"name\": \"ok\"}, 3]"},
                      BadFile{"sites.json", R"([{"host": "h\r\nQUIT"}])"},
                      BadFile{"sites.json", R"([{"password": "b64:YWJjZ"}])"},
                      BadFile{"sites.json", R"([{"password": "b64:/w=="}])"},  // not UTF-8
                      BadFile{"trusted_certs.json", "[]"}, BadFile{"trusted_certs.json", "{"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// On a first start there are no files at all, which must not be mistaken for damage, either on
// loading or when the first save replaces nothing.
TEST_F(ConfigStoreTest, MissingFilesAreNeverReportedAsSetAside) {
    ConfigStore store(folder());
    store.save_settings();
    store.save_sites();
    store.trust_fingerprint("ssh:h:22", "AA");
    EXPECT_TRUE(store.take_set_aside_files().empty());
}

TEST_F(ConfigStoreTest, TwoSetAsidesInOneSecondKeepBothFiles) {
    write_text(file("trusted_certs.json"), "bad 1");
    ConfigStore store(folder());
    write_text(file("trusted_certs.json"), "bad 2");  // damaged again while the program runs
    // trust_fingerprint() reads the file again before adding its pin, so it meets the new damage
    // and sets that aside too. The two moves can fall within the same second, so the time alone
    // cannot keep their names apart.
    store.trust_fingerprint("b", "2");
    const auto set_aside = store.take_set_aside_files();
    ASSERT_EQ(set_aside.size(), 2u);
    // Compared as a set because the order of the two entries is not part of the check.
    std::set<std::string> contents{read_text(set_aside[0].moved_to), read_text(set_aside[1].moved_to)};
    EXPECT_EQ(contents, (std::set<std::string>{"bad 1", "bad 2"}));
    EXPECT_EQ(store.trusted_fingerprint("b"), "2");
}

TEST_F(ConfigStoreTest, AFailedWriteRaisesAndLeavesNothingBehind) {
    ConfigStore store(folder());
    // With the folder gone there is nowhere to write even the temporary file. The save must report
    // that and must not create the folder again.
    std::filesystem::remove_all(folder());
    EXPECT_THROW(store.save_sites(), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(ConfigStoreTest, AStaleOrPlantedTemporaryFileIsReplacedNotFollowed) {
    ConfigStore store(folder());
    // A save goes through a file with .tmp added to the name. One left by an interrupted run must
    // neither block the next save nor end up in its result.
    write_text(file("sites.json.tmp"), "left by a crash");
    store.save_sites();
    EXPECT_EQ(read_text(file("sites.json")), "[]");
    EXPECT_FALSE(std::filesystem::exists(file("sites.json.tmp")));

    write_text(scratch.path() / "victim", "untouched");
    // Opening the temporary name for writing would follow this link and overwrite the victim, so
    // whatever holds the name has to be removed first.
    std::filesystem::create_symlink(scratch.path() / "victim", file("settings.json.tmp"));
    store.save_settings();
    EXPECT_EQ(read_text(scratch.path() / "victim"), "untouched");
    // symlink_status looks at the name itself. Plain status would follow a link and report its
    // target as a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file("settings.json"))));
    EXPECT_EQ(std::filesystem::status(file("settings.json")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ConfigStoreTest, AFailedSealLeavesTheFileUnchanged) {
    write_text(file("sites.json"), "[]");
    ConfigStore store(folder());
    Site site;
    site.password = "pw";
    // Accepted while a key is available, and without touching the file: sealing takes place in
    // save_sites().
    store.set_sites({site});

    std::vector<std::unique_ptr<MasterKeyHolder>> none;
    // No folder can be created under /proc, so this holder cannot supply a key, and as the sole
    // holder it makes sealing fail.
    none.push_back(make_key_file_holder("/proc/zuvex-no-such-folder/master.key"));
    use_key_holders(std::move(none));
    EXPECT_THROW(store.save_sites(), PasswordProtectionError);
    // The holders are set for the whole process, not for one store, so they are switched back
    // before anything else needs a key.
    testing_support::use_test_key_file();
    EXPECT_EQ(read_text(file("sites.json")), "[]");
    // The failed save leaves no temporary file beside the old one.
    EXPECT_EQ(files_in(folder()), (std::vector<std::filesystem::path>{"sites.json"}));
}

TEST_F(ConfigStoreTest, SealedPasswordsThatDoNotOpenAreWrittenBackUnchanged) {
    // Sealed under a key this process does not have (a locked keyring, another account).
    const std::string foreign_site = seal_password(MasterKey::generate(), "site-pw");
    const std::string foreign_proxy = seal_password(MasterKey::generate(), "proxy-pw");
    const std::string foreign_phrase = seal_password(MasterKey::generate(), "key-phrase");
    write_text(file("sites.json"),
               nlohmann::json::array({{{"id", "a"}, {"password", foreign_site}, {"ssh_key_passphrase", foreign_phrase}},
                                      {{"id", "b"}, {"password", foreign_site}, {"ssh_key_passphrase", foreign_phrase}}})
                   .dump());
    write_text(file("settings.json"), nlohmann::json{{"proxy_password", foreign_proxy}}.dump());
    ConfigStore store(folder());
    // A secret that does not open reads as empty, which looks the same as no password. The store
    // must therefore remember the sealed text, or the next save would wipe it.
    EXPECT_EQ((*store.sites())[0].password, "");
    EXPECT_EQ(store.settings()->proxy_password, "");

    EXPECT_EQ((*store.sites())[0].ssh_key_passphrase, "");
    EXPECT_EQ(store.unopened_passwords(), 5u);  // told at start-up: two sites' two secrets, the proxy's

    // Works on a copy of the snapshot and retypes the secrets of the second site only, so the save
    // has one site to preserve and one to replace.
    auto sites = *store.sites();
    sites[1].password = "typed again";
    sites[1].ssh_key_passphrase = "phrase typed again";
    store.set_sites(sites);
    store.save_sites();
    store.save_settings();
    const auto saved = nlohmann::json::parse(read_text(file("sites.json")));
    // The first site still has empty secrets in memory, yet its sealed texts come back exactly as
    // they were read.
    EXPECT_EQ(saved[0]["password"], foreign_site);
    EXPECT_EQ(saved[0]["ssh_key_passphrase"], foreign_phrase);
    EXPECT_NE(saved[1]["password"], foreign_site);
    EXPECT_EQ(decrypt(saved[1]["password"].get<std::string>()), "typed again");
    EXPECT_EQ(decrypt(saved[1]["ssh_key_passphrase"].get<std::string>()), "phrase typed again");
    EXPECT_EQ(nlohmann::json::parse(read_text(file("settings.json")))["proxy_password"], foreign_proxy);
}

// ---- trust file --------------------------------------------------------------------------

TEST_F(ConfigStoreTest, PinsAreStoredAndReadAnewOnEveryLookup) {
    ConfigStore store(folder());
    const std::string fingerprint = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
    store.trust_fingerprint("tls:10.0.0.5:990", fingerprint);
    store.trust_fingerprint("ssh:h:22", "11:22");
    EXPECT_EQ(store.trusted_fingerprint("tls:10.0.0.5:990"), fingerprint);
    store.trust_fingerprint("ssh:h:22", "33:44");  // re-pinned
    EXPECT_EQ(store.trusted_fingerprint("ssh:h:22"), "33:44");
    EXPECT_EQ(store.trusted_fingerprint("ssh:h:2222"), std::nullopt);
    // Pins stay in the order they were first added: sorting would put "ssh:" before "tls:".
    // Pinning a key again changes its value in place.
    EXPECT_EQ(read_text(file("trusted_certs.json")),
              "{\n  \"tls:10.0.0.5:990\": \"" + fingerprint + "\",\n  \"ssh:h:22\": \"33:44\"\n}");

    // Changed behind the store's back, so the lookups below succeed only if they read the file
    // again. A value that is not a string counts as no pin and does not spoil the others.
    write_text(file("trusted_certs.json"), R"({"ssh:h:22": "55:66", "odd": 5})");  // another process
    EXPECT_EQ(store.trusted_fingerprint("ssh:h:22"), "55:66");
    EXPECT_EQ(store.trusted_fingerprint("odd"), std::nullopt);
}

TEST_F(ConfigStoreTest, PinsCanBeListedAndForgotten) {
    ConfigStore store(folder());
    EXPECT_TRUE(store.trusted_fingerprints().empty());
    store.trust_fingerprint("tls:files.example:990", "AA:01");
    store.trust_fingerprint("ssh:::1:2222", "BB:02");  // an IPv6 literal keeps its colons
    store.trust_fingerprint("odd", "CC:03");
    // A key splits at its first and last colon: "ssh:::1:2222" gives "ssh", "::1" and 2222. A key
    // without colons becomes the host, with an empty scheme and port 0.
    EXPECT_EQ(store.trusted_fingerprints(),
              (std::vector<PinnedFingerprint>{{"tls:files.example:990", "tls", "files.example", 990, "AA:01"},
                                              {"ssh:::1:2222", "ssh", "::1", 2222, "BB:02"},
                                              {"odd", "", "odd", 0, "CC:03"}}));

    // The result tells whether a pin was there to remove, so repeating the call gives false.
    EXPECT_TRUE(store.forget_fingerprint("ssh:::1:2222"));
    EXPECT_FALSE(store.forget_fingerprint("ssh:::1:2222"));
    EXPECT_EQ(store.trusted_fingerprint("ssh:::1:2222"), std::nullopt);
    EXPECT_EQ(store.trusted_fingerprints().size(), 2u);
    // Forgotten, the server is met as new: its next key is pinned.
    EXPECT_EQ(store.pin_first("ssh:::1:2222", "DD:04"), "DD:04");
    EXPECT_EQ(store.trusted_fingerprint("ssh:::1:2222"), "DD:04");
}

// Two first connections that saw different keys: exactly one key is pinned, and both learn
// which one, so the other connection is refused.
TEST_F(ConfigStoreTest, TheFirstPinOfAServerIsSetOnce) {
    // Each round races for a new key, as a key already pinned would leave nothing to decide.
    for (int round = 0; round < 20; ++round) {
        ConfigStore store(folder());
        ConfigStore other_instance(folder());
        const std::string key = "tls:race:" + std::to_string(round);
        // Sized before the threads start, so each thread writes its own element and no lock is
        // needed.
        std::vector<std::string> answers(8);
        std::vector<std::jthread> workers;
        for (int t = 0; t < 8; ++t)
            workers.emplace_back([&, t] {
                // Even threads use one store and odd threads the other, so a lock held inside a
                // single ConfigStore would not be enough to pass.
                ConfigStore& target = t % 2 == 0 ? store : other_instance;
                answers[t] = target.pin_first(key, "FP:" + std::to_string(t));
            });
        // Destroying a jthread joins it, so after this line the answers are complete and can be
        // read.
        workers.clear();
        const auto pinned = store.trusted_fingerprint(key);
        ASSERT_TRUE(pinned);
        // pin_first() returns the pin that holds, not the one offered: if thread 3 comes first,
        // the eight answers are all "FP:3".
        for (const std::string& answer : answers) EXPECT_EQ(answer, *pinned) << "round " << round;
    }
}

// Gives each pair of thread and index its own key: 3 and 7 make "tls:host3:7".
std::string fmt_key(int thread, int index) {
    return "tls:host" + std::to_string(thread) + ":" + std::to_string(index);
}

// The 80 pins share one file, and adding one means reading the file and writing it back. Two
// overlapping calls could otherwise start from the same content, and the later write would drop
// the other's pin.
TEST_F(ConfigStoreTest, ConcurrentPinsAreNeverLost) {
    ConfigStore store(folder());
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&store, t] {
            for (int i = 0; i < 10; ++i) store.trust_fingerprint(fmt_key(t, i), std::to_string(t * 100 + i));
        });
    workers.clear();
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 10; ++i) EXPECT_EQ(store.trusted_fingerprint(fmt_key(t, i)), std::to_string(t * 100 + i));
}

// ---- snapshots -----------------------------------------------------------------------------

TEST_F(ConfigStoreTest, ReadersNeverSeeAHalfPublishedRecord) {
    ConfigStore store(folder());
    Settings first;
    // Settings start with a non-zero retries and an empty folder text, which the readers would
    // count as torn. Zero retries matches the empty text.
    first.retries = 0;
    store.set_settings(first);
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::atomic<long> torn{0};
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                // Both fields must be read through this one snapshot. Calling settings() again for
                // the second field could return a newer record and look like a tear.
                const auto settings = store.settings();
                // Each published record is consistent: the folder text matches the retries count.
                if (settings->last_local_dir != std::string(static_cast<size_t>(settings->retries % 300), 'x')) ++torn;
                const auto sites = store.sites();
                // The sites carry their own count as a name: a list of three holds three sites
                // named "3", so a mix of two lists shows up.
                for (const Site& site : *sites)
                    if (site.name != std::to_string(sites->size())) ++torn;
                reads.fetch_add(1);
            }
        });
    // Goes past 2000 rounds if needed until 100 reads have been made, so the test cannot pass
    // merely because the readers were not scheduled.
    for (int i = 1; i <= 2000 || reads.load() < 100; ++i) {
        Settings next = *store.settings();
        next.retries = i;
        // Ties the text to the count that readers check: at i = 1234 the remainder is 34, so the
        // text is 34 letters long.
        next.last_local_dir = std::string(static_cast<size_t>(i % 300), 'x');
        store.set_settings(std::move(next));
        std::vector<Site> sites(static_cast<size_t>(i % 5));
        for (Site& site : sites) site.name = std::to_string(sites.size());
        store.set_sites(std::move(sites));
        // Saves now and then so that writing the file also overlaps with the readers.
        if (i % 500 == 0) store.save_settings();
    }
    // Must come before the join below: the readers watch this flag, not the jthread's stop token,
    // and would otherwise run on without end.
    done = true;
    readers.clear();
    EXPECT_EQ(torn.load(), 0);
    Settings last;
    last.retries = 2000;
    store.set_settings(last);
    store.save_settings();
    // Saving limits the value in the file but leaves the published record at 2000, so the running
    // program and a restarted one differ here.
    EXPECT_EQ(store.settings()->retries, 2000);
    EXPECT_EQ(ConfigStore(folder()).settings()->retries, 50);  // clamped on save and on load
}

}  // namespace
}  // namespace zuvex
