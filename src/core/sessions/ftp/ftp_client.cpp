#include "sessions/ftp/ftp_client.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "net/net_error.h"
#include "net/proxy/proxy.h"
#include "net/tcp.h"
#include "net/tls/tls_stream.h"
#include "security/guards.h"
#include "security/net_targets.h"
#include "security/redact.h"

namespace zuvex {

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string address_text(const sockaddr_storage& address) {
    char host[NI_MAXHOST] = {};
    const socklen_t len = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
        return "";
    }
    return host;
}

std::optional<sockaddr_storage> socket_address(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t len = sizeof address;
    const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &len)
                        : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    if (rc != 0) return std::nullopt;
    return address;
}

// Ends an abandoned data connection with a reset instead of a FIN. A server still sending then
// fails its next write with ECONNRESET; after a FIN its writes first succeed and then, once the
// client's reset for that data is back, fail with EPIPE, which ProFTPD's TLS layer treats as
// fatal and answers by ending the whole session. A reset also keeps an interrupted upload from
// looking like a complete one (a clear FTP server takes a FIN for the end of the file).
void reset_on_close(ByteStream& conn) noexcept {
    const linger abort_at_close{.l_onoff = 1, .l_linger = 0};
    (void)::setsockopt(conn.native_handle(), SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
}

std::shared_ptr<SSL_SESSION> private_copy(const std::shared_ptr<SSL_SESSION>& session) {
    if (!session) return nullptr;
    SSL_SESSION* copy = SSL_SESSION_dup(session.get());
    if (copy == nullptr) return nullptr;
    return std::shared_ptr<SSL_SESSION>(copy, SSL_SESSION_free);
}

}  // namespace

// --- ListeningSocket ------------------------------------------------------------------------------

ListeningSocket::~ListeningSocket() {
    if (_fd >= 0) ::close(_fd);
}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
    if (this != &other) {
        if (_fd >= 0) ::close(_fd);
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}

// --- FtpClientCore --------------------------------------------------------------------------------

FtpClientCore::FtpClientCore(int timeout_seconds, const std::string& encoding_name)
    : timeout(timeout_seconds), encoding(encoding_name) {}

FtpClientCore::~FtpClientCore() = default;

void FtpClientCore::_set_control(std::unique_ptr<ByteStream> sock) {
    _reader.reset();
    _sock = std::move(sock);
    if (_sock) _reader = std::make_unique<FtpLineReader>(*_sock);
}

void FtpClientCore::_send_line(const std::string& line) {
    if (!_sock) throw FtpConnectionClosed("Connexion de contrôle FTP fermée");
    std::string bytes = encoding.encode(line);
    bytes += "\r\n";
    _sock->write_all(bytes);
}

std::string FtpClientCore::_read_reply() {
    if (!_reader) throw FtpConnectionClosed("Connexion de contrôle FTP fermée");
    try {
        // The whole reply within the time-out: a server that sends it a byte at a time must not
        // hold the session for minutes. (Gone before the handler below drops the connection.)
        const WholeStepDeadline whole(*_sock);
        return encoding.decode(read_raw_reply(*_reader));
    } catch (const FtpLineTooLong& e) {
        // The rest of that line would be read as the next replies: the connection is given up.
        _lose_step();
        throw FtpConnectionClosed(std::string(e.what()) + " : connexion de contrôle abandonnée");
    }
}

std::string FtpClientCore::read_reply_unchecked() { return _read_reply(); }

void FtpClientCore::_lose_step() noexcept {
    close();
    if (zuvex_out_of_step) zuvex_out_of_step();
}

void FtpClientCore::_discard_final_reply() noexcept {
    try {
        set_control_timeout(std::chrono::seconds(15));
        _nlog("response", read_reply_unchecked());
        set_control_timeout(_timeout_ms());
    } catch (...) {
        _lose_step();
    }
}

void FtpClientCore::set_control_timeout(std::chrono::milliseconds value) noexcept {
    try {
        if (_sock) _sock->set_timeout(value);
    } catch (...) {
    }
}

void FtpClientCore::_data_close(std::unique_ptr<ByteStream> conn, bool orderly) noexcept {
    if (conn && !orderly) reset_on_close(*conn);
    conn.reset();
}

std::string FtpClientCore::sendcmd(const std::string& cmd) {
    putcmd(cmd);
    return getresp();
}

std::string FtpClientCore::voidresp() {
    std::string reply = getresp();
    if (reply.empty() || reply[0] != '2') _quoting_server([&] { throw FtpReplyError(reply); });
    return reply;
}

std::string FtpClientCore::voidcmd(const std::string& cmd) {
    putcmd(cmd);
    return voidresp();
}

