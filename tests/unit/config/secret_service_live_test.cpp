// Runs inside a private session bus with a GNOME Keyring of its own (with_keyring.sh): the master
// key must live in the Secret Service, and no key file may be written.
#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace zuvex
