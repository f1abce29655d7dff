#pragma once
// One SSH-2 connection (libssh) over a socket the program connected itself (tuned, maybe tunnelled
// through a proxy), and the session channels opened on it.
//
// Why libssh 0.10: it carries the strict key exchange (kex-strict-*-v00@openssh.com) that closes
// the prefix-truncation attack (CVE-2023-48795), and it encrypts a whole packet per OpenSSL call
// (AES-GCM at a fraction of libssh2's CPU cost, measured). We still offer only algorithms that are
// safe without strict key exchange too (no chacha20-poly1305, no encrypt-then-MAC), so a server
// that lacks it cannot be attacked either.
//
// libssh is not thread-safe per session: every call goes through the transport's mutex, so that
// the keep-alive thread never runs at the same time as the owner's I/O.
//
// Cancellation: libssh waits in poll() calls of its own, so the cancellation token of the socket
// (its session's) shuts the socket down under it: every wait, the handshake's and the log-in's
// included, ends at once, and the failure that follows is raised as TransferCancelled.
//
// Errors: NetError (std::system_error) "… : {libssh text}" with errc::connection_reset when the
// connection fails, errc::timed_out when a step outlasts the time-out; TransferCancelled.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <libssh/libssh.h>

#include "net/tcp.h"

namespace zuvex {

// Default flow-control window of our channels. libssh opens every channel small and grows the
// window to the byte count a read asks for, so readers ask for this much (see ChannelReader).
inline constexpr std::uint32_t SSH_WINDOW = 64u * 1024 * 1024;

// Offered algorithms: AEAD first (AES-NI makes AES-GCM the cheapest), then CTR with plain
// (MAC-then-encrypt) HMACs. chacha20-poly1305 and the -etm MACs are left out: with a server that
// lacks strict key exchange they are open to prefix truncation (CVE-2023-48795).
inline constexpr const char* SSH_CIPHERS = "aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";
inline constexpr const char* SSH_MACS = "hmac-sha2-256,hmac-sha2-512";

// Signature algorithms of our own keys at log-in: RSA keys sign with SHA-2 only (RFC 8332);
// a server that knows no rsa-sha2-* refuses them rather than receiving a SHA-1 signature.
inline constexpr const char* SSH_USER_KEY_ALGORITHMS =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";

struct SshHostKey {
    std::string type;         // "ssh-ed25519", "ssh-rsa", ...
    std::string fingerprint;  // SHA-256 of the wire-encoded key, "AB:CD:..." (95 characters)
};

class SshChannel;

// Shared: every channel (and so every open stream) keeps its transport alive, so a stream that
// outlives its session's close() never touches a freed connection.
class SshTransport : public std::enable_shared_from_this<SshTransport> {
public:
    // Version exchange and key exchange over `socket` (taken, with its cancellation token), the
    // whole exchange bounded by `timeout`. `user` is the log-in name (not a secret).
    SshTransport(std::unique_ptr<TcpStream> socket, const std::string& host, const std::string& user,
                 std::chrono::seconds timeout);
    ~SshTransport();
    SshTransport(const SshTransport&) = delete;
    SshTransport& operator=(const SshTransport&) = delete;

    SshHostKey host_key();

    // Sends an SSH_MSG_IGNORE after `interval` without traffic, from a thread of its own.
    void start_keepalive(std::chrono::seconds interval);

    std::string remote_version();
    std::string remote_cipher();  // cipher of the server-to-client direction

    std::unique_ptr<SshChannel> open_session_channel(std::chrono::milliseconds timeout);

    // Every libssh call on this connection runs under this lock.
    std::unique_lock<std::mutex> lock();
    ssh_session native() const { return _session; }
    long timeout_seconds() const { return _timeout_seconds; }
    // The quickest channel opening so far: the link's round trip plus the server's turn-around.
    // max() before the first channel.
    std::chrono::steady_clock::duration round_trip() const {
        return std::chrono::steady_clock::duration(_round_trip_ns.load());
    }

    // Raises the connection failure `context` : libssh's text (TransferCancelled once cancelled).
    [[noreturn]] void fail(const std::string& context);
    // Raises TransferCancelled when the connection's token is cancelled.
    void check_cancelled() const;
    // The token whose cancellation shuts this connection down (the log-in's agent socket too).
    const CancelToken& cancel_token() const { return _cancel; }

private:
    void keepalive_loop(std::stop_token stop, std::chrono::seconds interval);

    ssh_session _session = nullptr;
    CancelToken _cancel;
    std::unique_ptr<CancelCallback> _interrupt;  // reset before libssh closes the socket
    long _timeout_seconds = 30;
    std::mutex _mutex;
    std::atomic<std::int64_t> _last_activity_ns{0};
    std::atomic<std::chrono::steady_clock::rep> _round_trip_ns{std::chrono::steady_clock::duration::max().count()};
    std::condition_variable_any _wake;
    std::jthread _keepalive;  // declared last: stopped first
};

// One session channel: an exec'd command or a subsystem. Closed (and freed) by its destructor.
class SshChannel {
public:
    SshChannel(std::shared_ptr<SshTransport> transport, ssh_channel channel, std::chrono::milliseconds timeout);
    ~SshChannel();
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;

    // True when the server accepted the request, or when the command ran anyway (output or an
    // exit status is already there although the request was reported as failed).
    void exec(const std::string& command);
    void subsystem(const std::string& name);

    // Standard output: at least one byte, blocking up to the time-out (errc::timed_out) or until
    // `deadline`, whichever comes first; 0 at the end of the output. `dest.size()` is also the
    // window the server may fill.
    std::size_t read(std::span<char> dest, std::optional<std::chrono::steady_clock::time_point> deadline = {});
    // What is already there, without waiting (0: nothing yet or end of output; see at_eof()).
    std::size_t read_ready(std::span<char> dest);
    bool at_eof();
    std::chrono::steady_clock::duration round_trip() const { return _transport.round_trip(); }
    void write(std::span<const char> data);
    void send_eof();
    // Waits for the command's exit status; -1 when the server sent none.
    int exit_status();
    void close() noexcept;

private:
    std::size_t read_with(std::span<char> dest, std::chrono::steady_clock::time_point deadline, bool wait);

    std::shared_ptr<SshTransport> _owner;
    SshTransport& _transport;
    ssh_channel _channel;
    int _timeout_ms;
};

// A channel reader with a window-sized buffer, so that libssh keeps the channel's window at
// SSH_WINDOW (it grows the window to what a read asks for). The buffer is reserved, not
// touched: only the pages that data actually fills are ever committed.
class ChannelReader {
public:
    explicit ChannelReader(SshChannel& channel);
    // Bytes received and not consumed yet.
    std::span<const char> data() const { return {_buffer.get() + _head, _tail - _head}; }
    void consume(std::size_t n);
    // Appends more bytes: blocking (>= 1 byte or end, see eof(); the channel's time-out, or
    // `deadline` when earlier) or only what is there.
    void fill(bool block, std::optional<std::chrono::steady_clock::time_point> deadline = {});
    bool eof() const { return _eof; }
    // How many bytes the server may send beyond those buffered here (at most SSH_WINDOW, the
    // default): libssh opens the channel's window as far as a read asks for.
    void set_window(std::size_t bytes) { _window = std::clamp<std::size_t>(bytes, 1, SSH_WINDOW); }

private:
    SshChannel& _channel;
    std::unique_ptr<char[]> _buffer;
    std::size_t _head = 0;
    std::size_t _tail = 0;
    std::size_t _window = SSH_WINDOW;
    bool _eof = false;
};

}  // namespace zuvex
