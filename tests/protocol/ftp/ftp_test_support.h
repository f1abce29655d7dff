/*
 * Builds the connection settings for a loopback FTP peer, records what is logged during a test,
 * and moves whole payloads through a RemoteSession's streams. A test usually takes its Site and
 * NetTuning from here, hands the callback from LogCapture::fn() to the code under test, and
 * queries the capture afterwards. The queries work on snapshots of the captured lines, so they may
 * run while other threads are still logging.
 */
#pragma once
// Shared by the FTP protocol and integration tests: sites for the loopback peers, a captured log
// and helpers to move whole files through a session (with the run folder, pattern bytes and the
// in-memory trust store of tests/support).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/site.h"
#include "net/net_tuning.h"
#include "sessions/ftp/ftp_session.h"
#include "support/memory_trust_store.h"
#include "support/pattern_bytes.h"
#include "support/run_folder.h"
#include "util/log.h"

namespace zuvex::ftptest {

using testing_support::pattern_bytes;
using testing_support::run_dir;
using testing_support::same_bytes;
using testing_support::MemoryTrustStore;

inline Site site_for(int port, const std::string& protocol = "ftp", const std::string& encryption = "plain") {
    Site site;
    site.host = "127.0.0.1";
    site.port = port;
    site.protocol = protocol;
    site.encryption = encryption;
    site.user = "tuser";
    site.password = "tpass";
    return site;
}

inline NetTuning tuning(int timeout = 20) {
    NetTuning t;
    t.timeout = timeout;
    return t;
}

class LogCapture {
public:
    LogFn fn() {
        // The callback keeps a bare pointer to this object, so the LogCapture must outlive
        // everything that may still log through it.
        return [this](std::string_view kind, std::string_view message) {
            const std::lock_guard guard(_lock);
            _lines.emplace_back(std::string(kind), std::string(message));
        };
    }
    // Returns a copy, so callers loop without holding the lock. The other queries go through here
    // and must not take _lock themselves, since std::mutex is not recursive.
    std::vector<std::pair<std::string, std::string>> lines() const {
        const std::lock_guard guard(_lock);
        return _lines;
    }
    // Messages of one kind, in order.
    std::vector<std::string> of(const std::string& kind) const {
        std::vector<std::string> out;
        for (const auto& [k, m] : lines()) {
            if (k == kind) out.push_back(m);
        }
        return out;
    }
    bool has(const std::string& kind, const std::string& message) const {
        for (const std::string& m : of(kind)) {
            if (m == message) return true;
        }
        return false;
    }
    bool any_contains(const std::string& text) const {
        for (const auto& [k, m] : lines()) {
            if (m.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The commands sent, verbs only ("USER", "PASS", "AUTH", ...).
    std::vector<std::string> verbs() const {
        std::vector<std::string> out;
        // "USER tuser" is cut at offset 4 to "USER"; a command without a space gives npos, and
        // substr then keeps it whole.
        for (const std::string& m : of("command")) out.push_back(m.substr(0, m.find(' ')));
        return out;
    }
    std::string dump() const {
        std::ostringstream out;
        for (const auto& [k, m] : lines()) out << k << ": " << m << "\n";
        return out.str();
    }
    void clear() {
        const std::lock_guard guard(_lock);
        _lines.clear();
    }

private:
    mutable std::mutex _lock;
    std::vector<std::pair<std::string, std::string>> _lines;
};

inline void upload(RemoteSession& session, const std::string& path, const std::string& data, WriteOptions options = {}) {
    std::unique_ptr<WriteStream> out = session.open_write(path, options);
    // Sends blocks of at most 65536 bytes: 150000 bytes go out as 65536, 65536 and 18928. Empty
    // data skips the loop, yet the stream is still opened and closed.
    for (std::size_t pos = 0; pos < data.size(); pos += 65536) {
        out->write(std::span<const char>(data.data() + pos, std::min<std::size_t>(65536, data.size() - pos)));
    }
    out->close();
}

inline std::string download(RemoteSession& session, const std::string& path, ReadOptions options = {}) {
    std::unique_ptr<ReadStream> in = session.open_read(path, options);
    std::string data;
    // A read may fill only part of the buffer, so just the first n bytes are appended; a read of 0
    // ends the loop.
    std::vector<char> buffer(262144);
    while (const std::size_t n = in->readinto(buffer)) data.append(buffer.data(), n);
    in->close();
    return data;
}

inline std::string unique_name(const std::string& prefix) {
    // Seeded once per process, so successive calls continue one random sequence. The suffix has
    // one to nine digits, without padding.
    static std::mt19937_64 rng(std::random_device{}());
    return prefix + std::to_string(rng() % 1000000000ULL);
}

}  // namespace zuvex::ftptest
