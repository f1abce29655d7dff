// Linux keepers of the master key: the Secret Service (libsecret) and an owner-only key file.
// libsecret and GLib stay in this file: their headers clash with Qt's keywords.
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include "config/app_paths.h"
#include "config/secure_store.h"
#include "util/digest.h"
#include "util/unique_fd.h"

namespace zuvex {
namespace {

// ---- Secret Service ----------------------------------------------------------------------

const SecretSchema* master_key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.zuvexftp.MasterKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "purpose";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;  // attributes[1].name == nullptr ends the list
    }();
    return &schema;
}

constexpr const char* KEY_PURPOSE = "password-master-key";

struct GErrorOwner {
    GError* error = nullptr;
    GErrorOwner() = default;
    GErrorOwner(const GErrorOwner&) = delete;
    GErrorOwner& operator=(const GErrorOwner&) = delete;
    ~GErrorOwner() {
        if (error) g_error_free(error);
    }
};

// Cancels a libsecret call that has not returned after `wait`: a session bus that accepts and
// never answers, or a keyring waiting for an unlock prompt nobody sees, must not hang us.
class CallDeadline {
public:
    explicit CallDeadline(std::chrono::milliseconds wait)
        : _cancellable(g_cancellable_new()),
          _watchdog([this, wait](std::stop_token stop) {
              std::unique_lock lock(_mutex);
              if (!_wakeup.wait_for(lock, stop, wait, [] { return false; }) && !stop.stop_requested())
                  g_cancellable_cancel(_cancellable);
          }) {}
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;
    ~CallDeadline() {
        _watchdog.request_stop();
        _watchdog.join();
        g_object_unref(_cancellable);
    }
    GCancellable* cancellable() const { return _cancellable; }

private:
    GCancellable* _cancellable;
    std::mutex _mutex;
    std::condition_variable_any _wakeup;
    std::jthread _watchdog;  // last: started once the members it uses exist
};

struct ItemList {
    GList* items;
    explicit ItemList(GList* list) : items(list) {}
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

bool read_key(SecretItem* item, MasterKey& key) {
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return false;
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    auto decoded = base64_decode(std::string_view(text, length));
    secret_value_unref(value);
    const bool whole = decoded && decoded->size() == MasterKey::SIZE;
    if (whole) std::copy(decoded->begin(), decoded->end(), key.bytes().begin());
    if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
    return whole;
}

// One reference to a GObject, released on every path.
template <class T>
struct GObjectRef {
    T* object = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* taken) : object(taken) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (object) g_object_unref(object);
    }
};

// Our items, locked ones included. No SECRET_SEARCH_UNLOCK: its unlock prompt would be cancelled
// with the call after the short wait, and the keyring would pass for absent.
GList* search_key_items(GCancellable* cancellable, GError** error) {
    GHashTable* attributes = secret_attributes_build(master_key_schema(), "purpose", KEY_PURPOSE, nullptr);
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(nullptr, master_key_schema(), attributes, flags, cancellable, error);
    g_hash_table_unref(attributes);
    return items;
}

// The collection a new key is stored in; null when the service has none.
SecretCollection* default_collection(SecretService* service, GCancellable* cancellable) {
    GErrorOwner error;
    return secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable,
                                            &error.error);
}

class SecretServiceKeyHolder final : public MasterKeyHolder {
public:
    SecretServiceKeyHolder(std::chrono::milliseconds wait, std::chrono::milliseconds prompt_wait)
        : _wait(wait), _prompt_wait(prompt_wait) {}

    std::string_view name() const override { return "Secret Service"; }

    Status load(MasterKey& key) override {
        CallDeadline deadline(_wait);
        GErrorOwner error;
        // A search that reports locked items, rather than a plain lookup: a lookup answers
        // "nothing" for an item whose keyring stayed locked, and we would then make a second key.
        const ItemList items(search_key_items(deadline.cancellable(), &error.error));
        if (error.error) return Status::unavailable;
        if (!items.items) return default_collection_locked(deadline.cancellable()) ? Status::locked : Status::absent;
        bool locked = false;
        for (GList* node = items.items; node; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            if (secret_item_get_locked(item)) {
                locked = true;
            } else if (read_key(item, key)) {
                return Status::found;
            }
        }
        return locked ? Status::locked : Status::unavailable;  // present but not ours: never a second key
    }

