#pragma once
// The contract every protocol implements: one authenticated connection to one site.
//
// A session is used by one thread at a time (each transfer worker owns its session; the browser's
// worker owns the browsing session). `broken` only goes from false to true; a broken session is
// closed and replaced, never repaired.
//
// Errors: the permanent classes of security/errors.h (wrong password -> PermissionDeniedError,
// changed key -> CertificateMismatch, full disk -> StorageQuotaError, ...), ZuvexError and its
// subclasses, the FTP kinds of session_errors.h, and std::system_error for socket and file
// failures (refused, reset, time-out, resolution). Everything not permanent is retryable. Every
// network wait of a session ends with TransferCancelled as soon as `tuning.cancel` is cancelled
// (another thread cancels the transfer, the queue or the engine shuts down).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "config/site.h"
#include "config/trust_store.h"
#include "net/net_tuning.h"
#include "sessions/remote_entry.h"
#include "util/log.h"

namespace zuvex {

// Bytes of one remote file from a start offset.
class ReadStream {
public:
    // Destroying an unclosed stream abandons it quietly (as close(), errors swallowed).
    virtual ~ReadStream() = default;
    // Fills the front of `buffer`, returns the count; 0 = end of data. Blocks for >= 1 byte.
    [[nodiscard]] virtual std::size_t readinto(std::span<char> buffer) = 0;
    // Ends the stream, also before the end of the data: the session keeps its connection usable
    // where the protocol allows, or sets `broken`.
    virtual void close() = 0;
    // The caller will read nothing at or past `end` (its range was cut): a stream that asks for
    // data ahead of the caller stops asking past it. What it asked for already still arrives.
    virtual void shorten(std::int64_t /*end*/) {}
    // The first byte this stream has not asked the server for, where it asks ahead of the caller
    // (SFTP reads in flight): whatever lies before it is on its way and costs the link anyway.
    // Absent where the server pushes the data (an FTP data connection).
    virtual std::optional<std::int64_t> asked_until() const { return std::nullopt; }
};

// A sink for the bytes of one remote file from a start offset.
class WriteStream {
public:
    // Destroying an unclosed stream aborts it (never looks complete, errors swallowed).
    virtual ~WriteStream() = default;
    virtual void write(std::span<const char> data) = 0;
    // Completes the upload and waits for the server's verdict; a late failure is raised here.
    virtual void close() = 0;
    // Abandons the upload without waiting for a verdict, raising nothing where possible.
    virtual void abort() { close(); }
};

struct ReadOptions {
    std::int64_t offset = 0;
    std::optional<std::int64_t> end;  // exclusive; a hint: the stream may run past it
    bool compress = false;            // a wish (FTP MODE Z at offset 0); bytes are always plain
};

struct WriteOptions {
    std::int64_t offset = 0;
    bool truncate = true;             // with offset 0: create or replace
    bool compress = false;
};

class RemoteSession {
public:
    RemoteSession(Site site, NetTuning tuning, LogFn log = {}, TrustStore* trust = nullptr);
    virtual ~RemoteSession() = default;
    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;

    // Opens and authenticates.
    virtual RemoteSession& connect() = 0;
    // Releases the connection. Never raises; closing twice is harmless.
    virtual void close() noexcept = 0;

    virtual std::string pwd() { return cwd; }
    // Entries without "." and ".."; unsafe names logged and skipped. Sets `cwd`.
    virtual std::vector<RemoteEntry> listdir(const std::string& path) = 0;
    virtual void mkdir(const std::string& path) = 0;
    virtual void rmdir(const std::string& path) = 0;
    virtual void delete_file(const std::string& path) = 0;
    virtual void rename(const std::string& from, const std::string& to) = 0;
    virtual void chmod(const std::string& path, int mode) = 0;
    // Absent when the server does not tell or the file does not exist (never raises for that).
    virtual std::optional<std::int64_t> size(const std::string& path) = 0;
    virtual std::optional<double> mtime(const std::string& path) = 0;
    // True when the server applied it.
    virtual bool set_mtime(const std::string& /*path*/, double /*seconds*/) { return false; }
    virtual void noop() {}
    [[nodiscard]] virtual std::unique_ptr<ReadStream> open_read(const std::string& path, ReadOptions options = {}) = 0;
    [[nodiscard]] virtual std::unique_ptr<WriteStream> open_write(const std::string& path, WriteOptions options = {}) = 0;

    // Trust on first use: kind "tls" or "ssh". Raises CertificateMismatch for a changed key.
    void check_fingerprint(const std::string& kind, const std::string& fingerprint);

    // The secrets this session masks in its log and in errors that quote the server: the site's
    // and the proxy's passwords.
    std::vector<std::string> secrets() const;

    // POSIX join; an empty base counts as "/"; a name starting with "/" replaces the base.
    static std::string join(const std::string& base, const std::string& name);
    // Creates every level of `path`, ignoring the failure of any single mkdir.
    void mkdirs(const std::string& path);

    // Declared capabilities: the engine reads these, never the class or protocol name.
    std::string protocol = "ftp";
    std::optional<bool> supports_sparse_upload;
    bool supports_mode_z = false;
    std::set<std::string> features;
    std::vector<std::string> feat_lines;
    bool secure = false;

    Site site;
    NetTuning tuning;
    LogFn log;            // safe logger: the site's secrets and the proxy password redacted
    TrustStore* trust;    // not owned; null disables pinning
    std::recursive_mutex lock;
    std::string cwd = "/";
    std::string home = "/";
    bool broken = false;
};

}  // namespace zuvex
