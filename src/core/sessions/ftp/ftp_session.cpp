/*
 * Runs one remote file session over FTP or FTPS, on top of a client object that handles commands,
 * replies and data connections. connect() has to succeed first: it picks the client type,
 * negotiates TLS, logs in and records what the server supports, and those findings steer later
 * listings and transfers. The session remembers the transfer type and mode last agreed with the
 * server, so that each is sent only when it changes. Opened files are returned as streams that own
 * their data connection. When commands and replies can no longer be paired, the session is marked
 * broken.
 */
#include "sessions/ftp/ftp_session.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "net/net_error.h"
#include "net/tls/tls_context.h"
#include "net/tls/tls_stream.h"
#include "security/guards.h"
#include "sessions/ftp/ftp_streams.h"
#include "sessions/listparse/listparse.h"
#include "sessions/session_errors.h"

namespace zuvex {

namespace {

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower has undefined behaviour for negative
    // values, which a plain char holding a non-ASCII byte can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Text made only of blanks gives "". Past that test a non-blank character exists, so
// find_last_not_of() cannot fail.
std::string trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// 4xx and 5xx replies that say "too many connections" become TooManyConnections.
[[noreturn]] void raise_too_many_or_rethrow(const FtpError& error) {
    // The bare throw below rethrows the exception being handled with its full type, so this
    // function may be called only from inside a catch block; elsewhere it would end the program.
    // "421 Too many users" becomes TooManyConnections, while "530 Login incorrect" goes on
    // unchanged.
    if (_is_too_many(error.what())) throw TooManyConnections(error.what());
    throw;
}

// Bytes outside printable ASCII as \xNN, at most 200 of them: a line whose encoding is unknown
// shown without guessing.
std::string printable_bytes(std::string_view raw) {
    constexpr std::size_t SHOWN = 200;
    std::string out;
    for (const char c : raw.substr(0, SHOWN)) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, as \x5C, so that a backslash in the output always starts
        // an escape and never stands for a byte of the name. The byte E9 is shown as \xE9.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
        } else {
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(byte));
        }
    }
    if (raw.size() > SHOWN) out += "…";
    return out;
}

// "YYYYMMDDHHMMSS" (UTC) -> seconds since 1970; absent when unreadable.
std::optional<double> parse_timestamp(const std::string& text) {
    if (text.size() < 14) return std::nullopt;
    // Checking all 14 digits first means that the std::stoi calls below cannot throw. Characters
    // after the fourteenth are ignored.
    for (std::size_t i = 0; i < 14; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0: "19700101000130" gives tm_year 70, tm_mon
    // 0, tm_min 1 and tm_sec 30, and the result is 90.
    tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(text.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(text.substr(6, 2));
    tm.tm_hour = std::stoi(text.substr(8, 2));
    tm.tm_min = std::stoi(text.substr(10, 2));
    tm.tm_sec = std::stoi(text.substr(12, 2));
    // Second 60 is let through because a leap second is written that way; timegm() carries it into
    // the next minute.
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
        return std::nullopt;
    }
    // timegm() reads the fields as UTC. mktime() would shift the result by the local time zone.
    return static_cast<double>(timegm(&tm));
}

}  // namespace

FtpSession::FtpSession(Site site_, NetTuning tuning_, LogFn log_, TrustStore* trust_)
    : RemoteSession(std::move(site_), std::move(tuning_), std::move(log_), trust_) {
    // Reads the member and not the parameter, because site_ has already been moved from.
    protocol = site.protocol;
}

// Destroying a connected session still sends QUIT, so it can wait for the server within the short
// time-out that close() sets.
FtpSession::~FtpSession() { close(); }

// The gate for operations that need a live connection: without one they end in FtpConnectionClosed
// instead of using a null client. The reference must not be kept across close() or connect(),
// which destroy the client.
ZuvexMixin& FtpSession::_client() {
    if (!ftp || !ftp->connected()) throw FtpConnectionClosed("Session FTP non connectée");
    return *ftp;
}

// --- connection -----------------------------------------------------------------------------------

