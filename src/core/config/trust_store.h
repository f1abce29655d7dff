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
    virtual void trust_fingerprint(const std::string& key, const std::string& fingerprint) = 0;
};

}  // namespace zuvex
