/*
 * Maps a protocol key to a callable that builds the matching remote session. create_session goes
 * through make_session, which looks the key up in a table built once and falls back to FTP, then
 * connects the result. Keys without a session class map to a callable that throws ZuvexError, so
 * no connection is tried.
 */
#include "sessions/factory/session_factory.h"

#include <functional>
#include <map>

#include "security/errors.h"
#include "sessions/ftp/ftp_session.h"
#include "sessions/scp/scp_session.h"
#include "sessions/sftp/sftp_session.h"

namespace zuvex {

namespace {

using Maker = std::function<std::unique_ptr<RemoteSession>(Site, NetTuning, LogFn, TrustStore*)>;

template <typename SessionClass>
Maker maker() {
    return [](Site site, NetTuning tuning, LogFn log, TrustStore* trust) -> std::unique_ptr<RemoteSession> {
        return std::make_unique<SessionClass>(std::move(site), std::move(tuning), std::move(log), trust);
    };
}

// Protocols listed in the site manager whose session class is not part of this build yet: they
// fail with a clear message instead of silently falling back to FTP.
Maker not_available(std::string label) {
    // Throws when called, not while the table is built. The label is captured by copy because the
    // parameter is gone by then.
    return [label](Site, NetTuning, LogFn, TrustStore*) -> std::unique_ptr<RemoteSession> {
        throw ZuvexError("Le protocole " + label + " n'est pas encore disponible dans cette version.");
    };
}

const std::map<std::string, Maker, std::less<>>& factory_table() {
    static const std::map<std::string, Maker, std::less<>> table = {
        {"sftp", maker<SftpSession>()},
        {"scp", maker<ScpSession>()},
        {"webdav", not_available("WebDAV")},
        {"webdavs", not_available("WebDAVS")},
        {"s3", not_available("S3")},
        {"azure", not_available("Azure Blob Storage")},
        {"smb", not_available("SMB")},
    };
    return table;
}

}  // namespace

std::unique_ptr<RemoteSession> make_session(Site site, NetTuning tuning, LogFn log, TrustStore* trust) {
    static const Maker ftp = maker<FtpSession>();
    const auto& table = factory_table();
    // Must run before site is moved below. "webdav" finds an entry that throws; "ftps_explicit"
    // finds none and gets FTP.
    const auto it = table.find(site.protocol);
    // "ftp", "ftps_explicit", "ftps_implicit" and every value not in the table speak FTP.
    const Maker& make = it != table.end() ? it->second : ftp;
    return make(std::move(site), std::move(tuning), std::move(log), trust);
}

std::unique_ptr<RemoteSession> create_session(Site site, NetTuning tuning, LogFn log, TrustStore* trust) {
    std::unique_ptr<RemoteSession> session = make_session(std::move(site), std::move(tuning), std::move(log), trust);
    try {
        session->connect();
    } catch (...) {
        // The session already exists when connect() fails, so it is closed before the same error
        // goes on to the caller.
        session->close();
        throw;
    }
    return session;
}

// Separate from the table: a key that moves from not_available to maker must be added here too.
const std::vector<std::string_view>& implemented_protocols() {
    static const std::vector<std::string_view> protocols = {"ftp", "ftps_explicit", "ftps_implicit", "sftp", "scp"};
    return protocols;
}

}  // namespace zuvex