    // The desktop shows its unlock prompt for our items (or the collection a new key goes to);
    // the person at the keyboard gets `_prompt_wait` to answer it.
    Status unlock(MasterKey& key) override {
        {
            CallDeadline deadline(_prompt_wait);
            GErrorOwner error;
            const GObjectRef<SecretService> service(
                secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &error.error));
            if (!service.object) return Status::unavailable;
            const ItemList items(search_key_items(deadline.cancellable(), &error.error));
            GList* locked = nullptr;
            for (GList* node = items.items; node; node = node->next)
                if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) locked = g_list_append(locked, node->data);
            const GObjectRef<SecretCollection> collection(default_collection(service.object, deadline.cancellable()));
            if (!items.items && collection.object && secret_collection_get_locked(collection.object))
                locked = g_list_append(locked, collection.object);
            GList* unlocked = nullptr;
            GErrorOwner unlock_error;
            if (locked)
                (void)secret_service_unlock_sync(service.object, locked, deadline.cancellable(), &unlocked,
                                                 &unlock_error.error);
            g_list_free(locked);
            g_list_free_full(unlocked, g_object_unref);
        }
        return load(key);
    }

    std::optional<MasterKey> keep(const MasterKey& fresh) override {
        // Another instance may have stored a key since we looked: never replace one.
        MasterKey existing;
        switch (load(existing)) {
        case Status::found: return existing;
        case Status::locked:
        case Status::unavailable: return std::nullopt;
        case Status::absent: break;
        }
        std::string text = base64_encode(std::span<const unsigned char>(fresh.bytes()));
        CallDeadline deadline(_wait);
        GErrorOwner error;
        const gboolean stored = secret_password_store_sync(
            master_key_schema(), SECRET_COLLECTION_DEFAULT, "ZuvexFTP – clé des mots de passe", text.c_str(),
            deadline.cancellable(), &error.error, "purpose", KEY_PURPOSE, nullptr);
        OPENSSL_cleanse(text.data(), text.size());
        if (!stored || error.error) return std::nullopt;
        return fresh;
    }

private:
    static bool default_collection_locked(GCancellable* cancellable) {
        GErrorOwner error;
        const GObjectRef<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error.error));
        if (!service.object) return false;
        const GObjectRef<SecretCollection> collection(default_collection(service.object, cancellable));
        return collection.object && secret_collection_get_locked(collection.object);
    }

    std::chrono::milliseconds _wait;
    std::chrono::milliseconds _prompt_wait;
};

// ---- Key file ----------------------------------------------------------------------------

class KeyFileHolder final : public MasterKeyHolder {
public:
    explicit KeyFileHolder(std::filesystem::path file) : _file(std::move(file)) {}

    std::string_view name() const override { return "fichier de clé"; }

    Status load(MasterKey& key) override {
        const UniqueFd fd(::open(_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) return errno == ENOENT ? Status::absent : Status::unavailable;
        struct stat info {};
        // A key file that is not ours (or not a plain file) is not trusted, and never replaced.
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            return Status::unavailable;
        if ((info.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0600);
        unsigned char buffer[MasterKey::SIZE + 1];
        size_t got = 0;
        while (got < sizeof buffer) {
            const ssize_t n = ::read(fd.get(), buffer + got, sizeof buffer - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Status::unavailable;
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        const bool whole = got == MasterKey::SIZE;
        if (whole) std::copy(buffer, buffer + MasterKey::SIZE, key.bytes().begin());
        OPENSSL_cleanse(buffer, sizeof buffer);
        return whole ? Status::found : Status::unavailable;
    }

    std::optional<MasterKey> keep(const MasterKey& fresh) override {
        const std::filesystem::path folder = _file.parent_path();
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        if (::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
        std::string temp = (folder / ".master.key.XXXXXX").string();
        const UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
        if (!fd.valid()) return std::nullopt;
        const bool written = write_fully(fd.get(), fresh.bytes().data(), MasterKey::SIZE) && ::fsync(fd.get()) == 0;
        // link() publishes the complete file only if no key exists yet: of two processes racing
        // here, the second reads the first one's key instead of replacing it.
        const int linked = written ? ::link(temp.c_str(), _file.c_str()) : -1;
        const int link_error = errno;
        ::unlink(temp.c_str());
        if (linked == 0) {
            const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dir.valid()) (void)::fsync(dir.get());
            return fresh;
        }
        MasterKey existing;
        if (written && link_error == EEXIST && load(existing) == Status::found) return existing;
        return std::nullopt;
    }

private:
    std::filesystem::path _file;
};

}  // namespace

std::unique_ptr<MasterKeyHolder> make_secret_service_key_holder(std::chrono::milliseconds wait,
                                                                std::chrono::milliseconds prompt_wait) {
    return std::make_unique<SecretServiceKeyHolder>(wait, prompt_wait);
}

std::unique_ptr<MasterKeyHolder> make_key_file_holder(std::filesystem::path file) {
    return std::make_unique<KeyFileHolder>(std::move(file));
}

std::filesystem::path default_key_file() {
    // XDG Base Directory: a relative XDG_DATA_HOME is invalid and must be ignored.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base = (data_home && *data_home && data_home[0] == '/')
                                     ? std::filesystem::path(data_home)
                                     : home_dir() / ".local" / "share";
    return base / "zuvexftp" / "master.key";
}

std::vector<std::unique_ptr<MasterKeyHolder>> default_key_holders_sys() {
    std::vector<std::unique_ptr<MasterKeyHolder>> holders;
    holders.push_back(make_secret_service_key_holder());
    holders.push_back(make_key_file_holder(default_key_file()));
    return holders;
}

}  // namespace zuvex