std::unique_ptr<ZuvexMixin> FtpSession::_make_client() const {
    const std::string encoding = site.encoding.empty() ? "utf-8" : site.encoding;
    // For plain "ftp" the encryption setting decides whether TLS is tried. The two ftps protocols
    // get a TLS client whatever that setting says.
    const bool tls_for_ftp = site.encryption == "auto" || site.encryption == "require";
    if (site.protocol == "ftps_implicit") {
        return std::make_unique<ZuvexFTPSImplicit>(build_tls_context(site, tuning), tuning.timeout, encoding);
    }
    if (site.protocol == "ftps_explicit" || (site.protocol == "ftp" && tls_for_ftp)) {
        return std::make_unique<ZuvexFTPS>(build_tls_context(site, tuning), tuning.timeout, encoding);
    }
    return std::make_unique<ZuvexFTP>(tuning.timeout, encoding);
}

// Opens the connection and reads the greeting, translating failures for the caller. With implicit
// FTPS the TLS handshake also happens in here, which is why TLS errors can appear at this point.
void FtpSession::_connect_client(ZuvexMixin& client, const std::string& host, int port) {
    try {
        client.connect(host, port);
    } catch (const TlsVerificationError& e) {
        const std::string text = e.what();
        // A handshake cut off by the peer is reported with "eof" in its text. It says nothing
        // about the certificate, so it becomes a connection reset and not a verification failure.
        if (lower(text).find("eof") != std::string::npos) {
            throw NetError(std::make_error_code(std::errc::connection_reset),
                           fmt::format("Connexion TLS interrompue sur {}:{} : {}", host, port, text));
        }
        throw TlsVerificationError(fmt::format("Échec de vérification TLS sur {}:{} : {}", host, port, text));
    } catch (const FtpTransientError& e) {
        // A server at its limit may refuse in the greeting itself, for example with a 421.
        raise_too_many_or_rethrow(e);
    }
}

// Returns true when the login can go on over this connection, and false when the connection is
// gone and a new one without TLS is needed. True does not imply encryption: after a tolerated
// refusal the result is true while secure stays false.
bool FtpSession::_negotiate_explicit_tls(ZuvexFTPS& client) {
    // When this is false the protocol is "ftp" and the encryption "auto", the one combination in
    // which this client type may go on without TLS.
    const bool mandatory = site.protocol == "ftps_explicit" || site.encryption == "require";
    const std::string fallback = "Le serveur ne supporte pas FTPS : bascule en FTP non chiffré.";
    try {
        client.auth();
        secure = true;
        return true;
    } catch (const FtpReplyError&) {
        throw;  // a 1xx or 3xx answer to AUTH: not a refusal, not a success
    } catch (const FtpConnectionClosed& e) {
        client.close();
        if (mandatory) throw ZuvexError(std::string("Le serveur refuse FTPS explicite : ") + e.what());
        log("error", fallback);
        return false;
    } catch (const FtpError& e) {
        // 4xx or 5xx to AUTH TLS: the same connection goes on in clear when that is allowed.
        if (mandatory) {
            client.close();
            throw ZuvexError(std::string("Le serveur refuse FTPS explicite : ") + e.what());
        }
        log("error", fallback);
        return true;
    } catch (const TlsVerificationError& e) {
        // After a failed handshake the two ends no longer agree on what the bytes mean, so the
        // connection cannot be reused in clear, unlike after a refusal by reply.
        client.close();
        if (mandatory) throw TlsVerificationError(std::string("Échec TLS FTPS explicite : ") + e.what());
        log("error", fallback);
        return false;
    } catch (const std::system_error& e) {
        client.close();
        if (mandatory) throw ZuvexError(std::string("Le serveur refuse FTPS explicite : ") + e.what());
        log("error", fallback);
        return false;
    }
}

void FtpSession::_login(ZuvexMixin& client) {
    // A site without a user name logs in as anonymous even when the anonymous flag is off, and its
    // stored password is then not sent.
    const bool named = !site.anonymous && !site.user.empty();
    try {
        client.login(named ? site.user : "anonymous", named ? site.password : "anonuser@");
    } catch (const FtpTransientError& e) {
        raise_too_many_or_rethrow(e);
    } catch (const FtpPermanentError& e) {
        // Connection limits are announced in both reply classes: some servers answer 421, others
        // 530 with "maximum number of clients ... already connected". Both handlers therefore look
        // for them.
        raise_too_many_or_rethrow(e);
    }
}