std::string FtpClientCore::login(const std::string& user, const std::string& password, const std::string& acct) {
    std::string reply = sendcmd("USER " + user);
    if (reply[0] == '3') reply = sendcmd("PASS " + password);
    if (reply[0] == '3') reply = sendcmd("ACCT " + acct);
    if (reply[0] != '2') _quoting_server([&] { throw FtpReplyError(reply); });
    return reply;
}

void FtpClientCore::retrlines(const std::string& cmd, const ListingLineHandler& on_line,
                              const SkippedLineHandler& on_skipped) {
    voidcmd("TYPE A");
    DataConnection data = ntransfercmd(cmd);
    try {
        FtpLineReader lines(*data.stream);
        while (std::optional<FtpLineReader::ListingLine> line = lines.read_listing_line()) {
            if (line->too_long) {
                on_skipped(SkippedLine::too_long, {});
                continue;
            }
            std::string text;
            try {
                text = encoding.decode(line->bytes);
            } catch (const FtpEncodingError&) {
                on_skipped(SkippedLine::not_in_encoding, line->bytes);
                continue;
            }
            on_line(text);
        }
    } catch (...) {
        _data_close(std::move(data.stream), false);
        _discard_final_reply();
        throw;
    }
    // Servers send the final reply only once the data connection (and its TLS layer) is closed.
    _data_close(std::move(data.stream), true);
    voidresp();
}

std::string FtpClientCore::cwd(const std::string& dir) { return voidcmd("CWD " + dir); }

std::string FtpClientCore::pwd() {
    const std::string reply = voidcmd("PWD");
    return _quoting_server([&] { return parse_257(reply); });
}

std::string FtpClientCore::mkd(const std::string& dir) { return voidcmd("MKD " + dir); }

std::string FtpClientCore::rmd(const std::string& dir) { return voidcmd("RMD " + dir); }

std::string FtpClientCore::delete_file(const std::string& name) { return voidcmd("DELE " + name); }

std::string FtpClientCore::rename(const std::string& from, const std::string& to) {
    const std::string reply = sendcmd("RNFR " + from);
    if (reply[0] != '3') _quoting_server([&] { throw FtpReplyError(reply); });
    return voidcmd("RNTO " + to);
}

std::optional<std::int64_t> FtpClientCore::size(const std::string& name) {
    const std::string reply = sendcmd("SIZE " + name);
    if (reply.rfind("213", 0) != 0) return std::nullopt;
    std::size_t pos = 3;
    while (pos < reply.size() && (reply[pos] == ' ' || reply[pos] == '-')) ++pos;
    std::size_t end = pos;
    while (end < reply.size() && reply[end] >= '0' && reply[end] <= '9') ++end;
    if (end == pos || end - pos > 18) _quoting_server([&] { throw FtpProtocolError(reply); });
    return std::stoll(reply.substr(pos, end - pos));
}

std::string FtpClientCore::quit() {
    std::string reply;
    try {
        reply = voidcmd("QUIT");
    } catch (...) {
        close();
        throw;
    }
    close();
    return reply;
}

void FtpClientCore::close() noexcept {
    _reader.reset();
    _sock.reset();
}

ListeningSocket FtpClientCore::makeport() {
    if (!_sock) throw FtpConnectionClosed("Connexion de contrôle FTP fermée");
    std::optional<sockaddr_storage> local = socket_address(_sock->native_handle(), false);
    if (!local) throw_net_error(errno, "Adresse locale de la connexion de contrôle introuvable");
    // Listen on the address the server already reaches us at, not on every interface.
    if (local->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&*local)->sin6_port = 0;
    } else {
        reinterpret_cast<sockaddr_in*>(&*local)->sin_port = 0;
    }
    ListeningSocket listener(::socket(local->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd() < 0) throw_net_error(errno, "Création du socket d'écoute FTP actif impossible");
    const socklen_t len = local->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&*local), len) != 0 || ::listen(listener.fd(), 1) != 0) {
        throw_net_error(errno, "Écoute FTP actif impossible");
    }
    std::optional<sockaddr_storage> bound = socket_address(listener.fd(), false);
    if (!bound) throw_net_error(errno, "Port d'écoute FTP actif introuvable");
    const std::string ip = address_text(*bound);
    if (bound->ss_family == AF_INET6) {
        const int p = ntohs(reinterpret_cast<sockaddr_in6*>(&*bound)->sin6_port);
        voidcmd(fmt::format("EPRT |2|{}|{}|", ip, p));  // RFC 2428
    } else {
        const int p = ntohs(reinterpret_cast<sockaddr_in*>(&*bound)->sin_port);
        std::string numbers = ip;
        for (char& c : numbers) {
            if (c == '.') c = ',';
        }
        voidcmd(fmt::format("PORT {},{},{}", numbers, p / 256, p % 256));
    }
    return listener;
}

