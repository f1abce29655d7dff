// The fixture of the conformance suite and the instantiation of its cases for the executable's
// targets and the selected proxy variant.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "conformance/suite.h"
#include "util/digest.h"

namespace zuvex::conformance {

// GoogleTest finds this overload through the namespace of SuiteCase and uses it to print the
// parameter of a case in its messages, instead of a dump of the object's bytes.
void PrintTo(const SuiteCase& suite_case, std::ostream* out) {
    *out << suite_case.target->name << " via " << suite_case.variant.name;
}

// ---- captured log -------------------------------------------------------------------------

LogFn CapturedLog::sink() {
    // The returned function keeps a pointer to this log, so the log must outlive every session
    // that writes to it. The lock is needed because sessions on several threads may log at once.
    return [this](std::string_view kind, std::string_view message) {
        std::lock_guard guard(_mutex);
        _lines.push_back(std::string(kind) + ": " + std::string(message));
    };
}

// Returns a copy made under the lock, so callers can go through it while other threads keep
// logging.
std::vector<std::string> CapturedLog::lines() const {
    std::lock_guard guard(_mutex);
    return _lines;
}

std::size_t CapturedLog::size() const {
    std::lock_guard guard(_mutex);
    return _lines.size();
}

// Looks at the lines from index first onwards and returns those that hold a secret. Each hit is
// replaced by the secret's index, so "login: abc" with "abc" at index 1 is reported as "login:
// <secret 1>" and the test output does not repeat the password.
std::vector<std::string> CapturedLog::lines_with_secrets(const std::vector<std::string>& secrets, std::size_t first) const {
    std::vector<std::string> found;
    const std::vector<std::string> all = lines();
    for (std::size_t index = first; index < all.size(); ++index) {
        std::string line = all[index];
        bool leaked = false;
        for (std::size_t i = 0; i < secrets.size(); ++i) {
            // An empty string is found at every position, so without this check the search below
            // would not end.
            if (secrets[i].empty()) continue;
            for (std::size_t at = line.find(secrets[i]); at != std::string::npos; at = line.find(secrets[i], at)) {
                line.replace(at, secrets[i].size(), fmt::format("<secret {}>", i));
                leaked = true;
            }
        }
        if (leaked) found.push_back(line);
    }
    return found;
}

// ---- helpers ------------------------------------------------------------------------------

int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in address{};
    // The port stays 0 from the initialisation, which asks the system for any free port;
    // getsockname() then tells which one it chose.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);  // never listened: connecting is refused
    // Checked after the close so that the descriptor is released on this path too; 0 means that
    // bind() or getsockname() failed.
    if (port == 0) throw std::runtime_error("no free loopback port");
    return port;
}

namespace {

// Each draw adds 16 digits, padded with zeros, and the surplus is cut off: 12 digits take one
// draw. The generator is shared between calls, hence the lock.
std::string random_hex(std::size_t digits) {
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard guard(mutex);
    std::string text;
    while (text.size() < digits) text += fmt::format("{:016x}", generator());
    return text.substr(0, digits);
}

// GoogleTest appends the parameter's name after a slash; cutting there leaves the plain case name,
// such as "RoundTrips", which known_failures uses as its key.
std::string current_case_name() {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return name.substr(0, name.find('/'));
}

}  // namespace

// ---- fixture ------------------------------------------------------------------------------

std::optional<std::string> Session::known_failure(const std::string& sub_case) const {
    // The environment is read once per process; with the value 1 the known failures run like other
    // cases.
    static const bool run_known = [] {
        const char* value = std::getenv("ZUVEX_CONFORMANCE_RUN_KNOWN");
        return value != nullptr && std::string(value) == "1";
    }();
    if (run_known) return std::nullopt;
    const std::string key = sub_case.empty() ? current_case_name() : current_case_name() + "/" + sub_case;
    // The key with the variant is tried first, so a reason for one proxy variant wins over the
    // general one. For the sub-case size_0 the general key is "RoundTrips/size_0".
    for (const std::string& candidate : {key + "@" + variant().name, key}) {
        const auto found = target().known_failures.find(candidate);
        if (found != target().known_failures.end()) return found->second;
    }
    return std::nullopt;
}

