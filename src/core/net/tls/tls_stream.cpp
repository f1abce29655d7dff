#include "net/tls/tls_stream.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "net/net_error.h"
#include "net/tls/fingerprint.h"
#include "security/errors.h"

namespace zuvex {

namespace {

using Clock = std::chrono::steady_clock;

int stream_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool is_ip_literal(const std::string& host) {
    unsigned char packed[16];
    return inet_pton(AF_INET, host.c_str(), packed) == 1 || inet_pton(AF_INET6, host.c_str(), packed) == 1;
}

std::shared_ptr<SSL_SESSION> owned_session(SSL_SESSION* session) {
    return std::shared_ptr<SSL_SESSION>(session, SSL_SESSION_free);
}

// The text of the first queued OpenSSL error, and the queue emptied.
std::pair<int, std::string> take_openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return {code != 0 ? ERR_GET_REASON(code) : 0, reason != nullptr ? reason : "erreur inconnue"};
}

bool is_version_refusal(int reason) {
    return reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_NO_PROTOCOLS_AVAILABLE
        || reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION || reason == SSL_R_WRONG_SSL_VERSION
        || reason == SSL_R_UNKNOWN_PROTOCOL || reason == SSL_R_VERSION_TOO_LOW;
}

// The failures users meet, in their words; OpenSSL's own (English) text for the rest.
std::string handshake_reason(int reason, const std::string& openssl_text) {
    if (is_version_refusal(reason)) return "version du protocole refusée (TLS 1.2 minimum)";
    switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG: return "le serveur ne répond pas en TLS sur ce port";
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE: return "aucun paramètre de chiffrement commun avec le serveur";
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN: return "le serveur exige un certificat client";
    case SSL_R_DH_KEY_TOO_SMALL:
    case SSL_R_CA_MD_TOO_WEAK:
    case SSL_R_EE_KEY_TOO_SMALL: return "clé ou signature du serveur trop faible";
    default: return openssl_text;
    }
}

std::string verify_reason(long result) {
    switch (result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return "certificat auto-signé";
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return "chaîne de certificats auto-signée";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return "autorité de certification inconnue";
    case X509_V_ERR_CERT_HAS_EXPIRED: return "certificat expiré";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "certificat pas encore valide";
    case X509_V_ERR_CERT_REVOKED: return "certificat révoqué";
    case X509_V_ERR_HOSTNAME_MISMATCH: return "le nom d'hôte ne correspond pas au certificat";
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "l'adresse IP ne correspond pas au certificat";
    default: return X509_verify_cert_error_string(result);
    }
}

}  // namespace

// The BIO under every TlsStream: it moves OpenSSL's records through the lower ByteStream, so TLS
// runs the same over a direct socket, a proxy tunnel or anything else, with the lower stream's
// time-out. Exceptions must not cross OpenSSL's C frames: they are parked in the stream and
// raised again once the OpenSSL call has returned.
struct TlsBio {
    static TlsStream& stream(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

    static int read(BIO* bio, char* data, std::size_t size, std::size_t* done) {
        BIO_clear_retry_flags(bio);
        TlsStream& self = stream(bio);
        try {
            *done = self._lower->read_some(std::span(data, size));
            return *done > 0 ? 1 : 0;
        } catch (...) {
            self._lower_error = std::current_exception();
            *done = 0;
            return 0;
        }
    }

    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* done) {
        BIO_clear_retry_flags(bio);
        TlsStream& self = stream(bio);
        try {
            self._lower->write_all(std::span(data, size));
            *done = size;
            return 1;
        } catch (...) {
            self._lower_error = std::current_exception();
            *done = 0;
            return 0;
        }
    }

    static long control(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
        return command == BIO_CTRL_FLUSH ? 1 : 0;  // the lower stream writes through
    }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        static BIO_METHOD* const shared = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zuvex byte stream");
            BIO_meth_set_read_ex(m, read);
            BIO_meth_set_write_ex(m, write);
            BIO_meth_set_ctrl(m, control);
            BIO_meth_set_create(m, create);
            return m;
        }();
        return shared;
    }

    static int on_new_session(SSL* ssl, SSL_SESSION* session) {
        auto* self = static_cast<TlsStream*>(SSL_get_ex_data(ssl, stream_index()));
        if (self == nullptr) return 0;  // OpenSSL keeps its reference and frees it
        try {
            self->_remember_session(owned_session(session));
            return 1;  // the reference is ours now
        } catch (...) {
            return 0;
        }
    }
};