// --- ZuvexMixin -----------------------------------------------------------------------------------

void ZuvexMixin::_nlog(std::string_view kind, const std::string& message) const {
    if (zuvex_log) zuvex_log(kind, redact_secrets(message));
}

std::string ZuvexMixin::connect(std::optional<std::string> new_host, int new_port, std::optional<int> new_timeout) {
    if (new_host) host = validate_host(*new_host);
    if (new_port > 0) port = new_port;
    if (new_timeout) timeout = *new_timeout;
    _set_control(create_tuned_connection(host, port, _timeout_ms(), zuvex_tuning, true));
    const std::optional<sockaddr_storage> local = socket_address(_sock->native_handle(), false);
    address_family = local ? local->ss_family : AF_INET;
    _wrap_control();
    return getresp();
}

void ZuvexMixin::putcmd(const std::string& line) {
    validate_no_crlf(line, "FTP command");
    const std::string head = upper(line.substr(0, 5));
    if (head == "PASS " || head == "ACCT " || head == "ADAT ") {
        _nlog("command", line.substr(0, 4) + " " + std::string(REDACTION_MASK));
    } else {
        _nlog("command", line);
    }
    _send_line(line);
}

std::string ZuvexMixin::getresp() {
    std::string reply = _read_reply();
    lastresp = reply.substr(0, 3);
    _nlog("response", reply);
    _quoting_server([&] { raise_for_reply(reply); });
    return reply;
}

std::string ZuvexMixin::_control_peer_ip() const {
    if (normalised_proxy(zuvex_tuning).in_use) {
        try {
            const std::vector<ResolvedAddress> addresses = resolve(host, port);
            if (!addresses.empty()) {
                const std::string text = address_text(addresses.front().address);
                if (!text.empty()) return text;
            }
        } catch (const std::exception&) {
            // The proxy resolves the name; the passive check then compares with the name itself.
        }
        return host;
    }
    if (_sock) {
        if (std::optional<sockaddr_storage> peer = socket_address(_sock->native_handle(), true)) {
            const std::string text = address_text(*peer);
            if (!text.empty()) return text;
        }
    }
    return host;
}

std::pair<std::string, int> ZuvexMixin::makepasv() {
    if (address_family == AF_INET6 || (prefer_epsv && !_epsv_refused)) {
        try {
            const std::string reply = sendcmd("EPSV");
            const int data_port = _quoting_server([&] { return parse_epsv_reply(reply); });  // RFC 2428: the port only
            return {_control_peer_ip(), data_port};
        } catch (const FtpPermanentError&) {
            if (address_family == AF_INET6) throw;
            _epsv_refused = true;  // announced but refused: PASV from now on
        }
    }
    const std::string reply = sendcmd("PASV");
    const auto [pasv_ip, pasv_port] = _quoting_server([&] { return parse_pasv_reply(reply); });
    const PasvTarget target = validate_pasv_address(host, _control_peer_ip(), pasv_ip, pasv_port);
    if (target.replaced && !_replaced_address_logged) {
        // Behind NAT or in a container, servers announce their private address: the data
        // connection goes where the control connection goes, as every other client does.
        _nlog("status", fmt::format("Adresse {} du mode passif remplacée par celle du serveur, {} (serveur derrière un NAT ?)",
                                    pasv_ip, target.address));
        _replaced_address_logged = true;
    }
    return {target.address, target.port};
}

void ZuvexMixin::_send_transfer_command(const std::string& cmd, std::optional<std::int64_t> rest, std::string& reply) {
    if (rest) sendcmd(fmt::format("REST {}", *rest));
    reply = sendcmd(cmd);
    // Some servers send a 2xx (e.g. a stray "200" from a previous command) before the 1xx.
    if (reply[0] == '2') reply = getresp();
    if (reply[0] != '1') _quoting_server([&] { throw FtpReplyError(reply); });
}

DataConnection ZuvexMixin::ntransfercmd(const std::string& cmd, std::optional<std::int64_t> rest) {
    validate_no_crlf(cmd, "FTP transfer command");
    std::unique_ptr<ByteStream> conn;
    std::string reply;
    if (passive) {
        const auto [pasv_ip, pasv_port] = makepasv();
        // Checked again here so that a replaced makepasv() cannot skip the anti-bounce rule.
        const PasvTarget target = validate_pasv_address(host, _control_peer_ip(), pasv_ip, pasv_port);
        conn = create_tuned_connection(target.address, target.port, _timeout_ms(), zuvex_tuning, false);
        _send_transfer_command(cmd, rest, reply);  // a failure destroys (closes) conn
    } else {
        ListeningSocket listener = makeport();
        tune_socket(listener.fd(), zuvex_tuning, false);  // inherited by the accepted socket
        _send_transfer_command(cmd, rest, reply);
        conn = _accept_active(listener);
    }
    const std::optional<std::int64_t> announced = parse_transfer_size(reply);
    try {
        return DataConnection{_data_wrap(std::move(conn)), announced};
    } catch (...) {
        // The server accepted the command and will answer on the control connection once the
        // data connection is gone.
        _discard_final_reply();
        throw;
    }
}