// May be called again on a live session: the old connection is closed first and everything learned
// from it is forgotten. If any step fails, no client is left behind and the error reaches the
// caller.
RemoteSession& FtpSession::connect() {
    close();
    const std::string host = validate_host(site.clean_host());
    const int port = site.effective_port();
    site.host = host;
    // A CR or LF in a credential would end its command line early and turn the rest into a command
    // of its own.
    validate_no_crlf(site.user, "user");
    validate_no_crlf(site.password, "password");
    secure = false;
    features.clear();
    feat_lines.clear();
    supports_mode_z = false;
    // A new FTP connection starts in stream mode, so "S" is already true. The type is left
    // unknown, which makes the first _set_type() send its command.
    current_mode = "S";
    current_type.reset();

    std::unique_ptr<ZuvexMixin> client = _make_client();
    // These are set before connecting because the connection attempt and the greeting already use
    // the tuning, the log and the masking of secrets.
    client->zuvex_tuning = tuning;
    client->zuvex_log = log;
    // Capturing this is sound because the session owns the client, so the callback cannot outlive
    // it.
    client->zuvex_out_of_step = [this] { broken = true; };
    client->zuvex_secrets = secrets();
    log("status", fmt::format("Connexion à {}:{}...", host, port));
    _connect_client(*client, host, port);
    // Handed to the member only once connected. From here on the catch-all at the end must release
    // it, since later steps work through ftp.
    ftp = std::move(client);
    try {
        auto* ftps = dynamic_cast<ZuvexFTPS*>(ftp.get());
        if (dynamic_cast<ZuvexFTPSImplicit*>(ftp.get()) != nullptr) {
            // The handshake was already done while connecting, before the greeting, so there is
            // nothing left to negotiate.
            secure = true;
        } else if (ftps != nullptr && site.protocol != "ftps_implicit") {
            if (!_negotiate_explicit_tls(*ftps)) {
                ftp.reset();
                site = site.copy();
                // With "plain", _make_client() picks the client without TLS on the next pass, so
                // this recursion goes one level deep. The setting stays in site, so later connects
                // of this session start without TLS as well.
                site.encryption = "plain";
                return connect();
            }
        }
        if (secure) {
            // secure is set only for the TLS client types and only after their handshake, so
            // neither ftps nor tls_control() is null here.
            TlsStream& tls = *ftps->tls_control();
            log("status", fmt::format("Connexion TLS établie ({}, {}).", tls.protocol_version(), tls.cipher_name()));
            // Before USER: a server whose certificate changed never sees the credentials.
            check_fingerprint("tls", tls.peer_fingerprint());
        }
        _login(*ftp);
        if (secure) {
            try {
                ftps->prot_p();
            } catch (const FtpConnectionClosed&) {
                // A lost connection must leave before the broader handler below, which treats an
                // error as a refusal and carries on.
                throw;
            } catch (const FtpError& e) {
                log("error", fmt::format("PROT P refusé ({}) : canal de données non chiffré.", e.what()));
            }
        }
        ftp->passive = site.passive;
        _read_features();
        ftp->prefer_epsv = features.count("EPSV") > 0;
        if (features.count("UTF8") > 0) {
            std::string enc = lower(site.encoding.empty() ? "utf-8" : site.encoding);
            enc.erase(std::remove(enc.begin(), enc.end(), '-'), enc.end());
            // Dropping the hyphens makes "UTF-8" and "utf8" equal. A site set to another encoding
            // must not ask for UTF-8 names, because its replies would then be decoded wrongly. A
            // refusal is ignored.
            if (enc == "utf8") {
                try {
                    ftp->voidcmd("OPTS UTF8 ON");
                } catch (const FtpConnectionClosed&) {
                    throw;
                } catch (const FtpError&) {
                }
            }
        }
        try {
            home = ftp->pwd();
        } catch (const FtpConnectionClosed&) {
            throw;
        } catch (const FtpError&) {
            home.clear();
        }
        // A server that refuses PWD, or whose answer holds no readable directory, still gets a
        // usable starting folder.
        if (home.empty()) home = "/";
        cwd = home;
        log("status", std::string("Connecté") + (secure ? " (chiffré TLS)" : " (non chiffré)"));
    } catch (...) {
        ftp.reset();
        throw;
    }
    return *this;
}

