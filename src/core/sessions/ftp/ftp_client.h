#pragma once
// The FTP control layer: a client core that frames commands and replies and offers the standard
// operations (RFC 959, 2428, 3659), and the program's three client classes built on it.
//
// The core sends every command through putcmd() and reads every reply through getresp(); passive
// mode, transfer commands and data-connection wrapping are steps of their own (makepasv(),
// ntransfercmd(), _data_wrap()). ZuvexMixin fills these steps in for every conversation of the
// program: tuned sockets and proxies, the CR/LF/NUL guard, redacted logging, classified failure
// replies, the passive-address check and, for FTPS, TLS on data connections that resumes the
// control connection's session.
//
// One client object belongs to one session and is used by one thread at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "net/byte_stream.h"
#include "net/net_tuning.h"
#include "sessions/ftp/ftp_reply.h"
#include "sessions/ftp/ftp_text.h"
#include "sessions/session_errors.h"
#include "util/log.h"

namespace zuvex {

class TlsStream;

// A data connection as ntransfercmd() hands it out, with the size a 150 reply announced.
struct DataConnection {
    std::unique_ptr<ByteStream> stream;
    std::optional<std::int64_t> size;
};

// Why a listing line was left out.
enum class SkippedLine { not_in_encoding, too_long };
using ListingLineHandler = std::function<void(const std::string& line)>;
// `raw` is the line's bytes as received (empty for a line too long to keep).
using SkippedLineHandler = std::function<void(SkippedLine why, std::string_view raw)>;

// A listening socket for active mode (closed when destroyed).
class ListeningSocket {
public:
    explicit ListeningSocket(int fd = -1) : _fd(fd) {}
    ~ListeningSocket();
    ListeningSocket(ListeningSocket&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    ListeningSocket& operator=(ListeningSocket&& other) noexcept;
    int fd() const { return _fd; }

private:
    int _fd;
};

class FtpClientCore {
public:
    FtpClientCore(int timeout_seconds, const std::string& encoding);
    virtual ~FtpClientCore();
    FtpClientCore(const FtpClientCore&) = delete;
    FtpClientCore& operator=(const FtpClientCore&) = delete;

    // --- replaceable steps -------------------------------------------------------------------
    // Opens the control connection and returns the greeting. A host replaces `host`, a port > 0
    // replaces `port`, a time-out replaces `timeout`.
    virtual std::string connect(std::optional<std::string> new_host = {}, int new_port = 0,
                                std::optional<int> new_timeout = {}) = 0;
    virtual void putcmd(const std::string& line) = 0;
    virtual std::string getresp() = 0;
    virtual std::pair<std::string, int> makepasv() = 0;
    virtual DataConnection ntransfercmd(const std::string& cmd, std::optional<std::int64_t> rest = {}) = 0;
    virtual std::unique_ptr<ByteStream> _data_wrap(std::unique_ptr<ByteStream> conn) = 0;
    // Ends a data connection: `orderly` after the data ran to its end (TLS close exchange), else
    // abruptly, with a TCP reset. Never raises.
    virtual void _data_close(std::unique_ptr<ByteStream> conn, bool orderly) noexcept;

    // --- operations ----------------------------------------------------------------------------
    std::string sendcmd(const std::string& cmd);     // any 1xx-3xx reply
    std::string voidcmd(const std::string& cmd);     // 2xx required, else FtpReplyError
    std::string voidresp();                          // reads a reply, 2xx required
    std::string login(const std::string& user, const std::string& password, const std::string& acct = "");
    // TYPE A, the listing command on a data connection, each decoded line to `on_line`, final 2xx.
    // A line that is not valid in the control encoding or longer than FTP_MAX_LINE goes to
    // `on_skipped` instead, and the listing goes on.
    void retrlines(const std::string& cmd, const ListingLineHandler& on_line, const SkippedLineHandler& on_skipped);
    std::string cwd(const std::string& dir);
    std::string pwd();
    std::string mkd(const std::string& dir);
    std::string rmd(const std::string& dir);
    std::string delete_file(const std::string& name);
    std::string rename(const std::string& from, const std::string& to);
    std::optional<std::int64_t> size(const std::string& name);
    std::string quit();   // QUIT, then close (also when QUIT fails)
    void close() noexcept;

    // Active mode: listens on the control connection's local address and announces the port
    // with PORT (IPv4) or EPRT (IPv6).
    ListeningSocket makeport();

    // --- state ---------------------------------------------------------------------------------
    ByteStream* control() const { return _sock.get(); }
    bool connected() const { return _sock != nullptr; }
    void set_control_timeout(std::chrono::milliseconds timeout) noexcept;
    // A reply read without turning 4xx/5xx into errors (resynchronisation after an abort).
    std::string read_reply_unchecked();
    // After a transfer failed on the client's side: reads (and logs) the final reply the server
    // still owes, so that the next command meets its own reply; closes the control connection
    // when none comes within 15 s. Never raises.
    void _discard_final_reply() noexcept;

