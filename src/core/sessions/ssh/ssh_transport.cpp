/*
 * Runs a libssh session over a socket that is already connected, with its channels, its keep-alive
 * thread and a buffered reader on top. Channel methods take the transport's mutex through lock(),
 * which also stamps the activity time that the keep-alive thread compares with its interval.
 * Output travels from libssh through read_with() into ChannelReader's buffer. Connection failures
 * go through fail(), which gives a cancellation precedence over libssh's own error. Each channel
 * shares ownership of the transport, so the session is freed only after the last channel.
 */
#include "sessions/ssh/ssh_transport.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <system_error>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "net/net_error.h"
#include "sessions/ssh/ssh_error_text.h"
#include "security/errors.h"
#include "util/digest.h"

namespace zuvex {

namespace {

// A steady clock, so that setting the system time can neither trigger nor delay a keep-alive; a
// plain integer, so that it fits the atomic.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// `value` must point to the exact type libssh expects for `option` (int, long, 64-bit integer or C
// string): the void pointer hides a mismatch from the compiler.
void set_option(ssh_session session, ssh_options_e option, const void* value, const char* what) {
    if (ssh_options_set(session, option, value) != SSH_OK) {
        throw NetError(std::make_error_code(std::errc::invalid_argument),
                       fmt::format("Option SSH refusée ({}) : {}", what, french_ssh_error(ssh_get_error(session))));
    }
}

}  // namespace


// The destructor does not run when a constructor throws, so the catch block has to release the
// session itself.
SshTransport::SshTransport(std::unique_ptr<TcpStream> socket, const std::string& host, const std::string& user,
                           std::chrono::seconds timeout) {
    _session = ssh_new();
    if (_session == nullptr) throw std::bad_alloc();
    try {
        // Our settings only: neither ~/.ssh/config nor /etc/ssh/ssh_config may change algorithms.
        const int no = 0;
        set_option(_session, SSH_OPTIONS_PROCESS_CONFIG, &no, "config");
        set_option(_session, SSH_OPTIONS_HOST, host.c_str(), "host");
        set_option(_session, SSH_OPTIONS_USER, user.c_str(), "user");
        // No known_hosts file takes part: the log-in step compares the host key with the session's
        // fingerprint instead.
        set_option(_session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null", "known_hosts");
        set_option(_session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "known_hosts");
        const long seconds = static_cast<long>(timeout.count());
        // Kept because SshChannel::write() shortens the session's time-out for a while and has to
        // put this value back.
        _timeout_seconds = seconds;
        set_option(_session, SSH_OPTIONS_TIMEOUT, &seconds, "timeout");
        // Volume-triggered rekeying would pause big transfers; 2^40 bytes is never reached.
        const std::uint64_t rekey = std::uint64_t{1} << 40;
        set_option(_session, SSH_OPTIONS_REKEY_DATA, &rekey, "rekey");
        set_option(_session, SSH_OPTIONS_CIPHERS_C_S, SSH_CIPHERS, "ciphers");
        set_option(_session, SSH_OPTIONS_CIPHERS_S_C, SSH_CIPHERS, "ciphers");
        set_option(_session, SSH_OPTIONS_HMAC_C_S, SSH_MACS, "macs");
        set_option(_session, SSH_OPTIONS_HMAC_S_C, SSH_MACS, "macs");
        set_option(_session, SSH_OPTIONS_COMPRESSION, "no", "compression");
        set_option(_session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, SSH_USER_KEY_ALGORITHMS, "user key algorithms");
        // libssh takes the socket over and closes it with the session.
        _cancel = socket->cancel_token();
        socket_t fd = socket->release();
        // After release() the descriptor has no owner until libssh accepts it, so a refusal must
        // close it here.
        if (ssh_options_set(_session, SSH_OPTIONS_FD, &fd) != SSH_OK) {
            ::close(fd);
            fail("Socket SSH refusé");
        }
        // Shutting the socket down wakes libssh's own poll() at once; the peer sees the
        // connection end, which is all that is left to do after a cancellation.
        _interrupt = std::make_unique<CancelCallback>(_cancel, [fd] { ::shutdown(fd, SHUT_RDWR); });
        if (ssh_connect(_session) != SSH_OK) fail("Négociation SSH impossible");
        _last_activity_ns = now_ns();
    } catch (...) {
        // Goes before ssh_free(), which closes the descriptor: its number could then be reused,
        // and a late shutdown() would cut an unrelated connection.
        _interrupt.reset();
        ssh_free(_session);
        throw;
    }
}

// The keep-alive thread must be gone before the session is freed, as it may be inside
// ssh_send_ignore(). The jthread member would join by itself, but only after this body had run.
SshTransport::~SshTransport() {
    if (_keepalive.joinable()) {
        _keepalive.request_stop();
        _wake.notify_all();
        _keepalive.join();
    }
    _interrupt.reset();  // waits for a shutdown in progress: the socket closes only after it
    ssh_disconnect(_session);
    ssh_free(_session);
}

void SshTransport::check_cancelled() const {
    if (_cancel.cancelled()) throw TransferCancelled();
}

// Looks at the token first, because a cancellation shuts the socket down and libssh then reports
// it as an ordinary connection error. Takes no lock: callers often hold the mutex already, and
// locking it twice in one thread would deadlock. Needs a live session, since the text is read from
// it.
void SshTransport::fail(const std::string& context) {
    check_cancelled();
    const std::string text = ssh_get_error(_session);
    // Without its first letter the pattern matches both "Timeout" and "timeout".
    const bool timed_out = text.find("imeout") != std::string::npos || text.find("timed out") != std::string::npos;
    throw NetError(std::make_error_code(timed_out ? std::errc::timed_out : std::errc::connection_reset),
                   context + " : " + french_ssh_error(text));
}

// The mutex is not recursive: a method holding this lock must not call another that takes it. The
// stamp marks the start of an operation, so after a 40 s read a 30 s keep-alive may be due as soon
// as the lock is free.
std::unique_lock<std::mutex> SshTransport::lock() {
    std::unique_lock guard(_mutex);
    _last_activity_ns = now_ns();
    return guard;
}

SshHostKey SshTransport::host_key() {
    auto guard = lock();
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(_session, &key) != SSH_OK) fail("Clé du serveur SSH illisible");
    unsigned char* hash = nullptr;
    std::size_t hash_len = 0;
    const int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len);
    SshHostKey result;
    result.type = ssh_key_type_to_char(ssh_key_type(key)) ? ssh_key_type_to_char(ssh_key_type(key)) : "unknown";
    // Freed before rc is tested, because fail() throws and the key would leak.
    ssh_key_free(key);
    if (rc != SSH_OK) fail("Empreinte de la clé du serveur SSH impossible");
    // 32 hash bytes become 64 hex digits and 31 colons, the 95 characters of the fingerprint.
    result.fingerprint = to_colon_hex(std::span<const unsigned char>(hash, hash_len));
    ssh_clean_pubkey_hash(&hash);
    return result;
}

