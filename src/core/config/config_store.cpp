#include "config/config_store.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/app_paths.h"
#include "config/json_fields.h"
#include "config/secure_store.h"
#include "util/atomic_file.h"
#include "util/unique_fd.h"

namespace zuvex {
namespace {

enum class FileState { missing, unreadable, loaded };

template <class Json = nlohmann::json>
std::pair<FileState, Json> read_json(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        return {std::filesystem::exists(file, ec) || ec ? FileState::unreadable : FileState::missing, Json()};
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {FileState::unreadable, Json()};
    auto value = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return {FileState::unreadable, Json()};
    return {FileState::loaded, std::move(value)};
}

std::string stored_password_of(const nlohmann::json& object, const char* key) {
    std::string stored;
    if (object.is_object()) json_fields::read_field(object, key, stored);
    return stored;
}

// A sealed value that did not open (its key is out of reach now: a locked or silent keyring)
// is written back unchanged rather than replaced by an empty password.
bool is_unopened_seal(const std::string& stored, const std::string& plain) {
    return plain.empty() && stored.starts_with(SEALED_PREFIX);
}

// The site fields kept by encrypt()/decrypt(), with their JSON keys.
std::array<std::pair<const char*, const std::string*>, 2> sealed_fields(const Site& site) {
    return {{{"password", &site.password}, {"ssh_key_passphrase", &site.ssh_key_passphrase}}};
}

std::string timestamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// Serialises the trust file's read-modify-write steps with other instances of the program: a
// lock on the configuration folder itself (the file is replaced by rename, so it cannot carry
// the lock). Best effort: a folder that cannot be locked leaves the in-process lock alone.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder)
        : _fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (_fd.valid()) {
            while (::flock(_fd.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }

private:
    UniqueFd _fd;  // closing it releases the lock
};

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos && text.size() <= 5;
}

PinnedFingerprint pin_of(const std::string& key, const std::string& fingerprint) {
    PinnedFingerprint pin{key, {}, key, 0, fingerprint};
    const auto colon = key.find(':');
    if (colon == std::string::npos) return pin;
    pin.kind = key.substr(0, colon);
    pin.host = key.substr(colon + 1);
    // The host may be an IPv6 literal full of colons: the port is what follows the last one.
    if (const auto last = pin.host.rfind(':'); last != std::string::npos && all_digits(pin.host.substr(last + 1))) {
        pin.port = std::stoi(pin.host.substr(last + 1));
        pin.host.resize(last);
    }
    return pin;
}

}  // namespace

struct ConfigStore::State {
    std::filesystem::path settings_file;
    std::filesystem::path sites_file;
    std::filesystem::path trust_file;

    std::atomic<std::shared_ptr<const Settings>> settings;
    std::atomic<std::shared_ptr<const std::vector<Site>>> sites;

    // Everything below is guarded by write_lock, which orders all file writes.
    std::mutex write_lock;
    bool settings_unreadable = false;  // the file holds data we could not load: keep it
    bool sites_unreadable = false;
    // Failed to load: the defaults (an empty list) are in use until the next save.
    bool settings_load_failed = false;
    bool sites_load_failed = false;
    std::string unopened_proxy_password;
    // site id -> (key of a sealed field: "password", "ssh_key_passphrase") -> stored form
    std::map<std::string, std::map<std::string, std::string>> unopened_site_secrets;

    std::mutex set_aside_lock;
    std::vector<SetAsideFile> set_aside;

    void report(SetAsideFile entry) {
        std::lock_guard lock(set_aside_lock);
        set_aside.push_back(std::move(entry));
    }

    // Moves a file that failed to load out of the way of any save that would replace it.
    // Raises when it cannot: better no save than a lost file.
    void set_aside_file(const std::filesystem::path& file) {
        const std::string stem = file.string() + ".bad-" + timestamp_now();
        std::filesystem::path target = stem;
        for (int n = 2; std::filesystem::exists(target); ++n) target = fmt::format("{}-{}", stem, n);
        std::filesystem::rename(file, target);
        report({file, std::move(target)});
    }