void Session::add_credentials(const std::string& user, const std::string& password) {
    // Without a password there is nothing to hide, and the encoded form would hold just the user
    // name.
    if (password.empty()) return;
    add_secret(password);
    add_secret(base64_encode(user + ":" + password));  // an HTTP Basic header
}

// For parts of a case: prints the reason and returns true, and the caller decides whether to leave
// out one step or the rest. A whole case is skipped in SetUp() instead.
bool Session::skip_known(const std::string& sub_case) const {
    const auto reason = known_failure(sub_case);
    if (reason) std::cout << "[ KNOWN    ] " << sub_case << ": " << *reason << std::endl;
    return reason.has_value();
}

::testing::AssertionResult Session::free_of_secrets(std::string_view text) const {
    // The failure names the index of the secret, not its text, because the message ends up in the
    // test output.
    for (std::size_t i = 0; i < _secrets.size(); ++i) {
        if (!_secrets[i].empty() && text.find(_secrets[i]) != std::string_view::npos) {
            return ::testing::AssertionFailure() << "message holds <secret " << i << ">";
        }
    }
    return ::testing::AssertionSuccess();
}

ConformanceEnv Session::env(TrustStore* trust_store) {
    ConformanceEnv result;
    result.tuning.timeout = 20;
    // Without a proxy the proxy fields keep the defaults of the tuning.
    if (proxied()) {
        result.tuning.proxy_type = variant().proxy_type;
        result.tuning.proxy_host = "127.0.0.1";
        result.tuning.proxy_port = variant().port;
        result.tuning.proxy_user = variant().user;
        result.tuning.proxy_password = variant().password;
    }
    result.log = captured().sink();
    // A case that passes its own store is kept apart from the shared one, so what it trusts does
    // not affect other cases.
    result.trust = trust_store != nullptr ? trust_store : &shared_trust();
    result.variant = &variant();
    return result;
}

std::unique_ptr<RemoteSession> Session::connect_to(const Site& site, TrustStore* trust_store) {
    std::unique_ptr<RemoteSession> session = target().construct(site, env(trust_store));
    // Reported as an error of the target's set-up, before the null pointer would be used by
    // connect().
    if (!session) throw std::logic_error("the target's constructor returned no session");
    session->connect();
    return session;
}

CapturedLog& Session::captured() {
    // One log for the whole process, which is why SetUp() notes where the lines of each case
    // begin.
    static CapturedLog log;
    return log;
}

MemoryTrustStore& Session::shared_trust() {
    static MemoryTrustStore store;
    return store;
}

namespace {

// GoogleTest creates a new fixture object for each case, so sessions that are to be reused must
// live outside it. They stay open until TearDownTestSuite().
std::map<std::string, std::unique_ptr<RemoteSession>>& kept_sessions() {
    static std::map<std::string, std::unique_ptr<RemoteSession>> sessions;
    return sessions;
}

}  // namespace

std::unique_ptr<RemoteSession>& Session::kept_session() {
    // Creates an empty entry on first use. References into a std::map stay valid when others are
    // added, so callers may hold on to the returned one.
    return kept_sessions()[target().name + "_" + variant().name];
}

// Returns the session kept for this target and variant and replaces it if it is missing or marked
// broken. Callers should call this again after a failure rather than hold an old reference, since
// a replacement destroys the previous session.
RemoteSession& Session::session() {
    std::unique_ptr<RemoteSession>& kept = kept_session();
    // The probe runs at the first call in a case; later calls rely on the broken flag alone and
    // cost no extra request.
    if (kept && !kept->broken && !_session_checked) {
        // Kept since an earlier case: the server may have dropped it while idle.
        try {
            kept->noop();
        } catch (const std::exception&) {
            kept->broken = true;
        }
    }
    _session_checked = true;
    if (!kept || kept->broken) {
        if (kept) kept->close();
        // Emptied before the new connection is tried: if open_session() throws, the next call
        // finds no session and tries again.
        kept.reset();
        kept = open_session();
    }
    return *kept;
}

// The folder is created at the first call, so cases that never ask for it leave the server
// untouched. The random name keeps runs that share a server apart.
const std::string& Session::work() {
    if (_work.empty()) {
        RemoteSession& main = session();
        const std::string base = target().base_dir.empty() ? main.home : target().base_dir;
        const std::string folder = RemoteSession::join(base, "zvx-conf-" + random_hex(12));
        main.mkdir(folder);
        // Set after mkdir() has succeeded; if it throws, TearDown() has no folder to remove.
        _work = folder;
    }
    return _work;
}