    std::string host;
    int port = 21;
    int timeout;                 // seconds, control and data connections
    ControlEncoding encoding;
    bool passive = true;
    NetTuning zuvex_tuning;
    LogFn zuvex_log;             // the session's redacting log, or empty
    std::vector<std::string> zuvex_secrets;  // masked in errors that quote a reply
    std::string lastresp;        // code of the last reply read by getresp()
    int address_family = 0;      // of the control connection (AF_INET or AF_INET6)
    // EPSV also over IPv4 (the server announced it): its reply names no address to get wrong.
    bool prefer_epsv = false;
    // Called once the control connection was dropped because its replies can no longer be
    // paired with its commands (an over-long reply line, a data connection of active mode that
    // never came or came from elsewhere): the owner must replace the connection.
    std::function<void()> zuvex_out_of_step;

protected:
    virtual void _nlog(std::string_view /*kind*/, const std::string& /*message*/) const {}
    // Closes the control connection and tells zuvex_out_of_step. Never raises.
    void _lose_step() noexcept;
    // Runs a step whose errors quote the server's reply with the session's secrets masked in
    // them: a server may echo the password ("530 Password 'xyz' rejected").
    template <class Step>
    decltype(auto) _quoting_server(Step&& step) {
        try {
            return step();
        } catch (...) {
            rethrow_with_secrets_masked(zuvex_secrets);
        }
    }
    // Raw framing shared by the steps.
    void _send_line(const std::string& line);
    std::string _read_reply();
    void _set_control(std::unique_ptr<ByteStream> sock);
    std::chrono::milliseconds _timeout_ms() const { return std::chrono::seconds(timeout); }

    std::unique_ptr<ByteStream> _sock;
    std::unique_ptr<FtpLineReader> _reader;
};

// The steps of every FTP conversation of the program.
class ZuvexMixin : public FtpClientCore {
public:
    using FtpClientCore::FtpClientCore;

    std::string connect(std::optional<std::string> new_host = {}, int new_port = 0,
                        std::optional<int> new_timeout = {}) override;
    void putcmd(const std::string& line) override;
    std::string getresp() override;
    std::pair<std::string, int> makepasv() override;
    DataConnection ntransfercmd(const std::string& cmd, std::optional<std::int64_t> rest = {}) override;
    std::unique_ptr<ByteStream> _data_wrap(std::unique_ptr<ByteStream> conn) override { return conn; }

    void _nlog(std::string_view kind, const std::string& message) const override;
    // The address the server is taken to have: behind a proxy the host resolved here (the control
    // socket's peer is the proxy), else the control socket's peer.
    std::string _control_peer_ip() const;

protected:
    // Implicit FTPS wraps the control connection here, before the greeting.
    virtual void _wrap_control() {}
    void _send_transfer_command(const std::string& cmd, std::optional<std::int64_t> rest, std::string& reply);
    std::unique_ptr<ByteStream> _accept_active(ListeningSocket& listener);

private:
    bool _epsv_refused = false;
    bool _replaced_address_logged = false;
};

class ZuvexFTP final : public ZuvexMixin {
public:
    ZuvexFTP(int timeout_seconds, const std::string& encoding) : ZuvexMixin(timeout_seconds, encoding) {}
};

class ZuvexFTPS : public ZuvexMixin {
public:
    ZuvexFTPS(std::shared_ptr<SSL_CTX> tls_context, int timeout_seconds, const std::string& encoding)
        : ZuvexMixin(timeout_seconds, encoding), tls_context(std::move(tls_context)) {}

    // AUTH TLS (2xx required), then the TLS handshake on the control connection.
    std::string auth();
    // PBSZ 0 and PROT P (2xx each), then data connections are wrapped in TLS.
    void prot_p();

    std::unique_ptr<ByteStream> _data_wrap(std::unique_ptr<ByteStream> conn) override;
    void _data_close(std::unique_ptr<ByteStream> conn, bool orderly) noexcept override;

    // The control connection's TLS layer; null before the handshake.
    TlsStream* tls_control() const { return _tls_control; }
    bool private_protection() const { return _prot_p; }
    // Data connections that resumed a session / that did not (measured, for tests and benches).
    std::uint64_t data_resumed = 0;
    std::uint64_t data_full_handshakes = 0;

    std::shared_ptr<SSL_CTX> tls_context;

protected:
    void _handshake_control();
    // The freshest resumable session of this control connection, as a private copy: a data
    // connection that ends abruptly may mark the session it used as not resumable.
    std::shared_ptr<SSL_SESSION> _session_to_offer();
    void _harvest_session(TlsStream& data) noexcept;

    TlsStream* _tls_control = nullptr;
    bool _prot_p = false;
    std::shared_ptr<SSL_SESSION> _fresh_session;
    SSL_SESSION* _last_control_session = nullptr;
    SSL_SESSION* _offered = nullptr;
};

class ZuvexFTPSImplicit final : public ZuvexFTPS {
public:
    using ZuvexFTPS::ZuvexFTPS;

protected:
    void _wrap_control() override { _handshake_control(); }
};

}  // namespace zuvex