    // At load: the user hears of the damaged file at start-up, not after the first save. A file
    // that cannot be moved now stays marked, so that a save tries again before replacing it.
    void set_aside_at_load(bool& unreadable, const std::filesystem::path& file) {
        if (!unreadable) return;
        try {
            set_aside_file(file);
            unreadable = false;
        } catch (const std::exception&) {
            report({file, {}});
        }
    }

    void set_aside_if(bool& unreadable, const std::filesystem::path& file) {
        if (!unreadable) return;
        if (std::filesystem::exists(file)) set_aside_file(file);
        unreadable = false;
    }

    // The trust file as an object, or empty; one found damaged is set aside before it is replaced.
    nlohmann::ordered_json read_pins_for_update() {
        auto [state, pins] = read_json<nlohmann::ordered_json>(trust_file);
        if (state == FileState::loaded && pins.is_object()) return pins;
        if (state != FileState::missing && std::filesystem::exists(trust_file)) set_aside_file(trust_file);
        return nlohmann::ordered_json::object();
    }

    void check_trust_file() {
        auto [state, pins] = read_json(trust_file);
        bool unreadable = state == FileState::unreadable || (state == FileState::loaded && !pins.is_object());
        set_aside_at_load(unreadable, trust_file);
    }

    void load_settings() {
        auto [state, object] = read_json(settings_file);
        Settings loaded;
        if (state == FileState::loaded && object.is_object()) {
            try {
                loaded = Settings::from_json(object);
                const std::string stored = stored_password_of(object, "proxy_password");
                if (is_unopened_seal(stored, loaded.proxy_password)) unopened_proxy_password = stored;
            } catch (const std::exception&) {
                state = FileState::unreadable;
                loaded = Settings();
            }
        } else if (state == FileState::loaded) {
            state = FileState::unreadable;
        }
        settings_unreadable = settings_load_failed = state == FileState::unreadable;
        set_aside_at_load(settings_unreadable, settings_file);
        settings.store(std::make_shared<const Settings>(std::move(loaded)));
    }