// A second call changes nothing, not even the interval. The thread uses a bare `this`, which holds
// because the destructor joins it.
void SshTransport::start_keepalive(std::chrono::seconds interval) {
    if (_keepalive.joinable()) return;
    _keepalive = std::jthread([this, interval](std::stop_token stop) { keepalive_loop(stop, interval); });
}

// The local mutex protects no data, it only serves the condition variable; the predicate is
// constantly false, so a wait ends by time or by a stop request. With a 30 s interval the thread
// looks every 10 s, so an idle connection gets its message some 30 to 40 s after the last
// activity.
void SshTransport::keepalive_loop(std::stop_token stop, std::chrono::seconds interval) {
    std::mutex wait_mutex;
    std::unique_lock wait_lock(wait_mutex);
    while (!stop.stop_requested()) {
        _wake.wait_for(wait_lock, stop, interval / 3, [] { return false; });
        if (stop.stop_requested()) return;
        const auto idle = std::chrono::nanoseconds(now_ns() - _last_activity_ns.load());
        if (idle < interval) continue;
        // A busy owner holds the lock: its own traffic keeps the connection alive.
        std::unique_lock guard(_mutex, std::try_to_lock);
        if (!guard.owns_lock()) continue;
        ssh_send_ignore(_session, "keepalive");
        // Counts as activity; otherwise every later wake-up would send again.
        _last_activity_ns = now_ns();
    }
}

std::string SshTransport::remote_version() {
    auto guard = lock();
    const char* banner = ssh_get_serverbanner(_session);
    return banner ? banner : "";
}

std::string SshTransport::remote_cipher() {
    auto guard = lock();
    const char* cipher = ssh_get_cipher_in(_session);
    return cipher ? cipher : "";
}

