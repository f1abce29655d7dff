/*
 * Checks how passwords are sealed and opened, how the master key file is created and protected,
 * and which key holder is chosen when several are installed. encrypt and decrypt work with the
 * list set by use_key_holders, which outlives a test, so the fixture puts the executable's test
 * key file back afterwards. Tests install real key files in a scratch folder, or MemoryHolder
 * objects whose shared Record can still be read and changed once the list owns the holder.
 * Installing holders again stands for a new process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "config/app_paths.h"
#include "config/secure_store.h"
#include "test_support.h"
#include "util/digest.h"

namespace zuvex {
namespace {

using testing_support::ScratchFolder;
using testing_support::read_text;
using testing_support::write_text;

// Restores the executable's scratch key file after a test that installed other holders.
class SecureStoreTest : public ::testing::Test {
protected:
    // googletest calls this even when an ASSERT has ended the test body early, so a failing test
    // does not leave its holders to the next one.
    void TearDown() override { testing_support::use_test_key_file(); }
    ScratchFolder scratch;
};

// A key holder that keeps its key in memory, to test the choice between holders.
class MemoryHolder final : public MasterKeyHolder {
public:
    // Held through a shared_ptr by both test and holder: the holder is moved into the installed
    // list, yet the test can still change the status and read the counters.
    struct Record {
        Status status = Status::absent;
        // Must be set before status becomes found, because load() dereferences it. It may also be
        // set while the status is locked or absent; load() then does not hand it out.
        std::optional<MasterKey> key;
        // Includes the loads made by unlock(), which ends by calling load().
        int loads = 0;
        // Counts refused attempts too, so 0 means that nobody even tried to store a key here.
        int keeps = 0;
        int unlocks = 0;  // times the user was asked to unlock
    };
    explicit MemoryHolder(std::shared_ptr<Record> record, std::string name = "mémoire")
        : _record(std::move(record)), _name(std::move(name)) {}
    std::string_view name() const override { return _name; }
    // Writes to key only when the status is found; otherwise the caller's object is left as it
    // was.
    Status load(MasterKey& key) override {
        ++_record->loads;
        if (_record->status == Status::found) key = *_record->key;
        return _record->status;
    }
    // Leaves the status alone, like a prompt the user does not answer: a locked record is still
    // locked afterwards.
    Status unlock(MasterKey& key) override {
        ++_record->unlocks;
        return load(key);
    }
    // Refuses with nullopt while unavailable or locked. Otherwise it overwrites a key already
    // held, unlike the key file holder, which returns the existing one; tests that forbid a second
    // key therefore look at keeps.
    std::optional<MasterKey> keep(const MasterKey& fresh) override {
        ++_record->keeps;
        if (_record->status == Status::unavailable || _record->status == Status::locked) return std::nullopt;
        _record->status = Status::found;
        _record->key = fresh;
        return fresh;
    }

private:
    std::shared_ptr<Record> _record;
    std::string _name;
};

// The holders are pushed one by one because a vector cannot move unique_ptr elements out of an
// initializer list. The fold runs from left to right, so the order of the arguments is the order
// of preference.
template <class... Holders>
void use(Holders... holders) {
    std::vector<std::unique_ptr<MasterKeyHolder>> list;
    (list.push_back(std::move(holders)), ...);
    use_key_holders(std::move(list));
}

// The key may go with any status, for example a locked record whose key only becomes readable once
// a test sets the status to found.
std::shared_ptr<MemoryHolder::Record> record_with(MasterKeyHolder::Status status,
                                                  std::optional<MasterKey> key = std::nullopt) {
    auto record = std::make_shared<MemoryHolder::Record>();
    record->status = status;
    record->key = key;
    return record;
}

// ---- stored forms ----------------------------------------------------------------------------

TEST_F(SecureStoreTest, EmptyStaysEmpty) {
    EXPECT_EQ(encrypt(""), "");
    EXPECT_EQ(decrypt(""), "");
}

// The prefix decides, in exact lower case: "b64:" values are plain Base64, and text with no known
// prefix gives the empty password, not the text itself. So "hunter2" and "B64:YWJj" both give "".
TEST_F(SecureStoreTest, DecryptOfStoredForms) {
    const struct {
        std::string stored;
        std::string plain;
    } cases[] = {
        {"b64:", ""},
        {"b64:YWJj", "abc"},
        {"b64:YQ==", "a"},
        {"b64:YWI=", "ab"},
        {"b64: YW\nJj ", "abc"},     // characters outside the alphabet are skipped
        {"b64:*YW-Jj*", "abc"},
        {"b64:YWJj=", "abc"},        // a stray '=' after a complete group is ignored
        {"b64:YQ==YWJj", "a"},       // padding ends the data
        {"b64:w6lsw6h2ZQ==", "élève"},
        {"hunter2", ""},
        {"B64:YWJj", ""},
        {"dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA", ""},
        {"dpapi:", ""},
        {"secret:", ""},
        {"secret:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decrypt(c.stored), c.plain) << c.stored;
}

// Malformed text throws, whereas well-formed text that cannot be opened gives "". "YQ" lacks its
// padding and "YWJjZ" leaves one character over. "/w==" and "wA==" are valid Base64 for the single
// bytes 0xFF and 0xC0, neither of which is UTF-8.
TEST_F(SecureStoreTest, BadPaddingOrNonUtf8Raises) {
    for (const char* stored : {"b64:YQ", "b64:YQ=", "b64:Y", "b64:YWJjZ", "b64:/w==", "b64:wA==", "secret:AAAAA"})
        EXPECT_THROW((void)decrypt(stored), std::invalid_argument) << stored;
}

TEST_F(SecureStoreTest, RoundTripsAndNeverWritesTheClearText) {
    // The length 10 keeps the NUL and the six letters after it. One password looks like the stored
    // prefixes themselves, to show that it is sealed like the others.
    const std::string passwords[] = {"a", "hunter2", "mot de passe ünïcode € 😀", std::string("nul\0inside", 10),
                                     "secret:b64:dpapi:", std::string(10000, 'z')};
    for (const auto& password : passwords) {
        const std::string stored = encrypt(password);
        ASSERT_TRUE(stored.starts_with("secret:"));
        // A very short password such as "a" can turn up in Base64 text by chance, so only longer
        // ones are searched for.
        if (password.size() >= 6) {
            EXPECT_EQ(stored.find(password), std::string::npos);
        }
        const auto blob = base64_decode(stored.substr(7));  // standard, padded Base64
        ASSERT_TRUE(blob.has_value()) << stored;
        // The sealed form adds a fixed 28 bytes to the password: "hunter2" has 7 bytes and gives a
        // blob of 35.
        EXPECT_EQ(blob->size(), 12 + password.size() + 16);
        EXPECT_EQ(decrypt(stored), password);
    }
    EXPECT_NE(encrypt("same"), encrypt("same"));  // a fresh nonce every time
}

TEST_F(SecureStoreTest, DamagedOrForeignValuesGiveTheEmptyPassword) {
    const std::string stored = encrypt("hunter2");
    std::string flipped = stored;
    // Index 20 lies beyond the 7 characters of "secret:", so the blob is altered and not the
    // prefix. Choosing between 'A' and 'B' guarantees a real change while the text stays valid
    // Base64.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    EXPECT_EQ(decrypt(flipped), "");
    // Exactly one Base64 group of 4 is removed, so the text still decodes and the shortened blob
    // is what fails. Cutting 1 character would test the malformed case, which throws.
    EXPECT_EQ(decrypt(stored.substr(0, stored.size() - 4)), "");
    EXPECT_EQ(decrypt(seal_password(MasterKey::generate(), "hunter2")), "");

    const MasterKey key = MasterKey::generate();
    EXPECT_EQ(open_sealed(key, seal_password(key, "pw")), "pw");
    // open_sealed reports failure as nullopt, so its callers can tell it from an empty password;
    // decrypt turns it into "".
    EXPECT_EQ(open_sealed(MasterKey::generate(), seal_password(key, "pw")), std::nullopt);
}

// ---- key file ------------------------------------------------------------------------------

int files_count(const std::filesystem::path& folder) {
    int count = 0;
    // The iterator skips "." and ".." and does not enter subfolders, so a result of 1 means the
    // key file stands alone.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

// lstat describes the entry itself and does not follow a link. The mask drops the file type but
// keeps the set-id and sticky bits, so comparing with 0600 rules those out too. If lstat fails,
// the zeroed struct gives 0 and the caller's comparison fails as well.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(SecureStoreTest, KeyFileIsOwnerOnlyAndReused) {
    const auto file = scratch.path() / "share" / "zuvexftp" / "master.key";
    use(make_key_file_holder(file));
    // The first seal creates both the folder and the key, as the test has made neither.
    const std::string stored = encrypt("pw");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(std::filesystem::file_size(file), 32u);
    EXPECT_EQ(files_count(file.parent_path()), 1);  // no temporary file left

    use(make_key_file_holder(file));  // a new process: the key is read back
    EXPECT_EQ(decrypt(stored), "pw");
}

// Loading repairs the mode instead of refusing the file: after chmod to 0644 the same key is still
// found, and the file is back to 0600.
TEST_F(SecureStoreTest, LooseKeyFilePermissionsAreTightened) {
    const auto file = scratch.path() / "k" / "master.key";
    auto holder = make_key_file_holder(file);
    const auto key = holder->keep(MasterKey::generate());
    ASSERT_TRUE(key);
    ::chmod(file.c_str(), 0644);
    MasterKey read;
    EXPECT_EQ(make_key_file_holder(file)->load(read), MasterKeyHolder::Status::found);
    EXPECT_EQ(read, *key);
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(SecureStoreTest, DamagedOrLinkedKeyFileIsNeverReplaced) {
    const auto file = scratch.path() / "k" / "master.key";
    // These 5 bytes are not the 32 of a real key. Sealing must then throw and leave the file
    // alone, since a new key written over it could not open values sealed with the old one.
    write_text(file, "short");
    use(make_key_file_holder(file));
    EXPECT_THROW((void)encrypt("pw"), PasswordProtectionError);
    EXPECT_EQ(read_text(file), "short");

    const auto link = scratch.path() / "k" / "linked.key";
    std::filesystem::create_symlink(file, link);
    MasterKey key;
    EXPECT_EQ(make_key_file_holder(link)->load(key), MasterKeyHolder::Status::unavailable);
}

// Two holders on one path play the two processes. keep() returns the key that is really in the
// file, so the second caller gets the first one's key and must use that result, not the key it
// passed in.
TEST_F(SecureStoreTest, TwoProcessesCreatingTheKeyAgreeOnOne) {
    const auto file = scratch.path() / "race" / "master.key";
    auto first = make_key_file_holder(file);
    auto second = make_key_file_holder(file);
    const auto a = first->keep(MasterKey::generate());
    const auto b = second->keep(MasterKey::generate());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

// An absolute XDG_DATA_HOME is used as it is; a relative or unset one falls back to .local/share
// under HOME. The inner blocks limit how long each override lasts, so the cases do not mix.
TEST_F(SecureStoreTest, DefaultKeyFileIsUnderTheDataFolderNotTheConfigFolder) {
    const auto home = scratch.path() / "home";
    testing_support::EnvOverride set_home("HOME", home.c_str());
    testing_support::EnvOverride set_appdata("APPDATA", (home / ".local" / "share").c_str());
    {
        testing_support::EnvOverride data("XDG_DATA_HOME", (scratch.path() / "data").c_str());
        EXPECT_EQ(default_key_file(), scratch.path() / "data" / "zuvexftp" / "master.key");
    }
    {
        testing_support::EnvOverride data("XDG_DATA_HOME", "relative/data");  // invalid per XDG: ignored
        EXPECT_EQ(default_key_file(), home / ".local" / "share" / "zuvexftp" / "master.key");
    }
    testing_support::EnvOverride no_data("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(default_key_file(), home / ".local" / "share" / "zuvexftp" / "master.key");
    EXPECT_NE(default_key_file().parent_path(), config_dir());
}

// ---- choice between holders ----------------------------------------------------------------

TEST_F(SecureStoreTest, AnExistingKeyIsUsedWhereverItIs) {
    // The first holder could take a new key, but the second already has one. All holders must be
    // searched before a key is created, or older values would be sealed under a different key from
    // newer ones.
    const MasterKey held = MasterKey::generate();
    auto first = record_with(MasterKeyHolder::Status::absent);
    auto second = record_with(MasterKeyHolder::Status::found, held);
    use(std::make_unique<MemoryHolder>(first), std::make_unique<MemoryHolder>(second));
    const std::string stored = encrypt("pw");
    EXPECT_EQ(open_sealed(held, stored), "pw");
    EXPECT_EQ(first->keeps, 0);  // never a second key
}

// An unavailable holder is passed over without a keep() call, and the key goes to the next one,
// which reports absent.
TEST_F(SecureStoreTest, ANewKeyGoesToTheFirstHolderThatAnswers) {
    auto silent = record_with(MasterKeyHolder::Status::unavailable);
    auto answering = record_with(MasterKeyHolder::Status::absent);
    use(std::make_unique<MemoryHolder>(silent), std::make_unique<MemoryHolder>(answering));
    const std::string stored = encrypt("pw");
    EXPECT_EQ(silent->keeps, 0);
    ASSERT_TRUE(answering->key);
    EXPECT_EQ(open_sealed(*answering->key, stored), "pw");
}

// Sealing uses the first key found, while opening tries the others too: a value sealed under k2
// does not open with k1 and is then opened with k2.
TEST_F(SecureStoreTest, ValuesSealedUnderEitherHoldersKeyOpen) {
    const MasterKey k1 = MasterKey::generate(), k2 = MasterKey::generate();
    auto first = record_with(MasterKeyHolder::Status::found, k1);
    auto second = record_with(MasterKeyHolder::Status::found, k2);
    use(std::make_unique<MemoryHolder>(first), std::make_unique<MemoryHolder>(second));
    EXPECT_EQ(open_sealed(k1, encrypt("new")), "new");
    EXPECT_EQ(decrypt(seal_password(k2, "older")), "older");
    for (int i = 0; i < 50; ++i) (void)decrypt(seal_password(k2, "again"));
    EXPECT_EQ(first->loads, 1);  // each holder is asked once per process
    EXPECT_EQ(second->loads, 1);
}

TEST_F(SecureStoreTest, TheSealingHolderIsTheOneWithAKeyElseTheOneThatWouldTakeIt) {
    using S = MasterKeyHolder::Status;
    struct Case {
        S first, second;
        std::optional<std::string> expected;
    };
    for (const Case& c : {Case{S::absent, S::found, "second"}, Case{S::unavailable, S::absent, "second"},
                          Case{S::absent, S::absent, "first"}, Case{S::found, S::found, "first"},
                          Case{S::unavailable, S::unavailable, std::nullopt}}) {
        // A key is supplied for each status, but MemoryHolder gives it out only when found, so the
        // status alone decides the result.
        use(std::make_unique<MemoryHolder>(record_with(c.first, MasterKey::generate()), "first"),
            std::make_unique<MemoryHolder>(record_with(c.second, MasterKey::generate()), "second"));
        EXPECT_EQ(sealing_key_holder(), c.expected) << static_cast<int>(c.first) << static_cast<int>(c.second);
    }
}

// With no key at hand, sealing must fail loudly so that no password is stored unprotected, while
// opening just gives "". seal_password takes its key as an argument and so works without a holder.
TEST_F(SecureStoreTest, NoHolderAnsweringRaisesOnSealAndGivesEmptyOnOpen) {
    auto silent = record_with(MasterKeyHolder::Status::unavailable);
    use(std::make_unique<MemoryHolder>(silent));
    try {
        (void)encrypt("pw");
        ADD_FAILURE();
    } catch (const PasswordProtectionError& error) {
        EXPECT_STREQ(error.what(), "Le chiffrement du mot de passe a échoué : aucun coffre de clés disponible");
    }
    EXPECT_EQ(decrypt(seal_password(MasterKey::generate(), "pw")), "");
    EXPECT_EQ(encrypt(""), "");  // empty passwords need no key
}

// A locked keyring is the user's to open: it is never replaced by the key file behind their back,
// and what either holder sealed still opens with its own key.
TEST_F(SecureStoreTest, ALockedHolderIsNeverReplacedAndTheUserIsAskedOnce) {
    const MasterKey keyring_key = MasterKey::generate(), file_key = MasterKey::generate();
    auto keyring = record_with(MasterKeyHolder::Status::locked, keyring_key);
    auto file = record_with(MasterKeyHolder::Status::found, file_key);
    // The file holder has a usable key, yet it must not seal while the holder before it is locked.
    // Being locked therefore counts differently from being unavailable, which would let the next
    // holder serve.
    use(std::make_unique<MemoryHolder>(keyring), std::make_unique<MemoryHolder>(file));
    const std::string sealed_by_keyring = seal_password(keyring_key, "du trousseau");
    const std::string sealed_by_file = seal_password(file_key, "du fichier");

    // Three attempts must all fail while unlocks, checked below, stays at 1: later attempts may
    // look at the holder again but must not prompt.
    for (int i = 0; i < 3; ++i) {
        try {
            (void)encrypt("nouveau");
            ADD_FAILURE() << "sealed while the keyring is locked";
        } catch (const PasswordProtectionError& error) {
            EXPECT_STREQ(error.what(),
                         "Le trousseau de clés (mémoire) est verrouillé : déverrouillez-le pour enregistrer les mots de passe");
        }
    }
    EXPECT_EQ(file->keeps, 0);
    EXPECT_EQ(decrypt(sealed_by_file), "du fichier");
    EXPECT_EQ(decrypt(sealed_by_keyring), "");  // kept unopened, never replaced
    EXPECT_EQ(locked_key_holder(), "mémoire");
    EXPECT_EQ(keyring->unlocks, 1);  // one prompt per process, however many passwords

    // The user unlocks it (say from the desktop): the next call sees it, without asking again.
    keyring->status = MasterKeyHolder::Status::found;
    // A locked answer is not remembered the way a found key is: the holder is looked at again, and
    // its key opens the value that gave "" before.
    EXPECT_EQ(decrypt(sealed_by_keyring), "du trousseau");
    EXPECT_EQ(open_sealed(keyring_key, encrypt("nouveau")), "nouveau");
    EXPECT_EQ(decrypt(sealed_by_file), "du fichier");
    EXPECT_EQ(locked_key_holder(), std::nullopt);
    EXPECT_EQ(keyring->unlocks, 1);
}

TEST_F(SecureStoreTest, AnUnlockedHolderAtThePromptServesAtOnce) {
    const MasterKey keyring_key = MasterKey::generate();
    auto keyring = record_with(MasterKeyHolder::Status::locked, keyring_key);
    auto file = record_with(MasterKeyHolder::Status::absent);
    // The user answers the prompt: unlock() finds the key.
    class AnsweredPrompt final : public MasterKeyHolder {
    public:
        // The inner holder and this class share one Record, so a status set here is what the inner
        // load() sees.
        explicit AnsweredPrompt(std::shared_ptr<MemoryHolder::Record> record) : _inner(record), _record(record) {}
        std::string_view name() const override { return "trousseau"; }
        Status load(MasterKey& key) override { return _inner.load(key); }
        // The status must change before the call is passed on: the inner unlock() counts the
        // prompt and then loads, which now finds the key, so the very first encrypt succeeds.
        Status unlock(MasterKey& key) override {
            _record->status = Status::found;
            return _inner.unlock(key);
        }
        std::optional<MasterKey> keep(const MasterKey& fresh) override { return _inner.keep(fresh); }

    private:
        MemoryHolder _inner;
        std::shared_ptr<MemoryHolder::Record> _record;
    };
    use(std::make_unique<AnsweredPrompt>(keyring), std::make_unique<MemoryHolder>(file));
    EXPECT_EQ(open_sealed(keyring_key, encrypt("pw")), "pw");
    EXPECT_EQ(file->keeps, 0);
    EXPECT_EQ(keyring->unlocks, 1);
}

// No key exists at the start, so 8 threads may all try to create it at once. If they ended up with
// different keys, some of the 400 round trips could fail.
TEST_F(SecureStoreTest, ConcurrentCallersShareOneKey) {
    const auto file = scratch.path() / "threads" / "master.key";
    use(make_key_file_holder(file));
    std::atomic<int> failures{0};
    {
        // The inner block matters: each jthread joins when the vector is destroyed, so all of them
        // have finished before failures is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&failures, t] {
                for (int i = 0; i < 50; ++i) {
                    const std::string password = "pw-" + std::to_string(t) + "-" + std::to_string(i);
                    if (decrypt(encrypt(password)) != password) ++failures;
                }
            });
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(files_count(file.parent_path()), 1);
}

// ---- Secret Service that does not answer ---------------------------------------------------

// A Unix socket that accepts connections and never says a word: a hung session bus.
class SilentBus {
public:
    explicit SilentBus(const std::filesystem::path& path) : _path(path) {
        _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts a path that does not fit and still terminates it. sun_path is short, so
        // callers need a short socket path, as the one under /tmp below.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // No accept() is needed: the kernel completes connections into the backlog, so a client
        // connects and then waits for a reply that never comes.
        EXPECT_EQ(::listen(_fd, 16), 0);
    }
    // A copy would close the same descriptor and remove the same socket file a second time.
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;
    ~SilentBus() {
        ::close(_fd);
        ::unlink(_path.c_str());
    }

private:
    std::filesystem::path _path;
    int _fd = -1;
};

TEST_F(SecureStoreTest, ASilentSecretServiceIsGivenUpAndTheKeyFileServes) {
    // The process id keeps runs going on at the same time from sharing one socket file.
    const auto socket_path = std::filesystem::path("/tmp") / ("zuvex-silent-" + std::to_string(::getpid()));
    SilentBus bus(socket_path);
    const std::string address = "unix:path=" + socket_path.string();
    testing_support::EnvOverride bus_address("DBUS_SESSION_BUS_ADDRESS", address.c_str());

    MasterKey key;
    // The 300 ms limit keeps the test short. Running out of time must count as unavailable and not
    // as locked, or the key file below would not be allowed to take over.
    EXPECT_EQ(make_secret_service_key_holder(std::chrono::milliseconds(300))->load(key),
              MasterKeyHolder::Status::unavailable);

    const auto file = scratch.path() / "fallback" / "master.key";
    use(make_secret_service_key_holder(std::chrono::milliseconds(300)), make_key_file_holder(file));
    EXPECT_EQ(decrypt(encrypt("pw")), "pw");
    // The round trip alone does not tell which holder served; the file on disk shows that it was
    // the key file.
    EXPECT_TRUE(std::filesystem::exists(file));

    // Here there is no socket to connect to at all, which must give the same status as a bus that
    // stays silent.
    testing_support::EnvOverride no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zuvex-bus");
    EXPECT_EQ(make_secret_service_key_holder()->load(key), MasterKeyHolder::Status::unavailable);
}

}  // namespace
}  // namespace zuvex
