#pragma once
// The session conformance suite: one set of GoogleTest cases that every RemoteSession passes
// against its real server, directly and through each proxy kind.
//
// Registering a protocol = two small files in tests/conformance/<proto>/:
//
//   targets.cpp
//     #include "conformance/conformance.h"
//     #include "sessions/sftp/sftp_session.h"
//     ZUVEX_CONFORMANCE_TARGETS() {
//         zuvex::conformance::ConformanceTarget openssh;
//         openssh.name = "openssh";                      // letters, digits, '_' (a gtest name)
//         openssh.site.protocol = "sftp";
//         openssh.site.host = "127.0.0.1";
//         openssh.site.port = 2222;
//         openssh.site.user = "tuser";
//         openssh.site.password = "tpass";
//         openssh.construct = [](const zuvex::Site& site, const zuvex::conformance::ConformanceEnv& env) {
//             return std::make_unique<zuvex::SftpSession>(site, env.tuning, env.log, env.trust);
//         };
//         openssh.caps.sparse_upload = true;
//         openssh.caps.server_key = "ssh";
//         openssh.known_failures["SpecialNames/trailing_blank"] = "why, in one line";
//         return {openssh};
//     }
//
//   CMakeLists.txt
//     zuvex_conformance_test(conformance_sftp LIBS zuvex_sessions_sftp FIXTURES openssh)
//
// zuvex_conformance_test (tests/conformance/CMakeLists.txt) makes one executable and one CTest
// entry per proxy variant: conformance_sftp (direct), conformance_sftp_socks5, _socks5auth,
// _socks5h, _http and _httpauth, the proxy entries also requiring the proxy peers. NO_PROXIES registers the
// direct entry only (for a protocol that cannot be tunnelled). Run by hand, the executable runs
// every variant unless ZUVEX_CONFORMANCE_PROXY names one (direct, socks5, socks5auth, socks5h, http,
// httpauth). ZUVEX_CONFORMANCE_RUN_KNOWN=1 runs the known failures too (to see which still fail).
//
// Test names are "<Case>/<target>_<variant>", e.g. "Conformance/Session.SparseUpload/openssh_socks5".
// known_failures is keyed by the case name ("SparseUpload"), a sub-case ("SpecialNames/non_ascii"),
// or either of them followed by "@<variant>" for one proxy variant only; each is skipped with its
// reason printed. A case that needs an undeclared capability is skipped and says which.
//
// Cases (sub-cases in brackets): Connect, WrongPassword, RefusedConnection [system_error],
// ProxyDown, WrongProxyPassword, ServerKey, ChangedServerKey, OtherLogins and
// OtherLoginsWithChangedServerKey [one per other_logins entry], Directories [trailing_slash, mkdir_slashes], Mkdirs,
// Listing, AwkwardFileNames and AwkwardFolderNames [space, leading_blank, trailing_blank,
// non_ascii, single_quote, double_quote, url_reserved, percent_escape, punctuation, dash_first,
// long], ControlCharacters [cr, lf, crlf, nul], Rename, Chmod, RoundTrips [size_N], LargeRoundTrip,
// SizeOfMissingFile, Mtime, ReadOffsets, ReadRanges, ReadClosedEarly, ReadMissingFile,
// WriteCreatesAndTruncates, WriteAtOffset [at_zero], SparseUpload [head_last], AbortedUpload,
// UploadIntoMissingFolder, FailingUpload, ParallelReads, ParallelWrites.
// Every case works in its own random folder under base_dir and removes it; after every case no
// log line may hold the site, proxy or wrong passwords (as written or as Basic credentials), nor
// the secrets of the other log-ins (passwords, key passphrases).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/site.h"
#include "config/trust_store.h"
#include "net/net_tuning.h"
#include "sessions/remote_session.h"
#include "util/log.h"