void FtpSession::_read_features() {
    features.clear();
    feat_lines.clear();
    std::string reply;
    try {
        // A server that does not know FEAT simply has no features recorded; only a lost connection
        // makes connect() fail here.
        reply = ftp->sendcmd("FEAT");
    } catch (const FtpConnectionClosed&) {
        throw;
    } catch (const FtpError&) {
        supports_mode_z = false;
        return;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= reply.size()) {
        // std::min turns npos into the end of the text for the last line. start then becomes size
        // + 1, which ends the loop.
        const std::size_t end = std::min(reply.find('\n', start), reply.size());
        lines.push_back(reply.substr(start, end - start));
        start = end + 1;
    }
    // The first and last lines are the reply's frame and are left out. From "211-Features", "
    // MDTM", " REST STREAM", "211 End" the loop reads the middle two and stores MDTM, REST and
    // REST_STREAM. A one-line reply yields nothing.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string line = trim(lines[i]);
        feat_lines.push_back(line);
        const std::string up = upper(line);
        features.insert(up.substr(0, up.find(' ')));
        if (up.rfind("MODE Z", 0) == 0) features.insert("MODEZ");
        if (up.rfind("REST STREAM", 0) == 0) features.insert("REST_STREAM");
    }
    supports_mode_z = features.count("MODEZ") > 0;
}

void FtpSession::close() noexcept {
    if (!ftp) return;
    try {
        if (ftp->connected()) {
            // The farewell gets a short time-out of its own, so a silent server cannot hold up
            // closing for the full session time-out. Errors are swallowed because the connection
            // is given up either way.
            ftp->set_control_timeout(std::chrono::seconds(3));
            ftp->quit();
        }
    } catch (...) {
    }
    ftp->close();
    // Leaves ftp null, which makes a second close() do nothing.
    ftp.reset();
}

// --- type, mode and simple commands ---------------------------------------------------------------

void FtpSession::_set_type(const std::string& type) {
    // An unknown type compares unequal to any name, so the command is then sent. The new value is
    // stored only after a 2xx reply; a refusal throws and leaves the old one in place.
    if (current_type == type) return;
    _client().voidcmd("TYPE " + type);
    current_type = type;
}

// Works like _set_type(). The mode outlasts a transfer, so after a compressed one the next listing
// or plain transfer has to switch back to "S".
void FtpSession::_set_mode(const std::string& mode) {
    if (current_mode == mode) return;
    _client().voidcmd("MODE " + mode);
    current_mode = mode;
}

std::string FtpSession::pwd() { return _client().pwd(); }

void FtpSession::mkdir(const std::string& path) { _client().mkd(validate_no_crlf(path, "path")); }

void FtpSession::rmdir(const std::string& path) { _client().rmd(validate_no_crlf(path, "path")); }

void FtpSession::delete_file(const std::string& path) { _client().delete_file(validate_no_crlf(path, "path")); }

void FtpSession::rename(const std::string& from, const std::string& to) {
    // Both names are checked before anything is sent, because a rename takes two commands and a
    // bad second name must not stop it halfway.
    validate_no_crlf(from, "src");
    validate_no_crlf(to, "dst");
    _client().rename(from, to);
}

void FtpSession::chmod(const std::string& path, int mode) {
    validate_no_crlf(path, "path");
    // The mode is written in octal, as the command expects: the value 420 is sent as 644.
    _client().voidcmd(fmt::format("SITE CHMOD {:o} {}", mode, path));
}

std::optional<std::int64_t> FtpSession::size(const std::string& path) {
    validate_no_crlf(path, "path");
    try {
        // SIZE depends on the transfer type, and only in binary does it count the bytes as stored.
        _set_type("I");
        return _client().size(path);
    } catch (const FtpConnectionClosed&) {
        throw;
    } catch (const FtpError&) {
        return std::nullopt;  // missing file, or a server without SIZE
    }
}

