#pragma once
// settings.json, sites.json and trusted_certs.json in the configuration folder.
//
// Settings and the site list are published as immutable snapshots (shared_ptr<const T>, swapped
// atomically): worker threads read settings() / sites() whenever they need a value and never see
// a half-written record; the GUI thread changes them with set_settings()/set_sites() and then
// saves. All file writes run one after the other under the store's lock.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/site.h"
#include "config/trust_store.h"

namespace zuvex {

class ConfigStore final : public TrustStore {
public:
    // Uses config_dir(); a folder may be given for tests.
    ConfigStore();
    explicit ConfigStore(std::filesystem::path folder);

    std::shared_ptr<const Settings> settings() const;
    void set_settings(Settings settings);
    std::shared_ptr<const std::vector<Site>> sites() const;
    void set_sites(std::vector<Site> sites);

    void save_settings();
    void save_sites();

    std::optional<std::string> trusted_fingerprint(const std::string& key) const override;
    void trust_fingerprint(const std::string& key, const std::string& fingerprint) override;

    // Files that failed to load and were moved aside (e.g. "sites.json.bad-20261214-101500")
    // before a save replaced them; the main window tells the user once. Takes the list.
    std::vector<std::filesystem::path> take_set_aside_files();

    // Whether settings.json / sites.json failed to load: the defaults (an empty list) are in use
    // and the next save will set the file aside. The dialogs say so to the user before that.
    bool settings_file_unreadable() const;
    bool sites_file_unreadable() const;

    const std::filesystem::path& folder() const { return _folder; }

private:
    // implementation detail, owned by the implementer of config_store.cpp
    struct State;
    std::filesystem::path _folder;
    std::shared_ptr<State> _state;
};

}  // namespace zuvex