void Session::SetUp() {
    // GTEST_SKIP returns from SetUp(), and the body of the case is then not run.
    if (const auto reason = known_failure()) GTEST_SKIP() << "known failure: " << *reason;
    // Lines of earlier cases were already checked in their own TearDown() and would otherwise be
    // reported again.
    _first_log_line = captured().size();
    add_credentials(target().site.user, target().site.password);
    add_credentials(variant().user, variant().password);
    for (const std::string& secret : target().secrets) add_secret(secret);
    for (const OtherLogin& login : target().other_logins) {
        add_credentials(login.site.user, login.site.password);
        if (!login.site.ssh_key_passphrase.empty()) add_secret(login.site.ssh_key_passphrase);
    }
}

void Session::TearDownTestSuite() {
    // Closes the sessions while the program is still fully alive, rather than leaving them to the
    // destruction of static objects at exit.
    for (auto& [name, kept] : kept_sessions()) {
        if (kept) kept->close();
    }
    kept_sessions().clear();
}

void Session::TearDown() {
    if (!_work.empty()) {
        try {
            // Goes through session() because the case may have left its connection broken; the
            // clean-up then gets a new one.
            RemoteSession& main = session();
            remove_tree(main, _work);
            // "/data/x" splits into "/data" and "x". For "/x" the base comes out empty, which is
            // why "/" is listed in its place.
            const std::string base = _work.substr(0, _work.rfind('/'));
            const std::string leaf = _work.substr(_work.rfind('/') + 1);
            const auto left = names_in(base.empty() ? "/" : base);
            // binary_search needs sorted input, which names_in() provides.
            EXPECT_FALSE(std::binary_search(left.begin(), left.end(), leaf)) << "work folder left behind: " << _work;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "could not remove the work folder " << _work << ": " << error.what();
        }
    }
    // Runs for cases that passed as well: a leaked password fails a case whose transfers all
    // worked.
    for (const std::string& line : captured().lines_with_secrets(_secrets, _first_log_line)) {
        ADD_FAILURE() << "a log line holds a password: " << line;
    }
}

// ---- file helpers -------------------------------------------------------------------------

void Session::put(RemoteSession& session, const std::string& path, std::string_view bytes, WriteOptions options) {
    // Uneven chunks so that block boundaries of the protocol and of the caller never line up.
    static constexpr std::size_t CHUNKS[] = {65536, 7, 131073, 4096, 1};
    std::unique_ptr<WriteStream> stream = session.open_write(path, options);
    std::size_t position = 0;
    // The last chunk is cut to what remains: 70001 bytes go out as 65536, 7 and 4458. For an empty
    // input the loop does not run, and the file results from opening and closing alone.
    for (std::size_t k = 0; position < bytes.size(); ++k) {
        const std::size_t count = std::min(CHUNKS[k % std::size(CHUNKS)], bytes.size() - position);
        stream->write(std::span(bytes.data() + position, count));
        position += count;
    }
    // Errors that the server reports at the end of an upload surface here. If a write throws, this
    // line is not reached and the stream is destroyed unclosed.
    stream->close();
}

std::string Session::get(RemoteSession& session, const std::string& path, ReadOptions options,
                         std::optional<std::size_t> limit) {
    static constexpr std::size_t BUFFERS[] = {65536, 1, 32771, 131072};
    std::unique_ptr<ReadStream> stream = session.open_read(path, options);
    std::string bytes;
    // Must be at least as large as the largest entry of BUFFERS, since wanted is not checked
    // against it.
    std::vector<char> buffer(131072);
    // Without a limit the loop runs until the end of the data. With one it stops as soon as that
    // many bytes are there, without waiting for the end, so the close below may come early.
    for (std::size_t k = 0; !limit || bytes.size() < *limit; ++k) {
        std::size_t wanted = BUFFERS[k % std::size(BUFFERS)];
        // Never asks for more than is missing: with a limit of 4096 the first request is for 4096
        // bytes instead of 65536.
        if (limit) wanted = std::min(wanted, *limit - bytes.size());
        const std::size_t got = stream->readinto(std::span(buffer.data(), wanted));
        // The end of the file before the limit is no error here; the caller gets the shorter
        // result and compares it.
        if (got == 0) break;
        if (got > wanted) throw std::logic_error("readinto returned more than the buffer holds");
        bytes.append(buffer.data(), got);
    }
    stream->close();
    return bytes;
}