namespace zuvex::conformance {

// One way of reaching the server: directly or through a proxy peer on loopback.
struct ProxyVariant {
    std::string name;          // "direct", "socks5", "socks5auth", "socks5h", "http", "httpauth"
    std::string proxy_type;    // NetTuning::proxy_type
    int port = 0;              // the proxy peer's loopback port (testservers/PORTS.md)
    std::string user;          // proxy credentials, empty when the proxy needs none
    std::string password;
};

// The suite's variants, in order; the first is "direct".
const std::vector<ProxyVariant>& proxy_variants();

// What a test hands to the target's constructor. Valid for the duration of one test.
struct ConformanceEnv {
    NetTuning tuning;            // proxy settings of the variant (proxy_type "none" when direct)
    LogFn log;                   // captured: no line may contain a password (checked after every test)
    TrustStore* trust = nullptr; // a fresh store per test, shared by the sessions of that test
    const ProxyVariant* variant = nullptr;
};

// Builds an unconnected session for `site` (the suite varies the site's password and port to
// test refusals, and connects the session itself).
using SessionConstructor =
    std::function<std::unique_ptr<RemoteSession>(const Site& site, const ConformanceEnv& env)>;

// What the target's server does; each case that needs an undeclared capability is skipped.
struct Capabilities {
    // open_write at offset > 0 with truncate false patches or extends an existing file
    // (resumed and segmented uploads).
    bool write_at_offset = true;
    // Writes beyond the current end of file are accepted ("def"@3, "ghi"@6, "abc"@0 -> "abcdefghi").
    bool sparse_upload = false;
    // Several sessions may write disjoint ranges of one file at once.
    bool parallel_write = false;
    // mtime() knows a file's modification time.
    bool mtime = true;
    // set_mtime() returns true and the new time is read back.
    bool set_mtime = false;
    // chmod() applies Unix permission bits.
    bool chmod = false;
    // rename() onto an existing file replaces it.
    bool rename_over_existing = false;
    // Real directories: an empty directory exists, lists and is removed by rmdir.
    bool directories = true;
    // "tls" or "ssh" when connect() pins the server's key through the trust store; "" otherwise.
    std::string server_key;
    // The session can be tunnelled (false: only the direct variant runs).
    bool proxies = true;
    // The protocol's natural transfer block: round trips use block_size - 1, block_size, + 1.
    std::size_t block_size = 65536;
};

// Another way of logging in to the target's server (a key file, the SSH agent, keyboard-
// interactive, ...), checked by the case OtherLogins with one sub-case per entry.
struct OtherLogin {
    std::string name;     // sub-case name: [a-z0-9_]+
    Site site;            // the target's server with these credentials
    // Optional: readies what the log-in needs (an agent holding the key) for the sub-case; the
    // returned object undoes it when released.
    std::function<std::shared_ptr<void>()> prepare;
    // The server must refuse it (an unknown key): PermissionDeniedError, after one round.
    bool refused = false;
};

struct ConformanceTarget {
    std::string name;                  // [A-Za-z0-9_]+, unique in the executable
    Site site;                         // a working account; protocol, host, port, user, password
    SessionConstructor construct;
    Capabilities caps;
    // Case (or "Case/sub_case", optionally "@variant") -> reason. Skipped with the reason printed.
    std::map<std::string, std::string> known_failures;
    // A folder the suite may create its random work folders in; empty = the session's home.
    std::string base_dir;
    // More texts that must never appear in a log line (the site, proxy and wrong passwords the
    // suite uses are always checked).
    std::vector<std::string> secrets;
    // Optional: the same server presenting another certificate or host key (a second instance
    // with cert2/key2, or another host key). The suite pins the key of `site`, pins the same
    // fingerprint for this site, and expects CertificateMismatch when connecting to it.
    std::optional<Site> changed_key_site;
    // Optional: makes the next upload fail after this many bytes (a fake's hook, a quota, ...);
    // the suite checks that the failure is raised and leaves nothing that looks complete.
    std::function<void(std::int64_t bytes)> fail_next_upload_after;
    // Other log-ins to the same server. Each must give a working session (or be refused, as
    // marked), and be refused by the instance of `changed_key_site` as a changed key.
    std::vector<OtherLogin> other_logins;
};

// Defined once per test executable, by ZUVEX_CONFORMANCE_TARGETS(). Called once, after static
// initialisation, before any test runs.
std::vector<ConformanceTarget> conformance_targets();

}  // namespace zuvex::conformance

// Opens the definition of the executable's target list: ZUVEX_CONFORMANCE_TARGETS() { return {...}; }
#define ZUVEX_CONFORMANCE_TARGETS() std::vector<::zuvex::conformance::ConformanceTarget> zuvex::conformance::conformance_targets()