void _capture_sessions(SSL_CTX* context) { SSL_CTX_sess_set_new_cb(context, TlsBio::on_new_session); }

TlsStream::TlsStream(std::unique_ptr<ByteStream> lower, std::shared_ptr<SSL_CTX> context, std::string host,
                     std::shared_ptr<SSL_SESSION> resume)
    : _lower(std::move(lower)), _context(std::move(context)), _host(std::move(host)) {
    _timeout = _lower->timeout();
    if (_host.size() > 2 && _host.front() == '[' && _host.back() == ']') _host = _host.substr(1, _host.size() - 2);
    _ssl = SSL_new(_context.get());
    BIO* bio = _ssl != nullptr ? BIO_new(TlsBio::method()) : nullptr;
    if (bio == nullptr) {
        SSL_free(_ssl);
        throw TlsVerificationError("Configuration TLS impossible");
    }
    BIO_set_data(bio, this);
    SSL_set_bio(_ssl, bio, bio);
    SSL_set_ex_data(_ssl, stream_index(), this);
    const bool ip_literal = is_ip_literal(_host);
    // No server name indication for an address (RFC 6066 section 3).
    if (!ip_literal) SSL_set_tlsext_host_name(_ssl, _host.c_str());
    if ((SSL_CTX_get_verify_mode(_context.get()) & SSL_VERIFY_PEER) != 0) {
        if (ip_literal) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(_ssl), _host.c_str());
        } else {
            SSL_set1_host(_ssl, _host.c_str());
        }
    }
    if (resume) SSL_set_session(_ssl, resume.get());
}

TlsStream::~TlsStream() {
    SSL_free(_ssl);  // without close_notify: an abandoned connection is just dropped
}

void TlsStream::_rethrow_lower_error() {
    if (_lower_error) {
        ERR_clear_error();
        std::rethrow_exception(std::exchange(_lower_error, nullptr));
    }
}

void TlsStream::_raise(int ssl_error, const char* step) {
    _rethrow_lower_error();
    const auto [reason, text] = take_openssl_error();
    if (!_handshake_done) {
        const long verify = SSL_get_verify_result(_ssl);
        if (verify != X509_V_OK && (SSL_CTX_get_verify_mode(_context.get()) & SSL_VERIFY_PEER) != 0) {
            throw TlsVerificationError(fmt::format("Certificat du serveur {} refusé : {}", _host, verify_reason(verify)));
        }
        if (ssl_error == SSL_ERROR_SYSCALL || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            // The peer hung up mid-negotiation: a busy or restarting server, worth another try.
            throw NetError(std::make_error_code(std::errc::connection_reset),
                           fmt::format("Négociation TLS avec {} : connexion fermée par le serveur", _host));
        }
        throw TlsVerificationError(
            fmt::format("Échec de la négociation TLS avec {} : {}", _host, handshake_reason(reason, text)));
    }
    throw NetError(std::make_error_code(std::errc::connection_aborted), fmt::format("Erreur TLS en {} : {}", step, text));
}

void TlsStream::handshake() {
    const WholeStepDeadline whole(*_lower);
    ERR_clear_error();
    const int result = SSL_connect(_ssl);
    if (result != 1) _raise(SSL_get_error(_ssl, result), "négociation");
    _handshake_done = true;
    // A resumed TLS 1.2 session announces nothing new and stays valid: it is the freshest one.
    // Under TLS 1.3 only the tickets the callback delivers count (the one offered may be used up).
    if (SSL_version(_ssl) >= TLS1_3_VERSION) return;
    std::shared_ptr<SSL_SESSION> current = owned_session(SSL_get1_session(_ssl));
    const std::lock_guard guard(_session_lock);
    if (!_latest_session && current && SSL_SESSION_is_resumable(current.get()) == 1) _latest_session = std::move(current);
}

