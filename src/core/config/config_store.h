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

// One pin of the trust file: the trust key ("tls:HOST:PORT", "ssh:HOST:PORT") and its parts.
struct PinnedFingerprint {
    std::string key;
    std::string kind;  // "tls" or "ssh"
    std::string host;
    int port = 0;      // 0 when the key names no port
    std::string fingerprint;
    bool operator==(const PinnedFingerprint&) const = default;
};

struct SetAsideFile {
    std::filesystem::path file;      // the configuration file that could not be loaded
    std::filesystem::path moved_to;  // where its content is now; empty when it could not be moved
    bool operator==(const SetAsideFile&) const = default;
};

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
    // Looks up and pins under one lock, shared with other instances of the program through a
    // lock on the configuration folder.
    std::string pin_first(const std::string& key, const std::string& fingerprint) override;
    // Every pin in the file's order, for the window's trust management.
    std::vector<PinnedFingerprint> trusted_fingerprints() const;
    // Removes a pin: the next connection meets the server as new. False when the key had none.
    bool forget_fingerprint(const std::string& key);

    // Files that could not be loaded, moved aside (e.g. "sites.json.bad-20261214-101500") so that
    // no save ever replaces the user's data: those found unreadable when the store was built, and
    // a trust file damaged later, found when a pin is written. The window tells the user once, at
    // start-up for the first ones. Takes the list.
    std::vector<SetAsideFile> take_set_aside_files();
    // Sealed passwords that did not open when the store was built: their key is out of reach (a
    // locked keyring: see locked_key_holder(); another machine's key). They are kept as stored
    // and written back unchanged; the window tells the user at start-up.
    std::size_t unopened_passwords() const;

    // Whether settings.json / sites.json failed to load: the defaults (an empty list) are in use
    // until the next save; the file was set aside when the store was built. The dialogs say so.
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
