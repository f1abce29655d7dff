/*
 * Turns each target into a text key and keeps the keys in use in one mutex-guarded set. try_claim
 * inserts a key and returns a Claim, whose destruction or reassignment erases it again. A Claim
 * points back to its table without owning it, so the table must outlive the claims it granted.
 */
#include "engine/target_claims.h"

#include <utility>

namespace zuvex {

namespace fs = std::filesystem;

std::string local_target_key(const fs::path& local) {
    std::error_code ignored;  // without a working folder the path is compared as given
    fs::path absolute = fs::absolute(local, ignored);
    if (absolute.empty()) absolute = local;
    return "local:" + absolute.lexically_normal().string();
}

std::string remote_target_key(const Site& site, const std::string& remote) {
    return "remote:" + site.key() + fs::path(remote).lexically_normal().string();
}

std::string target_key(const TransferRequest& request) {
    return request.is_download() ? local_target_key(request.local_path)
                                 : remote_target_key(request.site, request.remote_path);
}

// Nulling the source's owner keeps its destructor from erasing a key this claim now holds.
TargetClaims::Claim::Claim(Claim&& other) noexcept
    : _owner(std::exchange(other._owner, nullptr)), _key(std::move(other._key)) {}

TargetClaims::Claim& TargetClaims::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        release();
        _owner = std::exchange(other._owner, nullptr);
        _key = std::move(other._key);
    }
    return *this;
}

TargetClaims::Claim::~Claim() { release(); }

void TargetClaims::Claim::release() noexcept {
    if (_owner == nullptr) return;
    std::lock_guard guard(_owner->_lock);
    _owner->_held.erase(_key);
    _owner = nullptr;
}

TargetClaims::Claim TargetClaims::try_claim(const std::string& key) {
    std::lock_guard guard(_lock);
    // A duplicate key makes second false, so test and insertion are one step under the lock.
    if (!_held.insert(key).second) return {};
    return Claim(this, key);
}

bool TargetClaims::is_claimed(const std::string& key) const {
    std::lock_guard guard(_lock);
    return _held.contains(key);
}

}  // namespace zuvex