    void load_sites() {
        auto [state, list] = read_json(sites_file);
        std::vector<Site> loaded;
        if (state == FileState::loaded) {
            try {
                if (!list.is_array()) throw std::invalid_argument("sites.json : liste attendue");
                for (const auto& item : list) {
                    Site site = Site::from_json(item);
                    for (const auto& [key, plain] : sealed_fields(site)) {
                        const std::string stored = stored_password_of(item, key);
                        if (is_unopened_seal(stored, *plain)) unopened_site_secrets[site.id][key] = stored;
                    }
                    loaded.push_back(std::move(site));
                }
            } catch (const std::exception&) {
                state = FileState::unreadable;
                loaded.clear();
                unopened_site_secrets.clear();
            }
        }
        sites_unreadable = sites_load_failed = state == FileState::unreadable;
        set_aside_at_load(sites_unreadable, sites_file);
        sites.store(std::make_shared<const std::vector<Site>>(std::move(loaded)));
    }
};

ConfigStore::ConfigStore() : ConfigStore(config_dir()) {}

ConfigStore::ConfigStore(std::filesystem::path folder) : _folder(std::move(folder)), _state(std::make_shared<State>()) {
    std::filesystem::create_directories(_folder);
    _state->settings_file = _folder / "settings.json";
    _state->sites_file = _folder / "sites.json";
    _state->trust_file = _folder / "trusted_certs.json";
    _state->load_settings();
    _state->load_sites();
    _state->check_trust_file();
}

std::shared_ptr<const Settings> ConfigStore::settings() const {
    return _state->settings.load();
}

void ConfigStore::set_settings(Settings settings) {
    _state->settings.store(std::make_shared<const Settings>(std::move(settings)));
}

std::shared_ptr<const std::vector<Site>> ConfigStore::sites() const {
    return _state->sites.load();
}

void ConfigStore::set_sites(std::vector<Site> sites) {
    _state->sites.store(std::make_shared<const std::vector<Site>>(std::move(sites)));
}

void ConfigStore::save_settings() {
    std::lock_guard lock(_state->write_lock);
    const auto snapshot = settings();
    // Sealing first: when it fails, nothing on the disk has been touched.
    nlohmann::ordered_json object = snapshot->to_json();
    if (snapshot->proxy_password.empty() && !_state->unopened_proxy_password.empty())
        object["proxy_password"] = _state->unopened_proxy_password;
    const std::string text = json_fields::dump(object);
    _state->set_aside_if(_state->settings_unreadable, _state->settings_file);
    write_file_atomic(_state->settings_file, text);
    _state->settings_load_failed = false;
}

void ConfigStore::save_sites() {
    std::lock_guard lock(_state->write_lock);
    const auto snapshot = sites();
    auto list = nlohmann::ordered_json::array();
    for (const Site& site : *snapshot) {
        nlohmann::ordered_json object = site.to_json();
        if (auto it = _state->unopened_site_secrets.find(site.id); it != _state->unopened_site_secrets.end()) {
            for (const auto& [key, plain] : sealed_fields(site))
                if (plain->empty() && it->second.contains(key)) object[key] = it->second.at(key);
        }
        list.push_back(std::move(object));
    }
    const std::string text = json_fields::dump(list);
    _state->set_aside_if(_state->sites_unreadable, _state->sites_file);
    write_file_atomic(_state->sites_file, text);
    _state->sites_load_failed = false;
}

std::optional<std::string> ConfigStore::trusted_fingerprint(const std::string& key) const {
    // No lock: the file is only ever replaced whole, so this reads the old or the new one.
    auto [state, object] = read_json(_state->trust_file);
    if (state != FileState::loaded || !object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void ConfigStore::trust_fingerprint(const std::string& key, const std::string& fingerprint) {
    std::lock_guard lock(_state->write_lock);
    const FolderLock others(_folder);
    nlohmann::ordered_json pins = _state->read_pins_for_update();
    pins[key] = fingerprint;
    write_file_atomic(_state->trust_file, json_fields::dump(pins));
}

std::string ConfigStore::pin_first(const std::string& key, const std::string& fingerprint) {
    std::lock_guard lock(_state->write_lock);
    const FolderLock others(_folder);
    nlohmann::ordered_json pins = _state->read_pins_for_update();
    if (auto it = pins.find(key); it != pins.end() && it->is_string()) return it->get<std::string>();
    pins[key] = fingerprint;
    write_file_atomic(_state->trust_file, json_fields::dump(pins));
    return fingerprint;
}

std::vector<PinnedFingerprint> ConfigStore::trusted_fingerprints() const {
    auto [state, pins] = read_json<nlohmann::ordered_json>(_state->trust_file);
    std::vector<PinnedFingerprint> list;
    if (state != FileState::loaded || !pins.is_object()) return list;
    for (const auto& [key, value] : pins.items())
        if (value.is_string()) list.push_back(pin_of(key, value.get<std::string>()));
    return list;
}

bool ConfigStore::forget_fingerprint(const std::string& key) {
    std::lock_guard lock(_state->write_lock);
    const FolderLock others(_folder);
    auto [state, pins] = read_json<nlohmann::ordered_json>(_state->trust_file);
    if (state != FileState::loaded || !pins.is_object() || pins.erase(key) == 0) return false;
    write_file_atomic(_state->trust_file, json_fields::dump(pins));
    return true;
}

bool ConfigStore::settings_file_unreadable() const {
    std::lock_guard lock(_state->write_lock);
    return _state->settings_load_failed;
}

bool ConfigStore::sites_file_unreadable() const {
    std::lock_guard lock(_state->write_lock);
    return _state->sites_load_failed;
}

std::size_t ConfigStore::unopened_passwords() const {
    std::lock_guard lock(_state->write_lock);
    std::size_t count = _state->unopened_proxy_password.empty() ? 0 : 1;
    for (const auto& [id, secrets] : _state->unopened_site_secrets) count += secrets.size();
    return count;
}

std::vector<SetAsideFile> ConfigStore::take_set_aside_files() {
    std::lock_guard lock(_state->set_aside_lock);
    return std::exchange(_state->set_aside, {});
}

}  // namespace zuvex