std::optional<double> FtpSession::mtime(const std::string& path) {
    validate_no_crlf(path, "path");
    try {
        const std::string reply = _client().voidcmd("MDTM " + path);
        // Skips the three-digit code and its space, then keeps 14 characters, which drops a
        // fraction of a second such as ".123".
        return parse_timestamp(trim(reply.size() > 4 ? reply.substr(4) : std::string()).substr(0, 14));
    } catch (...) {
        // Unlike size(), this also swallows a lost connection, so an absent result does not show
        // that the session still works.
        return std::nullopt;
    }
}

bool FtpSession::set_mtime(const std::string& path, double seconds) {
    validate_no_crlf(path, "path");
    if (features.count("MFMT") == 0) return false;
    // Fractions of a second are cut off, and the stamp is written in UTC to match
    // parse_timestamp(): 90.7 is sent as 19700101000130.
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    try {
        _client().voidcmd(fmt::format("MFMT {} {}", stamp, path));
        return true;
    } catch (const FtpConnectionClosed&) {
        throw;
    } catch (const FtpError&) {
        return false;
    }
}

void FtpSession::noop() { _client().voidcmd("NOOP"); }

// --- listing --------------------------------------------------------------------------------------

std::vector<std::string> FtpSession::_retrieve(const std::string& cmd) {
    std::vector<std::string> lines;
    // Lines the client leaves out are only logged, so the result can be shorter than the server's
    // listing.
    _client().retrlines(
        cmd, [&lines](const std::string& line) { lines.push_back(line); },
        [this](SkippedLine why, std::string_view raw) { _log_skipped_line(why, raw); });
    return lines;
}

void FtpSession::_log_skipped_line(SkippedLine why, std::string_view raw) {
    // Handled first because an over-long line arrives without its bytes; only the limit can be
    // reported.
    if (why == SkippedLine::too_long) {
        log("error", fmt::format("Entrée ignorée : ligne de listing de plus de {} octets.", FTP_MAX_LINE));
        return;
    }
    // One name in another encoding must not hide the rest of the folder; the hint names the
    // setting that would show it.
    const std::string encoding = site.encoding.empty() ? "utf-8" : site.encoding;
    log("error", fmt::format("Entrée ignorée : « {} » n'est pas un texte valide en {}. Si ce serveur écrit ses noms "
                             "dans un autre encodage, changez l'encodage du site.",
                             printable_bytes(raw), encoding));
}

std::vector<RemoteEntry> FtpSession::listdir(const std::string& path) {
    const std::lock_guard guard(lock);
    validate_no_crlf(path, "path");
    ZuvexMixin& client = _client();
    // The folder is entered first and then listed without an argument, so the path never has to be
    // parsed as part of a listing command.
    client.cwd(path);
    const std::string now = client.pwd();
    cwd = now.empty() ? path : now;
    _set_mode("S");
    current_type = "A";  // the listing itself sends TYPE A

    std::vector<RemoteEntry> entries;
    if (has_mlsd()) {
        try {
            for (const std::string& line : _retrieve("MLSD")) {
                // Each line has its own handler, so a rejected name costs one entry and not the
                // whole folder.
                try {
                    if (std::optional<RemoteEntry> entry = parse_mlsd_line(line)) entries.push_back(std::move(*entry));
                } catch (const SecurityError& se) {
                    log("error", fmt::format("Entrée MLSD malveillante ignorée : {}", se.what()));
                }
            }
            return entries;
        } catch (const FtpPermanentError&) {
            entries.clear();  // announced but refused here: fall back to LIST
        }
    }
    std::vector<std::string> lines;
    try {
        // "-a" asks for hidden names too. It is not part of the FTP standard, so a server that
        // refuses it with a permanent error is asked again without it.
        lines = _retrieve("LIST -a");
    } catch (const FtpPermanentError&) {
        lines = _retrieve("LIST");
    }
    for (const std::string& line : lines) {
        try {
            if (std::optional<RemoteEntry> entry = parse_list_line(line)) entries.push_back(std::move(*entry));
        } catch (const SecurityError& se) {
            log("error", fmt::format("Entrée LIST malveillante ignorée : {}", se.what()));
        }
    }
    return entries;
}

// --- streams --------------------------------------------------------------------------------------