std::unique_ptr<ByteStream> ZuvexMixin::_accept_active(ListeningSocket& listener) {
    // The server accepted the transfer command: whatever goes wrong now, it still owes a reply
    // about a data connection we will not take, at a time nobody knows. The control connection
    // is dropped rather than left to pair that reply with the next command.
    bool ready = false;
    try {
        const CancelWake wake(zuvex_tuning.cancel);
        ready = wait_socket(listener.fd(), POLLIN, ByteStream::Clock::now() + _timeout_ms(), wake);
    } catch (...) {
        _lose_step();
        throw;
    }
    if (!ready) {
        _lose_step();
        throw_net_error(ETIMEDOUT, "Le serveur FTP ne s'est pas connecté en mode actif");
    }
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        _lose_step();
        throw_net_error(error, "Connexion de données FTP actif refusée");
    }
    auto conn = std::make_unique<TcpStream>(fd, _timeout_ms(), zuvex_tuning.cancel);
    // Only the server may deliver the data (a third host could otherwise inject a file).
    const std::string from_ip = address_text(from);
    const std::string peer_ip = _control_peer_ip();
    if (canonical_ip(peer_ip) && canonical_ip(from_ip) != canonical_ip(peer_ip)) {
        reset_on_close(*conn);
        conn.reset();
        _lose_step();
        throw SecurityError(fmt::format("Connexion de données FTP actif inattendue depuis {}", from_ip));
    }
    return conn;
}

// --- ZuvexFTPS ------------------------------------------------------------------------------------

void ZuvexFTPS::_handshake_control() {
    auto tls = std::make_unique<TlsStream>(std::move(_sock), tls_context, host);
    _reader.reset();
    tls->handshake();
    _tls_control = tls.get();
    _set_control(std::move(tls));
}

std::string ZuvexFTPS::auth() {
    const std::string reply = voidcmd("AUTH TLS");
    _handshake_control();
    return reply;
}

void ZuvexFTPS::prot_p() {
    voidcmd("PBSZ 0");
    voidcmd("PROT P");
    _prot_p = true;
}

std::shared_ptr<SSL_SESSION> ZuvexFTPS::_session_to_offer() {
    std::shared_ptr<SSL_SESSION> control_session = _tls_control->latest_session();
    if (control_session && control_session.get() != _last_control_session) {
        // New tickets on the control connection (TLS 1.3 sends them after the handshake).
        _last_control_session = control_session.get();
        _fresh_session = private_copy(control_session);
    }
    return private_copy(_fresh_session);
}

void ZuvexFTPS::_harvest_session(TlsStream& data) noexcept {
    try {
        std::shared_ptr<SSL_SESSION> latest = data.latest_session();
        // TLS 1.3 servers may treat a ticket as single-use and send a new one on every data
        // connection: the newest one is what the next data connection must offer.
        if (latest && latest.get() != _offered) _fresh_session = private_copy(latest);
    } catch (...) {
    }
    _offered = nullptr;
}

std::unique_ptr<ByteStream> ZuvexFTPS::_data_wrap(std::unique_ptr<ByteStream> conn) {
    if (!_prot_p) return conn;
    std::shared_ptr<SSL_SESSION> session;
    if (zuvex_tuning.tls_session_reuse && _tls_control != nullptr) session = _session_to_offer();
    _offered = session.get();
    auto tls = std::make_unique<TlsStream>(std::move(conn), tls_context, host, session);
    tls->handshake();
    if (tls->session_reused()) {
        ++data_resumed;
    } else {
        ++data_full_handshakes;
    }
    return tls;
}

void ZuvexFTPS::_data_close(std::unique_ptr<ByteStream> conn, bool orderly) noexcept {
    if (auto* tls = dynamic_cast<TlsStream*>(conn.get())) {
        // The close exchange also reads what the server still sends, such as a session ticket on
        // an upload's connection: closing with unread data would reset the upload. No half-close
        // before the server's close_notify: an HTTP proxy (tinyproxy) would then cut it off and
        // vsftpd answer "426 Failure reading network stream".
        if (orderly) tls->close_notify_and_wait(std::chrono::seconds(timeout));
        _harvest_session(*tls);
    }
    FtpClientCore::_data_close(std::move(conn), orderly);
}

}  // namespace zuvex
