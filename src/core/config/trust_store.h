#pragma once
// Pinned server fingerprints (trust on first use). The configuration store implements it; sessions
// hold a non-owning pointer (null: no pinning).
#include <optional>
#include <string>

namespace zuvex {

class TrustStore {
public:
    virtual ~TrustStore() = default;
    // Trust key: "tls:HOST:PORT" or "ssh:HOST:PORT". Absent when not pinned.
    virtual std::optional<std::string> trusted_fingerprint(const std::string& key) const = 0;
    // Pins (or re-pins) `fingerprint`: the user accepted a server's new key.
    virtual void trust_fingerprint(const std::string& key, const std::string& fingerprint) = 0;
    // First contact: pins `fingerprint` unless the key has a pin already, and returns the pin in
    // force afterwards. Of two first connections that saw different keys, one pins and the other
    // is then refused. This default looks up and pins in two steps; a store shared by threads
    // overrides it to do both under one lock.
    virtual std::string pin_first(const std::string& key, const std::string& fingerprint) {
        if (auto known = trusted_fingerprint(key)) return *known;
        trust_fingerprint(key, fingerprint);
        return fingerprint;
    }
};

}  // namespace zuvex
