#include "config/config_store.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/app_paths.h"
#include "config/json_fields.h"
#include "config/secure_store.h"
#include "util/atomic_file.h"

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
    std::string unopened_proxy_password;
    // site id -> (key of a sealed field: "password", "ssh_key_passphrase") -> stored form
    std::map<std::string, std::map<std::string, std::string>> unopened_site_secrets;

    std::mutex set_aside_lock;
    std::vector<std::filesystem::path> set_aside;

    // Moves a file that failed to load out of the way of the save about to replace it.
    void set_aside_file(const std::filesystem::path& file) {
        const std::string stem = file.string() + ".bad-" + timestamp_now();
        std::filesystem::path target = stem;
        for (int n = 2; std::filesystem::exists(target); ++n) target = fmt::format("{}-{}", stem, n);
        std::filesystem::rename(file, target);  // raises: better no save than a lost file
        std::lock_guard lock(set_aside_lock);
        set_aside.push_back(std::move(target));
    }

    void set_aside_if(bool& unreadable, const std::filesystem::path& file) {
        if (!unreadable) return;
        if (std::filesystem::exists(file)) set_aside_file(file);
        unreadable = false;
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
        settings_unreadable = state == FileState::unreadable;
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
        sites_unreadable = state == FileState::unreadable;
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
    auto [state, pins] = read_json<nlohmann::ordered_json>(_state->trust_file);
    if (state == FileState::loaded && !pins.is_object()) state = FileState::unreadable;
    if (state != FileState::loaded) pins = nlohmann::ordered_json::object();
    pins[key] = fingerprint;
    const std::string text = json_fields::dump(pins);
    if (state == FileState::unreadable && std::filesystem::exists(_state->trust_file))
        _state->set_aside_file(_state->trust_file);
    write_file_atomic(_state->trust_file, text);
}

bool ConfigStore::settings_file_unreadable() const {
    std::lock_guard lock(_state->write_lock);
    return _state->settings_unreadable;
}

bool ConfigStore::sites_file_unreadable() const {
    std::lock_guard lock(_state->write_lock);
    return _state->sites_unreadable;
}

std::vector<std::filesystem::path> ConfigStore::take_set_aside_files() {
    std::lock_guard lock(_state->set_aside_lock);
    return std::exchange(_state->set_aside, {});
}

}  // namespace zuvex
