// Runs inside a private session bus with a GNOME Keyring of its own (with_keyring.sh): the master
// key must live in the Secret Service, and no key file may be written.
#include <gtest/gtest.h>

#include <cstdlib>

#include <libsecret/secret.h>

#include "config/secure_store.h"
#include "test_support.h"

namespace zuvex {
namespace {

TEST(SecretServiceLive, RunsUnderAPrivateKeyring) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through with_keyring.sh";
    ASSERT_NE(std::getenv("ZUVEX_PRIVATE_KEYRING"), nullptr) << "run through with_keyring.sh";
}

TEST(SecretServiceLive, HolderStoresOnceAndNeverReplaces) {
    auto holder = make_secret_service_key_holder();
    MasterKey key;
    ASSERT_EQ(holder->load(key), MasterKeyHolder::Status::absent);
    const MasterKey first = MasterKey::generate();
    const auto kept = holder->keep(first);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, first);

    auto again = make_secret_service_key_holder();
    ASSERT_EQ(again->load(key), MasterKeyHolder::Status::found);
    EXPECT_EQ(key, first);
    const auto second = again->keep(MasterKey::generate());  // another instance racing us
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, first);
}

TEST(SecretServiceLive, DefaultHoldersSealWithTheSecretServiceKey) {
    ASSERT_NE(std::getenv("XDG_DATA_HOME"), nullptr);
    use_key_holders(default_key_holders());
    const std::string stored = encrypt("mot de passe é");
    EXPECT_TRUE(stored.starts_with("secret:"));
    EXPECT_EQ(decrypt(stored), "mot de passe é");
    EXPECT_FALSE(std::filesystem::exists(default_key_file())) << "the key file must not be used";

    MasterKey key;
    ASSERT_EQ(make_secret_service_key_holder()->load(key), MasterKeyHolder::Status::found);
    EXPECT_EQ(open_sealed(key, stored), "mot de passe é");

    use_key_holders({});  // a new process: the key comes back from the keyring
    EXPECT_EQ(decrypt(stored), "mot de passe é");
}

// Locks the default keyring, as after a log-in that did not unlock it.
void lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "");
    GList* objects = g_list_append(nullptr, collection);
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    ASSERT_EQ(locked, 1) << (error ? error->message : "");
}

// Runs last: it leaves the keyring locked.
TEST(SecretServiceLive, ALockedKeyringNeverGetsASecondKey) {
    use_key_holders(default_key_holders());
    const std::string before = encrypt("avant");
    lock_default_collection();

    MasterKey key;
    EXPECT_EQ(make_secret_service_key_holder(std::chrono::milliseconds(1500))->load(key),
              MasterKeyHolder::Status::unavailable);

    // A new process while the keyring stays locked: new values go to the key file, values sealed
    // under the keyring's key cannot open (empty), and the keyring item is left alone.
    std::vector<std::unique_ptr<MasterKeyHolder>> holders;
    holders.push_back(make_secret_service_key_holder(std::chrono::milliseconds(1500)));
    holders.push_back(make_key_file_holder(default_key_file()));
    use_key_holders(std::move(holders));
    const std::string after = encrypt("après");
    EXPECT_TRUE(std::filesystem::exists(default_key_file()));
    EXPECT_EQ(decrypt(after), "après");
    EXPECT_EQ(decrypt(before), "");
}

}  // namespace
}  // namespace zuvex
