#pragma once
// Our SFTP version 3 client over one SSH channel of the "sftp" subsystem.
//
// Why not libssh's own SFTP: libssh 0.10 writes synchronously (one round trip per 32 KiB write)
// and its asynchronous reads are capped by a small channel window, which limits one connection
// to a fraction of a long fat path. Here every request carries an id, replies are matched by id
// in whatever order they come, and the streams keep up to 128 reads or writes in flight in a
// 64 MiB window, with request sizes the server announces through limits@openssh.com.
//
// Errors: NetError (std::system_error) carrying the server's status text and the matching errc
// (no_such_file_or_directory, permission_denied, io_error, operation_not_supported, ...);
// SftpProtocolError for a malformed reply, after which the client refuses further work.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sessions/sftp/sftp_packet.h"
#include "sessions/ssh/ssh_transport.h"

namespace zuvex::sftp {

struct OwnedReply {
    std::uint8_t type = 0;
    std::string body;
};

// What a symbolic link points to: its target text (READLINK) and the attributes of what it leads
// to (STAT); each absent when the server refused it (a dangling link has no attributes).
struct LinkResolution {
    std::optional<std::string> target;
    std::optional<Attrs> attrs;
};

class SftpClient {
public:
    // Opens the channel and the subsystem, exchanges INIT/VERSION and asks for the limits.
    SftpClient(SshTransport& transport, std::chrono::milliseconds timeout);
    ~SftpClient();
    SftpClient(const SftpClient&) = delete;
    SftpClient& operator=(const SftpClient&) = delete;

    // Request sizes (data bytes) for READ and WRITE.
    std::size_t read_chunk() const { return _read_chunk; }
    std::size_t write_chunk() const { return _write_chunk; }
    // The quickest answer to a lone request so far: the link's round trip plus the server's
    // turn-around, which read-ahead has to cover. max() until a request was answered.
    std::chrono::steady_clock::duration round_trip() const { return _round_trip; }
    bool has_posix_rename() const { return _posix_rename; }
    // Masked in the errors that quote the server's status texts: the session's secrets.
    std::vector<std::string> secrets;

    // Bytes an unprivileged user may still write on the file system holding `path`
    // (statvfs@openssh.com); absent when the server lacks the extension or the request fails.
    std::optional<std::uint64_t> available_bytes(const std::string& path) noexcept;

    // --- pipelining primitives ---
    std::uint32_t next_id() { return ++_last_id; }
    // Sends one or more finished packets in one channel write.
    void send(const std::string& packets);
    // The reply to `id`, waiting for it: the whole reply within the channel's time-out, however
    // slowly its bytes come (errc::timed_out).
    OwnedReply wait(std::uint32_t id);
    // The reply to `id` if it already arrived (reads what the channel holds, never waits).
    std::optional<OwnedReply> take_ready(std::uint32_t id);
    // The reply to `id` is not wanted: it is dropped when it arrives.
    void forget(std::uint32_t id);

    // --- one request, one reply ---
    std::string realpath(const std::string& path);
    Attrs stat(const std::string& path);
    Attrs lstat(const std::string& path);
    Attrs fstat(const std::string& handle);
    std::string open(const std::string& path, std::uint32_t flags);
    void close_handle(const std::string& handle);
    // Sends CLOSE without waiting for its status.
    void close_handle_quietly(const std::string& handle) noexcept;
    std::vector<NameEntry> list(const std::string& path);
    void mkdir(const std::string& path);
    void rmdir(const std::string& path);
    void remove(const std::string& path);
    // posix-rename@openssh.com (replaces an existing target) when offered, RENAME otherwise.
    void rename(const std::string& from, const std::string& to);
    void setstat(const std::string& path, const Attrs& attrs);
    std::string readlink(const std::string& path);
    // READLINK and STAT of every path, `window` paths in flight at a time, so that a folder of
    // many links costs a few round trips rather than two per link. One result per path.
    std::vector<LinkResolution> resolve_links(const std::vector<std::string>& paths, std::size_t window = 64);

    // Raises for a STATUS other than OK, or a reply of another type than `expected`.
    void expect(const OwnedReply& reply, std::uint8_t expected) const;

private:
    OwnedReply request(PacketWriter& packet, std::uint32_t id);
    // STAT, LSTAT and FSTAT: one string argument, an ATTRS reply.
    Attrs attrs_request(PacketType type, const std::string& path_or_handle);
    void expect_ok(const OwnedReply& reply) { expect(reply, FXP_STATUS); }
    // Reads what the channel holds (or waits for more, until `deadline` at the latest) and files
    // complete replies by id.
    void pump(bool block, std::optional<std::chrono::steady_clock::time_point> deadline = {});
    void ensure_usable() const;

    std::chrono::milliseconds _timeout;
    std::unique_ptr<SshChannel> _channel;
    std::unique_ptr<ChannelReader> _reader;
    std::unordered_map<std::uint32_t, OwnedReply> _arrived;
    std::unordered_set<std::uint32_t> _forgotten;
    std::uint32_t _last_id = 0;
    std::size_t _read_chunk = 32768;
    std::size_t _write_chunk = 32768;
    bool _posix_rename = false;
    bool _has_limits = false;
    bool _has_statvfs = false;
    bool _dead = false;
    std::chrono::steady_clock::duration _round_trip = std::chrono::steady_clock::duration::max();
};

// The system_error a STATUS reply stands for, with `secrets` masked in the server's text.
[[noreturn]] void throw_status(const Status& status, const std::vector<std::string>& secrets = {});

}  // namespace zuvex::sftp