std::unique_ptr<SshChannel> SshTransport::open_session_channel(std::chrono::milliseconds timeout) {
    auto guard = lock();
    ssh_channel channel = ssh_channel_new(_session);
    if (channel == nullptr) fail("Canal SSH impossible");
    const auto start = std::chrono::steady_clock::now();
    if (ssh_channel_open_session(channel) != SSH_OK) {
        ssh_channel_free(channel);
        fail("Ouverture du canal SSH refusée");
    }
    // Keeps the smallest value: openings of 80, 50 and 120 ms leave 50 ms. The initial maximum
    // makes the first measurement replace it.
    const auto took = (std::chrono::steady_clock::now() - start).count();
    if (took < _round_trip_ns.load()) _round_trip_ns.store(took);
    return std::make_unique<SshChannel>(shared_from_this(), channel, timeout);
}

// ---- SshChannel ----

SshChannel::SshChannel(std::shared_ptr<SshTransport> transport, ssh_channel channel, std::chrono::milliseconds timeout)
    : _owner(std::move(transport)), _transport(*_owner), _channel(channel), _timeout_ms(static_cast<int>(timeout.count())) {}

SshChannel::~SshChannel() { close(); }

// May be called repeatedly: the null pointer marks a closed channel, and the other methods test
// for it. It waits for the lock, so a read in progress on the same transport delays it.
void SshChannel::close() noexcept {
    if (_channel == nullptr) return;
    auto guard = _transport.lock();
    ssh_channel_close(_channel);
    ssh_channel_free(_channel);
    _channel = nullptr;
}

void SshChannel::exec(const std::string& command) {
    auto guard = _transport.lock();
    if (_channel == nullptr) _transport.fail("Canal SSH fermé");
    if (ssh_channel_request_exec(_channel, command.c_str()) == SSH_OK) return;
    // Some servers report the request as failed although the command ran: then its output or
    // its exit status is already there.
    if (ssh_channel_poll(_channel, 0) > 0 || ssh_channel_get_exit_status(_channel) != -1) return;
    _transport.fail("Commande SSH refusée");
}

void SshChannel::subsystem(const std::string& name) {
    auto guard = _transport.lock();
    if (_channel == nullptr) _transport.fail("Canal SSH fermé");
    if (ssh_channel_request_subsystem(_channel, name.c_str()) != SSH_OK) _transport.fail("Sous-système SSH " + name + " refusé");
}

// Shared body of read() and read_ready(). With `wait`, 0 means the end of the output; without it,
// 0 may also mean that nothing has arrived yet. The lock is held during the whole wait, so other
// channels of this transport stand still meanwhile.
std::size_t SshChannel::read_with(std::span<char> dest, std::chrono::steady_clock::time_point deadline, bool wait) {
    auto guard = _transport.lock();
    if (_channel == nullptr) _transport.fail("Canal SSH fermé");
    _transport.check_cancelled();
    // The result comes back as an int: 4294967295 / 2 = 2147483647 is the largest count it can
    // express.
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(dest.size(), UINT32_MAX / 2));
    for (;;) {
        // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on 0. The lower bound of 1
        // gives an expired deadline one short try and keeps negative values from libssh, where -1
        // means no limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int wait_ms = wait ? static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, INT_MAX)) : 0;
        const int rc = ssh_channel_read_timeout(_channel, dest.data(), count, 0, wait_ms);
        if (rc == SSH_ERROR) _transport.fail("Lecture SSH interrompue");
        if (rc > 0) return static_cast<std::size_t>(rc);
        // Tested only when no bytes came back, so output received before the close is delivered
        // first.
        if (ssh_channel_is_eof(_channel) || !ssh_channel_is_open(_channel)) {
            _transport.check_cancelled();  // a shut-down socket looks like the end of the output
            return 0;
        }
        // libssh also wakes up for standard error, which nobody reads: drop it (it counts in the
        // window) and keep waiting for standard output.
        char discard[4096];
        while (ssh_channel_read_nonblocking(_channel, discard, sizeof discard, 1) > 0) {
        }
        if (!wait) return 0;
        if (std::chrono::steady_clock::now() >= deadline) {
            _transport.check_cancelled();
            throw NetError(std::make_error_code(std::errc::timed_out), "Lecture SSH : délai d'attente dépassé");
        }
    }
}

// The earlier limit wins: with a 30 s time-out, a deadline 5 s away waits 5 s and one 60 s away
// waits 30 s. Either way, running out of time throws rather than returning 0.
std::size_t SshChannel::read(std::span<char> dest, std::optional<std::chrono::steady_clock::time_point> deadline) {
    const auto step_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(_timeout_ms);
    return read_with(dest, deadline && *deadline < step_end ? *deadline : step_end, true);
}

