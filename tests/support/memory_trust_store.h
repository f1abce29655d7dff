#pragma once
// A trust store that keeps pinned fingerprints in memory for one test (the program's own store
// writes trusted_certs.json).
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "config/trust_store.h"

namespace zuvex::testing_support {

class MemoryTrustStore : public TrustStore {
public:
    std::optional<std::string> trusted_fingerprint(const std::string& key) const override {
        std::lock_guard guard(_mutex);
        if (answer_for_every_key) return answer_for_every_key;
        const auto found = _pinned.find(key);
        if (found == _pinned.end()) return std::nullopt;
        return found->second;
    }
    void trust_fingerprint(const std::string& key, const std::string& fingerprint) override {
        std::lock_guard guard(_mutex);
        _pinned[key] = fingerprint;
    }

    // Looks up and pins under one lock, as the program's own store does for sessions that meet a
    // server for the first time at once.
    std::string pin_first(const std::string& key, const std::string& fingerprint) override {
        std::lock_guard guard(_mutex);
        if (answer_for_every_key) return *answer_for_every_key;
        return _pinned.try_emplace(key, fingerprint).first->second;
    }

    std::map<std::string, std::string> pinned() const {
        std::lock_guard guard(_mutex);
        return _pinned;
    }
    // Pins a fingerprint as an earlier session would have.
    void pin(const std::string& key, const std::string& fingerprint) { trust_fingerprint(key, fingerprint); }

    // When set, claims to know this fingerprint for every server: how a changed certificate or
    // host key looks to a client. Set it before sessions use the store.
    std::optional<std::string> answer_for_every_key;

private:
    mutable std::mutex _mutex;
    std::map<std::string, std::string> _pinned;
};

}  // namespace zuvex::testing_support
