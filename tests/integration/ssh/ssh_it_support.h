/*
 * Builds SCP or SFTP sessions for the tests and gives them ways to check the outcome, both from
 * what the client logged and from the server's own files. A LogLines object supplies the callback
 * handed to make_session and keeps what it receives for later queries. To see what an action added
 * to a server log, take line_count before it and pass that number to lines_after.
 */
#pragma once
// What the SSH integration tests share: the in-memory trust store, a captured log, the server's
// files (host keys, logs) and sessions with a short time-out.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sessions/scp/scp_session.h"
#include "sessions/sftp/sftp_session.h"
#include "sessions/ssh/ssh_transport.h"
#include "support/memory_trust_store.h"
#include "support/run_folder.h"
#include "util/digest.h"

namespace zuvex::ssh_it {

using testing_support::MemoryTrustStore;

struct LogLines {
    std::vector<std::pair<std::string, std::string>> lines;
    // The callback holds a bare pointer to this object, so the LogLines must outlive any session
    // that was given it and must not move.
    LogFn fn() {
        return [this](std::string_view kind, std::string_view message) {
            std::lock_guard guard(mutex);
            lines.emplace_back(kind, message);
        };
    }
    bool has(const std::string& kind, const std::string& message) const {
        for (const auto& line : lines)
            if (line.first == kind && line.second == message) return true;
        return false;
    }
    bool any_contains(const std::string& text) const {
        for (const auto& line : lines)
            if (line.second.find(text) != std::string::npos) return true;
        return false;
    }
    std::mutex mutex;
};

inline std::string run_dir() { return testing_support::run_dir().string(); }
inline std::string server_dir() { return run_dir() + "/openssh"; }

// Our fingerprint of the key in an OpenSSH .pub file: SHA-256 of the base64-decoded blob.
inline std::string fingerprint_of_pub(const std::string& pub_path) {
    std::ifstream in(pub_path);
    std::string type, base64;
    in >> type >> base64;
    std::string blob(base64.size(), '\0');
    // EVP_DecodeBlock counts padding as decoded zero bytes: 8 characters ending in "==" give 6,
    // and the resize below takes off 2 to leave the 4 real ones. Without that the hash would cover
    // extra zeros.
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                                  reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
    blob.resize(static_cast<std::size_t>(n) - std::count(base64.end() - 2, base64.end(), '='));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
    return to_colon_hex(digest);
}

inline std::size_t line_count(const std::string& path) {
    std::ifstream in(path);
    // Counts newline characters, so a last line still being written is not counted, and
    // lines_after then returns it once complete.
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

inline std::string lines_after(const std::string& path, std::size_t skip) {
    std::ifstream in(path);
    std::string line, out;
    for (std::size_t i = 0; std::getline(in, line); ++i)
        if (i >= skip) out += line + "\n";
    return out;
}

// A session for `site`, unconnected, with a 20 s time-out unless told otherwise.
inline std::unique_ptr<RemoteSession> make_session(const Site& site, LogFn log = {}, TrustStore* trust = nullptr,
                                            int timeout = 20) {
    NetTuning tuning;
    tuning.timeout = timeout;
    // Any protocol other than "scp" gets an SFTP session.
    if (site.protocol == "scp") return std::make_unique<ScpSession>(site, tuning, std::move(log), trust);
    return std::make_unique<SftpSession>(site, tuning, std::move(log), trust);
}

}  // namespace zuvex::ssh_it
