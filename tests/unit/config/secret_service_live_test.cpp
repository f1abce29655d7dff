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

// What the user does at the desktop: types the keyring's password into its unlock dialog. Here
// through GNOME Keyring's own interface for that dialog's answer (the password with_keyring.sh
// created the keyring with), over a plain session of the Secret Service.
void unlock_default_collection() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(bus) << (error ? error->message : "");
    GVariant* alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "ReadAlias",
                                                  g_variant_new("(s)", "default"), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, &error);
    ASSERT_TRUE(alias) << (error ? error->message : "");
    GVariant* opened = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                   "org.freedesktop.Secret.Service", "OpenSession",
                                                   g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_TRUE(opened) << (error ? error->message : "");
    const gchar* collection = nullptr;
    g_variant_get(alias, "(&o)", &collection);
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", nullptr, &session);
    const std::string password = "zuvex-test-keyring";
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    GVariant* unlocked = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", collection, secret), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_TRUE(unlocked) << (error ? error->message : "");
    if (unlocked) g_variant_unref(unlocked);
    g_variant_unref(opened);
    g_variant_unref(alias);
    g_object_unref(bus);
}

std::vector<std::unique_ptr<MasterKeyHolder>> holders_of_a_new_process() {
    std::vector<std::unique_ptr<MasterKeyHolder>> holders;
    holders.push_back(make_secret_service_key_holder(std::chrono::milliseconds(1500), std::chrono::seconds(20)));
    holders.push_back(make_key_file_holder(default_key_file()));
    return holders;
}

// A keyring left locked after log-in: the desktop is asked to unlock it (here its prompt cannot
// show, there is no display), and until it is, nothing is sealed with the key file instead.
TEST(SecretServiceLive, ALockedKeyringIsNeverReplacedAndServesOnceUnlocked) {
    use_key_holders(default_key_holders());
    const std::string before = encrypt("avant");
    lock_default_collection();

    MasterKey key;
    EXPECT_EQ(make_secret_service_key_holder(std::chrono::milliseconds(1500))->load(key),
              MasterKeyHolder::Status::locked);

    use_key_holders(holders_of_a_new_process());
    EXPECT_EQ(decrypt(before), "");  // kept as stored by the configuration store
    EXPECT_THROW((void)encrypt("après"), PasswordProtectionError);
    EXPECT_EQ(locked_key_holder(), "Secret Service");
    EXPECT_FALSE(std::filesystem::exists(default_key_file())) << "sealed with the key file behind the user's back";

    // The user unlocks the keyring: the same process now opens and seals with its key.
    unlock_default_collection();
    EXPECT_EQ(decrypt(before), "avant");
    const std::string after = encrypt("après");
    EXPECT_EQ(locked_key_holder(), std::nullopt);
    ASSERT_EQ(make_secret_service_key_holder()->load(key), MasterKeyHolder::Status::found);
    EXPECT_EQ(open_sealed(key, after), "après");
    EXPECT_FALSE(std::filesystem::exists(default_key_file()));
}

// A session where the keyring did not answer sealed with the key file: those passwords still open
// once the keyring answers again, and so do the keyring's own.
TEST(SecretServiceLive, PasswordsSealedByEitherStoreStillOpen) {
    use_key_holders(default_key_holders());
    const std::string by_keyring = encrypt("du trousseau");
    std::vector<std::unique_ptr<MasterKeyHolder>> only_the_file;
    only_the_file.push_back(make_key_file_holder(default_key_file()));
    use_key_holders(std::move(only_the_file));
    const std::string by_file = encrypt("du fichier");
    ASSERT_TRUE(std::filesystem::exists(default_key_file()));

    use_key_holders(holders_of_a_new_process());
    EXPECT_EQ(decrypt(by_keyring), "du trousseau");
    EXPECT_EQ(decrypt(by_file), "du fichier");
    MasterKey key;
    ASSERT_EQ(make_secret_service_key_holder()->load(key), MasterKeyHolder::Status::found);
    EXPECT_EQ(open_sealed(key, encrypt("nouveau")), "nouveau");  // the keyring's key seals
}

}  // namespace
}  // namespace zuvex