std::vector<std::string> Session::names_in(const std::string& path) {
    std::vector<std::string> names;
    for (const RemoteEntry& entry : session().listdir(path)) names.push_back(entry.name);
    // Servers list in different orders; sorting makes the result comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<RemoteEntry> Session::entry_in(const std::string& folder, const std::string& name) {
    for (RemoteEntry& entry : session().listdir(folder)) {
        if (entry.name == name) return std::move(entry);
    }
    return std::nullopt;
}

// Deletes from the bottom up, since a folder has to be empty before rmdir(). An exception ends the
// walk and reaches the caller.
void Session::remove_tree(RemoteSession& session, const std::string& path) {
    for (const RemoteEntry& entry : session.listdir(path)) {
        // A faulty listing must never walk the clean-up out of the work folder (or in circles).
        if (entry.name.empty() || entry.name == "." || entry.name == ".." || entry.name.find('/') != std::string::npos) {
            continue;
        }
        const std::string child = RemoteSession::join(path, entry.name);
        // A link to a folder is deleted as a file; following it would delete content outside the
        // work folder.
        if (entry.is_dir && !entry.is_link) {
            remove_tree(session, child);
        } else {
            session.delete_file(child);
        }
    }
    session.rmdir(path);
}

// ---- instantiation ------------------------------------------------------------------------

namespace {

// The name becomes part of the GoogleTest case name, which allows just these characters. An empty
// name would leave nothing to tell targets apart.
bool valid_target_name(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// ZUVEX_CONFORMANCE_PROXY selects one variant (CTest sets it per entry); unset or "all": every one.
std::vector<SuiteCase> build_cases() {
    const char* selected = std::getenv("ZUVEX_CONFORMANCE_PROXY");
    const std::string only = selected != nullptr ? selected : "";
    const auto& variants = proxy_variants();
    // A misspelt variant stops the run; otherwise it would select no case at all and look like a
    // success.
    if (!only.empty() && only != "all"
        && std::none_of(variants.begin(), variants.end(), [&](const ProxyVariant& v) { return v.name == only; })) {
        throw std::invalid_argument("ZUVEX_CONFORMANCE_PROXY names no proxy variant: " + only);
    }
    std::vector<SuiteCase> cases;
    std::vector<std::string> names;
    for (ConformanceTarget& target : conformance_targets()) {
        if (!valid_target_name(target.name)) throw std::invalid_argument("invalid target name: " + target.name);
        if (std::find(names.begin(), names.end(), target.name) != names.end()) {
            throw std::invalid_argument("duplicate target name: " + target.name);
        }
        names.push_back(target.name);
        // The target is moved into one shared constant object used by all its variants. From here
        // on the loop's own target is empty of content and must not be read, so its name was
        // stored above.
        const auto shared = std::make_shared<const ConformanceTarget>(std::move(target));
        for (const ProxyVariant& variant : variants) {
            if (!only.empty() && only != "all" && variant.name != only) continue;
            // A target that cannot use proxies keeps its direct variant and drops the others.
            if (variant.proxy_type != "none" && !shared->caps.proxies) continue;
            cases.push_back({shared, variant});
        }
    }
    return cases;
}

// Built once: build_cases() moves the targets out of their list, so a second run would find them
// emptied.
const std::vector<SuiteCase>& suite_cases() {
    static const std::vector<SuiteCase> cases = build_cases();
    return cases;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Conformance, Session, ::testing::ValuesIn(suite_cases()),
                         [](const ::testing::TestParamInfo<SuiteCase>& info) {
                             // Unique because build_cases() refuses duplicate target names; the
                             // same pair also forms the key of the kept sessions.
                             return info.param.target->name + "_" + info.param.variant.name;
                         });
// A target that cannot be tunnelled has no case in a proxy entry.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Session);

}  // namespace zuvex::conformance