std::unique_ptr<ReadStream> FtpSession::open_read(const std::string& path, ReadOptions options) {
    validate_no_crlf(path, "path");
    _set_type("I");
    // Compression is used only from the start of a file. With compress set and an offset of 4096,
    // the transfer goes out in mode S with a restart at 4096.
    const bool compressed = options.compress && supports_mode_z && options.offset == 0;
    _set_mode(compressed ? "Z" : "S");
    try {
        const std::optional<std::int64_t> rest = options.offset > 0 ? std::optional(options.offset) : std::nullopt;
        DataConnection data = _client().ntransfercmd("RETR " + path, rest);
        return std::make_unique<FtpReadStream>(*this, std::move(data.stream), compressed);
    } catch (const FtpTransientError& e) {
        raise_too_many_or_rethrow(e);
    } catch (const FtpPermanentError& e) {
        raise_too_many_or_rethrow(e);
    }
}

std::unique_ptr<WriteStream> FtpSession::open_write(const std::string& path, WriteOptions options) {
    validate_no_crlf(path, "path");
    _set_type("I");
    const bool compressed = options.compress && supports_mode_z && options.offset == 0;
    _set_mode(compressed ? "Z" : "S");
    std::exception_ptr first_error;
    try {
        const std::optional<std::int64_t> rest = options.offset > 0 ? std::optional(options.offset) : std::nullopt;
        DataConnection data = _client().ntransfercmd("STOR " + path, rest);
        return std::make_unique<FtpWriteStream>(*this, std::move(data.stream), compressed);
    } catch (const FtpError& e) {
        const bool reply_refusal = dynamic_cast<const FtpTransientError*>(&e) != nullptr
                                   || dynamic_cast<const FtpPermanentError*>(&e) != nullptr;
        // Only a refusal by reply allows another attempt on this connection; other failures leave
        // unchanged.
        if (!reply_refusal) throw;
        if (_is_too_many(e.what())) throw TooManyConnections(e.what());
        // Appending can replace only a resumed upload. One that starts at 0 or must truncate would
        // be added behind the old content.
        if (options.offset <= 0 || options.truncate) throw;
        // Kept so that the caller sees the server's first refusal if appending turns out to be
        // impossible.
        first_error = std::current_exception();
    }
    // REST before STOR refused: a server that only appends still resumes a file that ends
    // exactly where this upload starts.
    if (size(path) == options.offset) {
        // With an offset of 1000, a remote size of 900 would leave a gap and 1200 would repeat
        // data, so only 1000 gets here. An unknown size never matches.
        DataConnection data = _client().ntransfercmd("APPE " + path);
        return std::make_unique<FtpWriteStream>(*this, std::move(data.stream), compressed);
    }
    std::rethrow_exception(first_error);
}

// Brings commands and replies back in step after a transfer was interrupted. It cannot throw, so
// failure is reported by setting broken.
void FtpSession::after_abort() noexcept {
    if (!ftp || !ftp->connected()) {
        broken = true;
        return;
    }
    try {
        ftp->set_control_timeout(std::chrono::seconds(15));
        // ABOR first: Pure-FTPd, still inside its transfer loop, answers any other command with
        // "500 Unknown command" and never with the 200 that would show the connection is in
        // step. NOOP goes out only after the first reply, so that it is read as a command of its
        // own, once the server has left the transfer.
        ftp->putcmd("ABOR");
        // Read unchecked because a 426 is a normal answer here and must not become an exception.
        std::string reply = ftp->read_reply_unchecked();
        log("response", reply);
        ftp->putcmd("NOOP");
        bool synced = false;
        // What the server still owes (the interrupted transfer's 426/226, ABOR's 225/226) comes
        // before NOOP's 200.
        for (int i = 0; i < 6 && !synced; ++i) {
            // If ABOR was answered with 426, reading 226 and then 200 ends the loop on its second
            // pass. Six replies without a 200 mark the session broken.
            reply = ftp->read_reply_unchecked();
            log("response", reply);
            synced = reply.rfind("200", 0) == 0;
        }
        if (!synced) broken = true;
    } catch (...) {
        broken = true;
    }
    // Reached after success and failure alike, so the shorter time-out does not stay on the
    // connection.
    ftp->set_control_timeout(_timeout());
}

}  // namespace zuvex
