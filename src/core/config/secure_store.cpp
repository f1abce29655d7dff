#include "config/secure_store.h"

#include <mutex>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "util/digest.h"
#include "util/random_id.h"
#include "util/utf8.h"

namespace zuvex {

std::vector<std::unique_ptr<MasterKeyHolder>> default_key_holders_sys();

namespace {

constexpr size_t NONCE_SIZE = 12;  // the GCM nonce size NIST SP 800-38D recommends
constexpr size_t TAG_SIZE = 16;
// Binds every sealed value to its purpose: a blob sealed for something else never opens here.
constexpr std::string_view ASSOCIATED_DATA = "ZuvexFTP password v1";

// Decodes standard Base64 the lenient way the stored forms have always been read: characters
// outside the alphabet are skipped, '=' ends the data once a group is complete, and only padding
// that does not match the length is an error. OpenSSL's decoders reject stray characters, hence
// this loop.
std::string decode_base64_lenient(std::string_view text) {
    static constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned left = 0;       // bits of the current group not yet written out
    int group_position = 0;  // characters of the current 4-character group seen so far
    int pads = 0;
    for (char c : text) {
        if (c == '=') {
            if (group_position >= 2 && group_position + ++pads >= 4) {
                group_position = 0;
                break;
            }
            continue;
        }
        const auto found = ALPHABET.find(c);
        if (found == std::string_view::npos) continue;
        const auto value = static_cast<unsigned>(found);
        pads = 0;
        switch (group_position) {
        case 0: left = value; break;
        case 1: out.push_back(static_cast<char>((left << 2) | (value >> 4))); left = value & 0x0f; break;
        case 2: out.push_back(static_cast<char>((left << 4) | (value >> 2))); left = value & 0x03; break;
        default: out.push_back(static_cast<char>((left << 6) | value)); break;
        }
        group_position = (group_position + 1) % 4;
    }
    if (group_position != 0) throw std::invalid_argument("Base64 invalide : remplissage incorrect");
    return out;
}

std::string decode_utf8(std::string bytes) {
    if (!is_valid_utf8(bytes)) throw std::invalid_argument("Mot de passe enregistré invalide (UTF-8)");
    return bytes;
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    CipherContext() {
        if (!ctx) throw PasswordProtectionError("Le chiffrement du mot de passe a échoué");
    }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* as_bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Holders in order of preference, each looked up at most once per process: a Secret Service
// that timed out is not asked again for every password of the file.
class KeyVault {
public:
    MasterKey sealing_key() {
        std::lock_guard lock(_mutex);
        ensure_holders();
        for (auto& slot : _slots) {
            const MasterKeyHolder::Status status = probe(slot);
            if (status == MasterKeyHolder::Status::found) return slot.key;
            // A keyring the user keeps locked is theirs to open: sealing with another holder's
            // key instead would move their passwords behind their back.
            if (status == MasterKeyHolder::Status::locked) throw_locked(slot);
        }
        // No key anywhere yet: make one in the first holder that answers.
        for (auto& slot : _slots) {
            if (probe(slot) != MasterKeyHolder::Status::absent) continue;
            if (auto kept = slot.holder->keep(MasterKey::generate())) {
                slot.key = *kept;
                slot.status = MasterKeyHolder::Status::found;
                return slot.key;
            }
            slot.status = MasterKeyHolder::Status::unavailable;
        }
        throw PasswordProtectionError(
            "Le chiffrement du mot de passe a échoué : aucun coffre de clés disponible");
    }

    // Tries the key of every holder, so values sealed while another holder was in use still open.
    std::optional<std::string> open(std::string_view sealed) {
        std::lock_guard lock(_mutex);
        ensure_holders();
        for (auto& slot : _slots) {
            if (probe(slot) != MasterKeyHolder::Status::found) continue;
            if (auto plain = open_sealed_blob(slot.key, sealed)) return plain;
        }
        return std::nullopt;
    }

    // The holder with a key, else the one that would receive the first key. A locked holder is
    // the one that seals once unlocked: nothing is sealed elsewhere meanwhile.
    std::optional<std::string> sealing_holder() {
        std::lock_guard lock(_mutex);
        ensure_holders();
        for (auto& slot : _slots) {
            const auto status = probe(slot);
            if (status == MasterKeyHolder::Status::found || status == MasterKeyHolder::Status::locked)
                return std::string(slot.holder->name());
        }
        for (auto& slot : _slots)
            if (probe(slot) == MasterKeyHolder::Status::absent) return std::string(slot.holder->name());
        return std::nullopt;
    }

    std::optional<std::string> locked_holder() {
        std::lock_guard lock(_mutex);
        for (const auto& slot : _slots)
            if (slot.status == MasterKeyHolder::Status::locked) return std::string(slot.holder->name());
        return std::nullopt;
    }

    void replace(std::vector<std::unique_ptr<MasterKeyHolder>> holders) {
        std::lock_guard lock(_mutex);
        _slots.clear();
        for (auto& holder : holders) _slots.push_back(Slot{std::move(holder)});
    }

    static std::optional<std::string> open_sealed_blob(const MasterKey& key, std::string_view blob);

private:
    struct Slot {
        std::unique_ptr<MasterKeyHolder> holder;
        std::optional<MasterKeyHolder::Status> status{};
        MasterKey key{};
        bool asked_to_unlock = false;  // the user is asked once per process
    };

    [[noreturn]] static void throw_locked(const Slot& slot) {
        throw PasswordProtectionError(std::string("Le trousseau de clés (") + std::string(slot.holder->name()) +
                                      ") est verrouillé : déverrouillez-le pour enregistrer les mots de passe");
    }

    void ensure_holders() {
        if (_slots.empty()) {
            for (auto& holder : default_key_holders_sys()) _slots.push_back(Slot{std::move(holder)});
        }
    }

    static MasterKeyHolder::Status probe(Slot& slot) {
        if (slot.status && *slot.status != MasterKeyHolder::Status::locked) return *slot.status;
        // Locked: looked at again, since the user may have unlocked it meanwhile.
        MasterKeyHolder::Status status = slot.holder->load(slot.key);
        if (status == MasterKeyHolder::Status::locked && !slot.asked_to_unlock) {
            slot.asked_to_unlock = true;
            status = slot.holder->unlock(slot.key);
        }
        slot.status = status;
        return status;
    }

    std::mutex _mutex;
    std::vector<Slot> _slots;
};

KeyVault& key_vault() {
    static KeyVault vault;
    return vault;
}

std::optional<std::string> KeyVault::open_sealed_blob(const MasterKey& key, std::string_view blob) {
    if (blob.size() < NONCE_SIZE + TAG_SIZE) return std::nullopt;
    const std::string_view nonce = blob.substr(0, NONCE_SIZE);
    const std::string_view ciphertext = blob.substr(NONCE_SIZE, blob.size() - NONCE_SIZE - TAG_SIZE);
    std::string tag(blob.substr(blob.size() - TAG_SIZE));
    CipherContext cipher;
    std::string plain(ciphertext.size(), '\0');
    int length = 0;
    bool ok = EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
              EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, key.bytes().data(), as_bytes(nonce)) == 1 &&
              EVP_DecryptUpdate(cipher.ctx, nullptr, &length, as_bytes(ASSOCIATED_DATA),
                                static_cast<int>(ASSOCIATED_DATA.size())) == 1 &&
              EVP_DecryptUpdate(cipher.ctx, reinterpret_cast<unsigned char*>(plain.data()), &length,
                                as_bytes(ciphertext), static_cast<int>(ciphertext.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1;
    int final_length = 0;
    // The tag check happens here: a wrong key or a changed byte fails.
    ok = ok && EVP_DecryptFinal_ex(cipher.ctx, reinterpret_cast<unsigned char*>(plain.data()) + length,
                                   &final_length) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace

MasterKey::~MasterKey() {
    OPENSSL_cleanse(_bytes.data(), _bytes.size());
}

MasterKey MasterKey::generate() {
    MasterKey key;
    try {
        random_bytes(key._bytes);
    } catch (const std::exception&) {
        throw PasswordProtectionError("Le chiffrement du mot de passe a échoué : générateur aléatoire indisponible");
    }
    return key;
}

std::string seal_password(const MasterKey& key, std::string_view password) {
    std::string blob(NONCE_SIZE + password.size() + TAG_SIZE, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    try {
        random_bytes({out, NONCE_SIZE});
    } catch (const std::exception&) {
        throw PasswordProtectionError("Le chiffrement du mot de passe a échoué : générateur aléatoire indisponible");
    }
    CipherContext cipher;
    int length = 0, final_length = 0;
    const bool ok =
        EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
        EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, key.bytes().data(), out) == 1 &&
        EVP_EncryptUpdate(cipher.ctx, nullptr, &length, as_bytes(ASSOCIATED_DATA),
                          static_cast<int>(ASSOCIATED_DATA.size())) == 1 &&
        EVP_EncryptUpdate(cipher.ctx, out + NONCE_SIZE, &length, as_bytes(password),
                          static_cast<int>(password.size())) == 1 &&
        EVP_EncryptFinal_ex(cipher.ctx, out + NONCE_SIZE + length, &final_length) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, out + NONCE_SIZE + password.size()) == 1;
    if (!ok) throw PasswordProtectionError("Le chiffrement du mot de passe a échoué");
    return std::string(SEALED_PREFIX) + base64_encode(std::span<const unsigned char>(out, blob.size()));
}

std::optional<std::string> open_sealed(const MasterKey& key, std::string_view stored) {
    if (!stored.starts_with(SEALED_PREFIX)) return std::nullopt;
    return KeyVault::open_sealed_blob(key, decode_base64_lenient(stored.substr(SEALED_PREFIX.size())));
}

std::string encrypt(std::string_view password) {
    if (password.empty()) return {};
    return seal_password(key_vault().sealing_key(), password);
}

std::string decrypt(std::string_view stored) {
    if (stored.empty()) return {};
    if (stored.starts_with(ENCODED_PREFIX))
        return decode_utf8(decode_base64_lenient(stored.substr(ENCODED_PREFIX.size())));
    if (stored.starts_with(SEALED_PREFIX)) {
        auto plain = key_vault().open(decode_base64_lenient(stored.substr(SEALED_PREFIX.size())));
        return plain ? decode_utf8(std::move(*plain)) : std::string();
    }
    // "dpapi:" (sealed by the Windows build) and unprefixed text: not recoverable here.
    return {};
}

std::optional<std::string> sealing_key_holder() {
    return key_vault().sealing_holder();
}

std::optional<std::string> locked_key_holder() {
    return key_vault().locked_holder();
}

void use_key_holders(std::vector<std::unique_ptr<MasterKeyHolder>> holders) {
    key_vault().replace(std::move(holders));
}

std::vector<std::unique_ptr<MasterKeyHolder>> default_key_holders() {
    return default_key_holders_sys();
}

}  // namespace zuvex
