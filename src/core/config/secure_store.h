#pragma once
// Protection of the passwords kept in the configuration files.
//
// Stored forms: "" (empty password); "secret:" + Base64(nonce[12] || ciphertext || tag[16]) of
// AES-256-GCM over the UTF-8 password under the user's 256-bit master key; "b64:" + Base64 (only
// encoded, read but never written). "dpapi:" values of the Windows build and values sealed under
// another key cannot be opened here and give the empty password.
//
// The master key is kept by a MasterKeyHolder: the desktop's Secret Service when it answers,
// otherwise an owner-only key file under the user's data folder. A locked keyring is unlocked
// (the desktop asks the user once) or reported, never replaced by the key file. Keys are looked
// up once per process and cached (a locked holder is looked at again, without asking, in case
// the user unlocked it since); encrypt() and decrypt() are safe from any thread.
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/errors.h"

namespace zuvex {

// A password could not be protected (no key holder answers, the random generator failed).
ZUVEX_DECLARE_ERROR(PasswordProtectionError);

inline constexpr std::string_view SEALED_PREFIX = "secret:";
inline constexpr std::string_view ENCODED_PREFIX = "b64:";
inline constexpr std::string_view WINDOWS_PREFIX = "dpapi:";

// "" for "", else the "secret:" form. Raises PasswordProtectionError when no key can be had.
std::string encrypt(std::string_view password);
// The password, or "" when it cannot be regained (foreign key, damaged data, unknown prefix).
// Raises std::invalid_argument when the Base64 padding does not match its length or the result
// is not UTF-8: the loaders treat the file as unreadable.
std::string decrypt(std::string_view stored);

// 256-bit master key; wiped from memory when destroyed.
class MasterKey {
public:
    static constexpr size_t SIZE = 32;
    MasterKey() = default;
    MasterKey(const MasterKey&) = default;
    MasterKey& operator=(const MasterKey&) = default;
    ~MasterKey();
    static MasterKey generate();
    std::array<unsigned char, SIZE>& bytes() { return _bytes; }
    const std::array<unsigned char, SIZE>& bytes() const { return _bytes; }
    bool operator==(const MasterKey&) const = default;

private:
    std::array<unsigned char, SIZE> _bytes{};
};

class MasterKeyHolder {
public:
    enum class Status {
        found,        // the key was read
        absent,       // the holder answers and holds no key yet
        locked,       // the holder answers but is locked (its key, or the place for one): the
                      // user must unlock it; no other holder may stand in for it
        unavailable,  // no answer in time, refused, damaged: do not create a key here
    };
    virtual ~MasterKeyHolder() = default;
    virtual std::string_view name() const = 0;
    // Never asks the user anything; bounded by the holder's short wait.
    virtual Status load(MasterKey& key) = 0;
    // For a locked holder: asks the user to unlock it (the desktop's own prompt, given the time
    // a person needs to answer), then loads. Holders that cannot be locked just load.
    virtual Status unlock(MasterKey& key) { return load(key); }
    // Keeps `fresh` unless a key got there first. Returns the key now held; absent on failure.
    virtual std::optional<MasterKey> keep(const MasterKey& fresh) = 0;
};

// The Secret Service was found locked and the user did not unlock it: new passwords cannot be
// sealed ("Le trousseau de clés ... est verrouillé ...") and those sealed under its key stay
// unopened until it is. The name of the locked holder, absent when none is.
std::optional<std::string> locked_key_holder();

// The Secret Service on the session bus (GNOME Keyring, KWallet, KeePassXC). Every call gives
// up after `wait`, so a bus or keyring that does not answer never hangs the program; an unlock
// prompt is given `prompt_wait` for the user to answer.
std::unique_ptr<MasterKeyHolder> make_secret_service_key_holder(
    std::chrono::milliseconds wait = std::chrono::milliseconds(3000),
    std::chrono::milliseconds prompt_wait = std::chrono::minutes(3));
// A 32-byte file readable by its owner only (folder 0700), created with exclusive semantics so
// two processes starting at once agree on one key.
std::unique_ptr<MasterKeyHolder> make_key_file_holder(std::filesystem::path file);
// $XDG_DATA_HOME/zuvexftp/master.key, or ~/.local/share/zuvexftp/master.key.
std::filesystem::path default_key_file();
// The Secret Service first, then the key file.
std::vector<std::unique_ptr<MasterKeyHolder>> default_key_holders();

// The name of the holder that keeps the key sealing passwords saved now ("Secret Service" or
// "fichier de clé"): the one holding a key, else the first that would take one. Absent when no
// holder answers (passwords cannot be saved). May wait for the Secret Service's time-out the
// first time: not for the GUI thread.
std::optional<std::string> sealing_key_holder();

// Replaces the holders used by encrypt()/decrypt() (in order of preference) and forgets cached
// keys; an empty list restores default_key_holders() at next use. For tests and start-up.
void use_key_holders(std::vector<std::unique_ptr<MasterKeyHolder>> holders);

// Seals and opens with an explicit key (the "secret:" form). open_sealed gives absent when the
// value was sealed under another key or is damaged.
std::string seal_password(const MasterKey& key, std::string_view password);
std::optional<std::string> open_sealed(const MasterKey& key, std::string_view stored);

}  // namespace zuvex
