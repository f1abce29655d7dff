#pragma once
// An in-memory server and the RemoteSession that talks to it: the reference target of the
// conformance suite, and a controllable server for engine and queue tests.
//
// One MemoryServer is shared (std::shared_ptr) by any number of MemorySession objects, from any
// threads: it is one file system behind one lock, so several sessions can read and write the same
// file at once like segment workers do. The server behaves like a POSIX file server (vsftpd or
// sshd): real directories, writes at offsets, zero-filled gaps, rename replaces a file, bytes
// written by an interrupted upload stay. Hooks simulate what real servers do on bad days:
// refused connections, connection caps, uploads or downloads cut after N bytes, a changed key.
//
//   auto server = std::make_shared<zuvex::fakes::MemoryServer>();
//   server->put_file("/home/tuser/a.bin", "bytes");
//   zuvex::fakes::MemorySession session(server->site(), {}, log, nullptr, server);
//   session.connect();
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sessions/remote_session.h"

namespace zuvex::fakes {

// Faults of the kind real sessions and servers have had, each off by default. They let tests prove
// that a check catches the fault (the conformance suite's self-test switches them one at a time).
struct MemoryDefects {
    bool no_crlf_guard = false;            // paths with CR/LF/NUL go through
    bool dot_entries = false;              // listings include "." and ".."
    bool listdir_keeps_cwd = false;        // listdir does not update cwd
    bool strip_trailing_blanks = false;    // the server trims blanks at the end of names
    bool ignore_read_offset = false;       // open_read always starts at 0
    bool drop_last_byte = false;           // reads of files over 64 KiB stop one byte short
    bool stale_bytes_after_early_close = false;  // an abandoned stream's bytes leak into the next read
    bool truncate_on_offset_write = false; // open_write truncates even at an offset without truncate
    bool silent_upload_failure = false;    // a cut upload is not reported
    bool size_of_missing_is_zero = false;  // size() answers 0 for a missing file
    bool set_mtime_lies = false;           // set_mtime answers true without applying
    bool wrong_password_retryable = false; // a refused log-in raises a retryable error
    bool refused_is_permanent = false;     // a refused connection raises a permanent error
    bool skip_key_check = false;           // the server key is never checked or pinned
    bool ignore_proxy = false;             // the proxy settings are ignored
    bool leak_password = false;            // the password goes to the log unredacted
    bool leak_proxy_credentials = false;   // the proxy's Basic credentials go to the log unredacted
};

struct MemoryServerOptions {
    std::string host = "127.0.0.1";  // the session must name this host and port, or is refused
    int port = 2100;
    std::string user = "tuser";
    std::string password = "tpass";
    std::string home = "/home/tuser";       // created at construction; where log-in lands
    std::string protocol = "memory";        // RemoteSession::protocol of the sessions
    std::string key_kind = "ssh";           // "tls" or "ssh"; "" = no key, nothing pinned
    std::string server_key = "SHA256:bWVtb3J5LXNlcnZlci1rZXktMQ";
    bool sparse_upload = true;              // writes beyond the end of file accepted (gap = zeros)
    bool declare_sparse_upload = true;      // false: supports_sparse_upload stays absent (probe it)
    bool set_mtime = true;
    bool honor_read_end = false;            // false: streams run to the end of file, like FTP
    bool break_on_early_close = false;      // true: closing a read stream early marks the session broken
    MemoryDefects defects;
};

// A proxy of the simulated network. Sessions whose NetTuning names a proxy reach the server only
// through a registered proxy on that port, of that kind, with those credentials.
struct MemoryProxy {
    std::string type;   // "socks5" (also serves socks5h) or "http"
    int port = 0;
    std::string user;   // empty: no authentication
    std::string password;
};

class MemoryServer {
public:
    explicit MemoryServer(MemoryServerOptions options = {});
    MemoryServer(const MemoryServer&) = delete;
    MemoryServer& operator=(const MemoryServer&) = delete;

    const MemoryServerOptions& options() const { return _options; }
    // A site record that logs in to this server.
    Site site() const;
    void add_proxy(MemoryProxy proxy);

    // ---- hooks ----
    // New connections are refused like a closed port (std::system_error connection_refused).
    void set_refuse_connections(bool refuse) { _refuse.store(refuse); }
    // More than `count` open sessions: TooManyConnections at greeting. 0 = no cap.
    void set_max_connections(int count) { _max_connections.store(count); }
    // The next upload (next open_write) fails once `bytes` more bytes arrived: those bytes stay in
    // the file and write() raises std::system_error connection_reset.
    void fail_next_upload_after(std::int64_t bytes);
    // The next download (next open_read) delivers `bytes` bytes, then raises connection_reset.
    void fail_next_download_after(std::int64_t bytes);
    // The key presented from now on (a changed certificate or host key).
    void set_server_key(std::string key);