std::size_t TlsStream::read_some(std::span<char> buffer) {
    if (buffer.empty()) return 0;
    ERR_clear_error();
    std::size_t done = 0;
    if (SSL_read_ex(_ssl, buffer.data(), buffer.size(), &done) == 1) return done;
    const int error = SSL_get_error(_ssl, 0);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;  // the peer's close_notify
    _rethrow_lower_error();
    if (error == SSL_ERROR_SYSCALL
        || (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        // End of TCP stream without close_notify. Many FTP servers close data connections this
        // way; the caller checks sizes, and eof_without_close_notify() tells it apart.
        ERR_clear_error();
        _unclean_eof = true;
        return 0;
    }
    _raise(error, "lecture");
}

void TlsStream::write_all(std::span<const char> data) {
    while (!data.empty()) {
        ERR_clear_error();
        std::size_t done = 0;
        if (SSL_write_ex(_ssl, data.data(), data.size(), &done) != 1) _raise(SSL_get_error(_ssl, 0), "écriture");
        data = data.subspan(done);
    }
}

void TlsStream::shutdown() { close_notify_and_drain(); }

void TlsStream::close_notify_and_drain() noexcept {
    if (!_handshake_done) return;
    try {
        ERR_clear_error();
        if (SSL_shutdown(_ssl) == 1) return;  // both close_notify already exchanged
        _rethrow_lower_error();
        _lower->shutdown();
        // Read until the peer's close_notify or end of stream, within one time-out overall: a
        // session ticket still in flight is processed and the socket closes without a reset.
        std::array<char, 16384> sink;
        const auto deadline = Clock::now() + _timeout;
        while (Clock::now() < deadline && read_some(sink) > 0) {
        }
    } catch (...) {
        // Best effort: the connection is finished either way.
    }
    ERR_clear_error();
    _lower_error = nullptr;
}

void TlsStream::close_notify_and_wait(std::chrono::milliseconds wait) noexcept {
    if (!_handshake_done) return;
    const std::chrono::milliseconds saved = _timeout;
    const std::chrono::milliseconds limit = std::min(wait, saved);
    try {
        // Send the close_notify at once: held back by Nagle behind unacknowledged data, it
        // would wait for the peer's delayed acknowledgement (40 ms) on every connection.
        const int one = 1;
        (void)::setsockopt(native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ERR_clear_error();
        if (SSL_shutdown(_ssl) == 1) return;  // both close_notify already exchanged
        _rethrow_lower_error();
        _lower->set_timeout(limit);
        // Reading also processes what arrives first (a session ticket sent on an upload's
        // connection), so the socket never closes with unread data (a reset).
        std::array<char, 16384> sink;
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline && read_some(sink) > 0) {
        }
    } catch (...) {
        // Best effort: the connection is finished either way.
    }
    try {
        _lower->set_timeout(saved);
        _lower->shutdown();
    } catch (...) {
    }
    ERR_clear_error();
    _lower_error = nullptr;
}

void TlsStream::set_timeout(std::chrono::milliseconds timeout) {
    _timeout = timeout;
    _lower->set_timeout(timeout);
}

std::optional<ByteStream::Clock::time_point> TlsStream::set_deadline(std::optional<Clock::time_point> deadline) {
    return _lower->set_deadline(deadline);
}

int TlsStream::native_handle() const { return _lower->native_handle(); }

std::string TlsStream::peer_fingerprint() const {
    X509* certificate = SSL_get1_peer_certificate(_ssl);
    if (certificate == nullptr) return {};
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    X509_free(certificate);
    if (length <= 0) return {};
    std::string fingerprint = sha256_fingerprint(std::span<const unsigned char>(der, static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    return fingerprint;
}

bool TlsStream::session_reused() const { return SSL_session_reused(_ssl) == 1; }

std::shared_ptr<SSL_SESSION> TlsStream::latest_session() const {
    const std::lock_guard guard(_session_lock);
    return _latest_session;
}

void TlsStream::_remember_session(std::shared_ptr<SSL_SESSION> session) {
    const std::lock_guard guard(_session_lock);
    _latest_session = std::move(session);
}

std::string TlsStream::protocol_version() const { return SSL_get_version(_ssl); }

std::string TlsStream::cipher_name() const {
    const char* name = SSL_get_cipher_name(_ssl);
    return name != nullptr ? name : "";
}

}  // namespace zuvex