// The deadline given here has no effect: without `wait`, read_with() returns before testing it.
std::size_t SshChannel::read_ready(std::span<char> dest) { return read_with(dest, std::chrono::steady_clock::now(), false); }

bool SshChannel::at_eof() {
    auto guard = _transport.lock();
    return _channel == nullptr || ssh_channel_is_eof(_channel) || !ssh_channel_is_open(_channel);
}

// Sends all of `data` or throws, in which case part of it may already be on its way. The time-out
// runs from the last progress, so a long write may last much longer as long as bytes keep moving.
void SshChannel::write(std::span<const char> data) {
    auto guard = _transport.lock();
    if (_channel == nullptr) _transport.fail("Canal SSH fermé");
    _transport.check_cancelled();
    // libssh waits for window space with the session's time-out and does not notice a command
    // that exited meanwhile: wait in one-second slices and look for the end of the channel.
    const long slice = 1;
    ssh_options_set(_transport.native(), SSH_OPTIONS_TIMEOUT, &slice);
    // Whole seconds, at least one: 30000 ms gives 30, while 500 ms gives 0 and is raised to 1.
    const long full = _timeout_ms / 1000 > 0 ? _timeout_ms / 1000 : 1;
    // Declared after `guard` and therefore destroyed before it: the session-wide time-out is
    // restored while the lock is still held, also when the loop throws.
    struct RestoreTimeout {
        ssh_session session;
        long seconds;
        ~RestoreTimeout() { ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds); }
    } restore{_transport.native(), _transport.timeout_seconds()};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(full);
    while (!data.empty()) {
        const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), 1u << 30));
        const int rc = ssh_channel_write(_channel, data.data(), chunk);
        if (rc == SSH_ERROR) _transport.fail("Écriture SSH interrompue");
        if (rc > 0) {
            data = data.subspan(static_cast<std::size_t>(rc));
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(full);
            continue;
        }
        // This slice sent nothing: a cancellation or a closed channel ends the write, while a full
        // window is tried again until the deadline.
        _transport.check_cancelled();
        if (ssh_channel_is_eof(_channel) || !ssh_channel_is_open(_channel)) {
            throw NetError(std::make_error_code(std::errc::broken_pipe), "Écriture SSH : le serveur a fermé le canal");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw NetError(std::make_error_code(std::errc::timed_out), "Écriture SSH : délai d'attente dépassé");
        }
    }
}

// Ends only our direction; the command's output can still be read. A closed channel is ignored
// here, whereas write() throws.
void SshChannel::send_eof() {
    auto guard = _transport.lock();
    if (_channel != nullptr) ssh_channel_send_eof(_channel);
}

// To be asked before close(): afterwards the answer is -1, the same as for a server that sent no
// status.
int SshChannel::exit_status() {
    auto guard = _transport.lock();
    if (_channel == nullptr) return -1;
    return ssh_channel_get_exit_status(_channel);
}

// ---- ChannelReader ----

ChannelReader::ChannelReader(SshChannel& channel) : _channel(channel), _buffer(new char[SSH_WINDOW]) {}

// `n` must not exceed data().size(), or the unsigned difference _tail - _head wraps around.
// Resetting both offsets once the buffer is empty spares fill() a move.
void ChannelReader::consume(std::size_t n) {
    _head += n;
    if (_head == _tail) _head = _tail = 0;
}

// Moves the unread bytes to the front, so spans obtained earlier from data() are no longer valid.
void ChannelReader::fill(bool block, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (_head > 0) {
        // Keep the buffer's whole size free for libssh: it sizes the window from it.
        std::memmove(_buffer.get(), _buffer.get() + _head, _tail - _head);
        _tail -= _head;
        _head = 0;
    }
    // With 10 MiB unread in the 64 MiB buffer, the default window asks for the remaining 54 MiB,
    // and a window of 1 MiB asks for just 1 MiB.
    const std::span<char> free_space(_buffer.get() + _tail, std::min<std::size_t>(SSH_WINDOW - _tail, _window));
    // A full buffer returns at once even when `block` is set, so the caller has to consume before
    // it can expect more.
    if (free_space.empty()) return;
    const std::size_t n = block ? _channel.read(free_space, deadline) : _channel.read_ready(free_space);
    _tail += n;
    // Only a fill that brought no bytes records the end: the last output is handed over first, and
    // eof() turns true on a later call.
    if (n == 0 && (block || _channel.at_eof())) _eof = _channel.at_eof();
}

}  // namespace zuvex
