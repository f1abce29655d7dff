#pragma once
// TLS over any lower byte stream (a TCP socket, possibly tunnelled through a proxy).
//
// Errors: TlsVerificationError for a failed negotiation or verification (refused protocol
// version, handshake alert, certificate not verified); the lower stream's NetError for socket
// failures and time-outs (the time-out of the lower stream bounds every step).
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "net/byte_stream.h"

namespace zuvex {

class TlsStream final : public ByteStream {
public:
    // `host` is sent as server name indication unless it is an IP literal; with the verifying
    // configuration it is also the name the certificate must carry. `resume`: a session of an
    // earlier connection to offer for resumption (FTPS data connections).
    TlsStream(std::unique_ptr<ByteStream> lower, std::shared_ptr<SSL_CTX> context, std::string host,
              std::shared_ptr<SSL_SESSION> resume = nullptr);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // The whole negotiation within the time-out, however slowly the server's bytes come.
    void handshake();

    std::size_t read_some(std::span<char> buffer) override;
    void write_all(std::span<const char> data) override;
    // Same as close_notify_and_drain().
    void shutdown() override;
    void set_timeout(std::chrono::milliseconds timeout) override;
    std::chrono::milliseconds timeout() const override { return _timeout; }
    std::optional<Clock::time_point> set_deadline(std::optional<Clock::time_point> deadline) override;
    int native_handle() const override;

    // Sends close_notify, ends the sending side of the lower stream and reads (discarding) what
    // the peer still sends up to its end or the time-out, so a late session ticket is consumed
    // and the socket closes without a reset. Never raises.
    void close_notify_and_drain() noexcept;
    // Sends close_notify and waits (at most `wait`, bounded by the time-out) for the peer's
    // close_notify or end of stream with both directions still open, then ends the sending side.
    // For connections through proxies that close both directions on a half-close (tinyproxy):
    // the peer's own close_notify must get through, or vsftpd reports an upload as failed.
    // Never raises.
    void close_notify_and_wait(std::chrono::milliseconds wait) noexcept;

    // SHA-256 of the peer certificate (DER) in "AB:CD:..." form; "" before the handshake.
    std::string peer_fingerprint() const;
    bool session_reused() const;
    // The freshest resumable session received on this connection (TLS 1.3 tickets arrive after
    // the handshake, while application data is read); null when none. Any thread may ask.
    std::shared_ptr<SSL_SESSION> latest_session() const;
    // "TLSv1.3", "TLSv1.2".
    std::string protocol_version() const;
    // The negotiated cipher suite as OpenSSL names it ("TLS_AES_256_GCM_SHA384").
    std::string cipher_name() const;
    // True when the peer closed the TCP connection without a close_notify (read as end of stream).
    bool eof_without_close_notify() const { return _unclean_eof; }

    ByteStream& lower() { return *_lower; }

private:
    friend struct TlsBio;
    [[noreturn]] void _raise(int ssl_error, const char* step);
    void _rethrow_lower_error();
    void _remember_session(std::shared_ptr<SSL_SESSION> session);

    std::unique_ptr<ByteStream> _lower;
    std::shared_ptr<SSL_CTX> _context;
    std::string _host;
    SSL* _ssl = nullptr;
    std::exception_ptr _lower_error;  // raised by the lower stream inside an OpenSSL call
    bool _unclean_eof = false;
    bool _handshake_done = false;
    std::chrono::milliseconds _timeout;  // the lower stream's, bounds the final drain
    mutable std::mutex _session_lock;
    std::shared_ptr<SSL_SESSION> _latest_session;
};

// Internal: makes a context hand every new session (TLS 1.2 session, TLS 1.3 ticket) to the
// TlsStream whose connection received it. Called once on each context before it is shared.
void _capture_sessions(SSL_CTX* context);

}  // namespace zuvex