    // ---- counters ----
    int open_connections() const { return _open.load(); }
    int total_connections() const { return _total.load(); }  // successful log-ins
    int peak_connections() const { return _peak.load(); }    // most sessions open at once
    int refused_connections() const { return _refused.load(); }
    std::int64_t bytes_uploaded() const { return _uploaded.load(); }
    std::int64_t bytes_downloaded() const { return _downloaded.load(); }

    // ---- direct access (test set-up and inspection; parents are created) ----
    void put_file(const std::string& path, std::string bytes, std::optional<double> mtime = std::nullopt);
    std::optional<std::string> file(const std::string& path) const;
    bool is_dir(const std::string& path) const;

    // ---- operations of MemorySession (absolute paths) ----
    // Checks the route, the cap and the key, then the credentials; counts the connection.
    void log_in(const Site& site, const NetTuning& tuning, RemoteSession& session);
    void log_out();
    std::vector<RemoteEntry> list(const std::string& path) const;
    void make_dir(const std::string& path);
    void remove_dir(const std::string& path);
    void remove_file(const std::string& path);
    void move(const std::string& from, const std::string& to);
    void change_mode(const std::string& path, int mode);
    std::optional<std::int64_t> size_of(const std::string& path) const;
    std::optional<double> mtime_of(const std::string& path) const;
    bool set_mtime_of(const std::string& path, double seconds);
    // A snapshot of a file's bytes and the armed download failure, if any.
    std::pair<std::shared_ptr<const std::string>, std::optional<std::int64_t>> open_for_read(const std::string& path);
    // Creates or truncates as asked; returns the armed upload failure, if any.
    std::optional<std::int64_t> open_for_write(const std::string& path, std::int64_t offset, bool truncate);
    void write_at(const std::string& path, std::int64_t offset, std::string_view bytes);
    void count_download(std::int64_t bytes) { _downloaded += bytes; }

    static std::string normalize(const std::string& path);

private:
    struct Node {
        bool is_dir = false;
        std::string data;
        // What reads opened since the last write share: opening a large file copies it once, not
        // once per connection (segmented reads of one file would otherwise queue behind copies).
        std::shared_ptr<const std::string> readers_copy;
        double mtime = 0;
        int mode = 0644;
    };
    void greet_and_authenticate(const Site& site, RemoteSession& session);
    Node* find(const std::string& normalized);
    const Node* find(const std::string& normalized) const;
    Node& existing_dir(const std::string& normalized);
    bool has_children(const std::string& normalized) const;
    void make_parents(const std::string& normalized);

    MemoryServerOptions _options;
    std::vector<MemoryProxy> _proxies;
    mutable std::mutex _mutex;
    std::map<std::string, Node> _nodes;  // normalized path -> node; "/" always present
    std::string _server_key;
    std::optional<std::int64_t> _fail_upload_after;
    std::optional<std::int64_t> _fail_download_after;
    std::atomic<bool> _refuse{false};
    std::atomic<int> _max_connections{0};
    std::atomic<int> _open{0};
    std::atomic<int> _total{0};
    std::atomic<int> _peak{0};
    std::atomic<int> _refused{0};
    std::atomic<std::int64_t> _uploaded{0};
    std::atomic<std::int64_t> _downloaded{0};
};

class MemorySession final : public RemoteSession {
public:
    MemorySession(Site site, NetTuning tuning, LogFn log, TrustStore* trust, std::shared_ptr<MemoryServer> server);
    ~MemorySession() override { close(); }

    RemoteSession& connect() override;
    void close() noexcept override;
    std::vector<RemoteEntry> listdir(const std::string& path) override;
    void mkdir(const std::string& path) override;
    void rmdir(const std::string& path) override;
    void delete_file(const std::string& path) override;
    void rename(const std::string& from, const std::string& to) override;
    void chmod(const std::string& path, int mode) override;
    std::optional<std::int64_t> size(const std::string& path) override;
    std::optional<double> mtime(const std::string& path) override;
    bool set_mtime(const std::string& path, double seconds) override;
    void noop() override;
    std::unique_ptr<ReadStream> open_read(const std::string& path, ReadOptions options = {}) override;
    std::unique_ptr<WriteStream> open_write(const std::string& path, WriteOptions options = {}) override;

    MemoryServer& server() { return *_server; }
    // Bytes an abandoned stream left "on the wire" (only with the stale-bytes defect).
    void leave_stale_bytes(std::string bytes) { _stale = std::move(bytes); }

private:
    // Guards the path like every session guards what it sends, and makes it absolute.
    std::string checked(const std::string& path, std::string_view field = "chemin") const;
    void require_connected() const;

    std::shared_ptr<MemoryServer> _server;
    LogFn _raw_log;  // only for the leak_password defect
    std::string _stale;
    bool _connected = false;
};

}  // namespace zuvex::fakes
