#pragma once
// Internals of the conformance suite: the fixture every case derives from and its helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conformance/conformance.h"
#include "support/memory_trust_store.h"
#include "support/pattern_bytes.h"

namespace zuvex::conformance {

// One gtest parameter: a target reached through one variant.
struct SuiteCase {
    std::shared_ptr<const ConformanceTarget> target;
    ProxyVariant variant;
};

// gtest prints the parameter of a failed case with this (instead of a byte dump).
void PrintTo(const SuiteCase& suite_case, std::ostream* out);

// Every line any session of a test logged, for the secrets check.
class CapturedLog {
public:
    LogFn sink();
    std::vector<std::string> lines() const;
    std::size_t size() const;
    // Lines from `first` on holding one of `secrets`, each secret shown as "<secret N>" so the
    // report leaks nothing.
    std::vector<std::string> lines_with_secrets(const std::vector<std::string>& secrets, std::size_t first = 0) const;

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

// Fingerprints pinned during one test; `answer_for_every_key` makes every server look changed.
using testing_support::MemoryTrustStore;
using testing_support::pattern_bytes;
using testing_support::same_bytes;

// A loopback TCP port nothing listens on (bound and released at once).
int closed_port();

// Connecting is the slowest step against real servers (an SSH handshake, a TLS log-in), so the
// test's main session is kept from one case to the next of the same target and variant; every
// case still gets its own work folder, and a broken or dropped session is replaced. Sessions that
// a case opens itself are its own.
class Session : public ::testing::TestWithParam<SuiteCase> {
protected:
    void SetUp() override;
    void TearDown() override;
    static void TearDownTestSuite();

    // The process-wide log every session of the suite writes to, and the trust store of the kept
    // sessions (so they outlive any one case).
    static CapturedLog& captured();
    static MemoryTrustStore& shared_trust();

    const ConformanceTarget& target() const { return *GetParam().target; }
    const Capabilities& caps() const { return target().caps; }
    const ProxyVariant& variant() const { return GetParam().variant; }
    bool proxied() const { return variant().proxy_type != "none"; }

    // The reason when "<Case>/<sub_case>" (or with "@variant") is a known failure of the target.
    std::optional<std::string> known_failure(const std::string& sub_case = "") const;
    // True (and says so on the output) when the sub-case is a known failure to skip.
    bool skip_known(const std::string& sub_case) const;

    ConformanceEnv env(TrustStore* trust = nullptr);
    // Constructs and connects a session to `site` through this test's variant.
    std::unique_ptr<RemoteSession> connect_to(const Site& site, TrustStore* trust = nullptr);
    // Another connected session to the target's site.
    std::unique_ptr<RemoteSession> open_session() { return connect_to(target().site); }
    // The test's session, reconnected first when a previous step broke it.
    RemoteSession& session();
    // Also checked after the test: the log may contain none of these.
    void add_secret(std::string secret) { _secrets.push_back(std::move(secret)); }
    // The password, and the pair as an HTTP Basic header carries it.
    void add_credentials(const std::string& user, const std::string& password);
    // An error message may hold none of the secrets either.
    ::testing::AssertionResult free_of_secrets(std::string_view text) const;

    // Changed keys: pins the site's key for the instance of changed_key_site, then expects a
    // connection to `site` (on that instance) to be refused without touching the pins.
    void pin_original_key_for_changed_instance(MemoryTrustStore& store);
    void expect_changed_key_refused(const Site& site, MemoryTrustStore& store);

    // The case's own work folder, created on first use and removed after the case.
    const std::string& work();
    // A path inside the work folder.
    std::string at(const std::string& name) { return RemoteSession::join(work(), name); }

    // Whole-file helpers: writes in uneven chunks, reads with uneven buffers.
    void put(RemoteSession& session, const std::string& path, std::string_view bytes, WriteOptions options = {});
    void put(const std::string& path, std::string_view bytes, WriteOptions options = {}) {
        put(session(), path, bytes, options);
    }
    // Reads until the end of data or until `limit` bytes arrived, then closes.
    std::string get(RemoteSession& session, const std::string& path, ReadOptions options = {},
                    std::optional<std::size_t> limit = std::nullopt);
    std::string get(const std::string& path, ReadOptions options = {}, std::optional<std::size_t> limit = std::nullopt) {
        return get(session(), path, options, limit);
    }
    // Names of a folder's entries, sorted.
    std::vector<std::string> names_in(const std::string& path);
    std::optional<RemoteEntry> entry_in(const std::string& folder, const std::string& name);
    // Deletes a folder and everything under it (best effort, reports what it could not remove).
    void remove_tree(RemoteSession& session, const std::string& path);

private:
    std::unique_ptr<RemoteSession>& kept_session();

    std::string _work;
    std::vector<std::string> _secrets;
    std::size_t _first_log_line = 0;
    bool _session_checked = false;
};

}  // namespace zuvex::conformance

// Skips the current case unless the target declares the capability.
#define ZUVEX_REQUIRE_CAPABILITY(flag)                                                        \
    do {                                                                                      \
        if (!(caps().flag)) GTEST_SKIP() << "capability not declared by the target: " #flag;    \
    } while (false)
