#pragma once
// The targets running transfers write: a download's local file (and so its partial file and
// resume state), an upload's remote file. Two transfers never write one target at the same time:
// the second claim of a target is refused until the first is released.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "config/site.h"
#include "engine/transfer_request.h"

namespace zuvex {

// "local:" and the absolute, lexically normal path.
std::string local_target_key(const std::filesystem::path& local);
// "remote:", the server key and the lexically normal remote path.
std::string remote_target_key(const Site& site, const std::string& remote);
// What `request` writes: the local file of a download, the remote file of an upload.
std::string target_key(const TransferRequest& request);

class TargetClaims {
public:
    // Holds one target until destroyed (or moved from). Empty when the claim was refused.
    class Claim {
    public:
        Claim() = default;
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim();
        explicit operator bool() const noexcept { return _owner != nullptr; }

    private:
        friend class TargetClaims;
        Claim(TargetClaims* owner, std::string key) : _owner(owner), _key(std::move(key)) {}
        void release() noexcept;
        TargetClaims* _owner = nullptr;
        std::string _key;
    };

    // An empty claim when another transfer holds `key`.
    Claim try_claim(const std::string& key);
    bool is_claimed(const std::string& key) const;

private:
    mutable std::mutex _lock;
    std::set<std::string> _held;
};

}  // namespace zuvex
