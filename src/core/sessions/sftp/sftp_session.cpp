/*
 * Carries out remote file operations through one SFTP client running on one SSH connection.
 * connect() has to succeed first: it sets client, then sftp, and the operations reach the latter
 * through require_sftp(), which throws NetError while it is absent. Paths are checked for line
 * breaks before they are logged or sent. A listing passes from the server's name entries through
 * make_entry() to resolve_links(), which completes the links in place. The streams made by
 * open_read() and open_write() share ownership of the SFTP client, so it outlives close() while
 * one of them exists.
 */
#include "sessions/sftp/sftp_session.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "net/net_error.h"
#include "security/errors.h"
#include "security/guards.h"
#include "sessions/sftp/sftp_streams.h"
#include "sessions/ssh/ssh_login.h"

namespace zuvex {

using namespace sftp;

namespace {

// Open for writing refused: the program's error for the cause, the server's own error otherwise.
void raise_open_for_write_error(const std::system_error& error, const std::string& path) {
    // Returns normally when neither cause matches, so the caller must rethrow the original error
    // afterwards.
    if (error.code() == std::errc::permission_denied) {
        throw PermissionDeniedError("Accès refusé en écriture SFTP sur " + path + " : " + error.what());
    }
    if (mentions_space_or_quota(error.what())) {
        throw StorageQuotaError("Espace disque saturé SFTP sur " + path + " : " + error.what());
    }
}

}  // namespace

SftpSession::SftpSession(Site site_, NetTuning tuning_, LogFn log_, TrustStore* trust_)
    : RemoteSession(std::move(site_), std::move(tuning_), std::move(log_), trust_) {
    protocol = "sftp";
    supports_sparse_upload = true;
    features = {"SFTP"};
    secure = true;
}

SftpSession::~SftpSession() { close(); }

SftpSession& SftpSession::connect() {
    // Outside the try block: if the log-in throws, no member has been set and there is nothing to
    // undo.
    client = ssh_connect_and_login(*this, {.protocol = "SFTP", .connecting = "Connexion SFTP à", .user_field = "user"});
    try {
        // Twice the configured timeout, but at least two minutes: 30 s gives 120 s, 90 s gives 180
        // s.
        const auto channel_timeout = std::chrono::seconds(std::max(120, 2 * tuning.timeout));
        sftp = std::make_shared<SftpClient>(*client, channel_timeout);
        sftp->secrets = secrets();
        // Resolving "." yields the folder the server starts the session in, which becomes both
        // home and cwd.
        std::string canonical = sftp->realpath(".");
        home = canonical.empty() ? "/" : canonical;
        cwd = home;
        const std::string cipher = client->remote_cipher();
        feat_lines = {"SSH " + client->remote_version(), "Chiffrement : " + cipher};
        log("status", fmt::format("Connecté (SSH chiffré, {})", cipher));
    } catch (...) {
        // A failure after the log-in drops both layers, so a half-made session is refused by
        // require_sftp() like one never connected.
        close();
        throw;
    }
    return *this;
}

void SftpSession::close() noexcept {
    // Reverse order of connect(): the SFTP layer goes before the transport it was built on.
    // Repeated calls, including the destructor's, find empty pointers and do nothing.
    sftp.reset();
    client.reset();
}

SftpClient& SftpSession::require_sftp() {
    if (!sftp) throw NetError(std::make_error_code(std::errc::not_connected), "Session SFTP non connectée");
    return *sftp;
}

RemoteEntry SftpSession::make_entry(const NameEntry& name) {
    RemoteEntry entry;
    entry.name = name.filename;
    // Without permissions from the server the mode is 0, and the entry counts as neither link nor
    // folder.
    const std::uint32_t mode = name.attrs.permissions.value_or(0);
    // The file type is a value, not a set of flags: in POSIX modes a link (0120000) contains the
    // bit of a regular file (0100000), so the whole masked field is compared.
    entry.is_link = (mode & MODE_TYPE_MASK) == MODE_LINK;
    entry.is_dir = (mode & MODE_TYPE_MASK) == MODE_DIR;
    entry.size = static_cast<std::int64_t>(name.attrs.size.value_or(0));
    if (name.attrs.mtime) entry.mtime = static_cast<double>(*name.attrs.mtime);
    entry.perms = mode_text(mode);
    // Numeric ids, such as "1000 100"; the owner stays unset unless the server sent both.
    if (name.attrs.uid && name.attrs.gid) entry.owner = fmt::format("{} {}", *name.attrs.uid, *name.attrs.gid);
    return entry;
}

void SftpSession::resolve_links(const std::string& directory, std::vector<RemoteEntry>& entries) {
    std::vector<std::string> paths;
    // These point into `entries`, which must not grow or shrink until the loop below is done.
    // links[i] and paths[i] describe the same entry.
    std::vector<RemoteEntry*> links;
    for (RemoteEntry& entry : entries) {
        if (!entry.is_link) continue;
        paths.push_back(join(directory, entry.name));
        links.push_back(&entry);
    }
    if (paths.empty()) return;
    // Uses sftp unchecked, as listdir() has already gone through require_sftp(). The answers are
    // matched to the links by index.
    const std::vector<LinkResolution> resolved = sftp->resolve_links(paths);
    for (std::size_t i = 0; i < links.size(); ++i) {
        links[i]->link_target = resolved[i].target.value_or("");
        // STAT follows the link; a dangling one has no attributes and is no folder.
        links[i]->is_dir = resolved[i].attrs && (resolved[i].attrs->permissions.value_or(0) & MODE_TYPE_MASK) == MODE_DIR;
    }
}

std::vector<RemoteEntry> SftpSession::listdir(const std::string& path) {
    std::lock_guard guard(lock);
    validate_no_crlf(path, "path");
    SftpClient& client_ = require_sftp();
    const std::string canonical = client_.realpath(path);
    log("command", "LIST " + canonical);
    const std::vector<NameEntry> names = client_.list(canonical);
    // Set only after the listing succeeded, so a refused folder leaves cwd unchanged.
    cwd = canonical;
    std::vector<RemoteEntry> entries;
    for (const NameEntry& name : names) {
        try {
            // A name can be dropped silently (false) or with a log line (SecurityError); neither
            // makes the rest of the listing fail.
            if (!validate_entry_name(name.filename)) continue;
        } catch (const SecurityError& error) {
            log("error", std::string("Entrée SFTP malveillante ignorée : ") + error.what());
            continue;
        }
        entries.push_back(make_entry(name));
    }
    // Runs after the filter, so a rejected name is never joined to a path and sent back to the
    // server.
    resolve_links(canonical, entries);
    log("response", fmt::format("{} éléments listés", entries.size()));
    return entries;
}

void SftpSession::mkdir(const std::string& path) {
    validate_no_crlf(path, "path");
    log("command", "MKDIR " + path);
    try {
        require_sftp().mkdir(path);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::permission_denied) throw PermissionDeniedError(error.what());
        throw;
    }
}

void SftpSession::rmdir(const std::string& path) {
    validate_no_crlf(path, "path");
    log("command", "RMDIR " + path);
    require_sftp().rmdir(path);
}

void SftpSession::delete_file(const std::string& path) {
    validate_no_crlf(path, "path");
    log("command", "RM " + path);
    require_sftp().remove(path);
}

void SftpSession::rename(const std::string& from, const std::string& to) {
    validate_no_crlf(from, "src");
    validate_no_crlf(to, "dst");
    log("command", "RENAME " + from + " -> " + to);
    require_sftp().rename(from, to);
}

void SftpSession::chmod(const std::string& path, int mode) {
    validate_no_crlf(path, "path");
    // Logged in octal: mode 420 appears as 644.
    log("command", fmt::format("CHMOD {:o} {}", mode, path));
    Attrs attrs;
    // Only the permissions are filled in, so the request leaves size, owner and times alone.
    attrs.permissions = static_cast<std::uint32_t>(mode);
    require_sftp().setstat(path, attrs);
}

std::optional<std::int64_t> SftpSession::size(const std::string& path) {
    validate_no_crlf(path, "path");
    // A missing file, a refusal and an unconnected session all end as "unknown" (nullopt). The
    // path check stays outside the try block, so a bad path still throws.
    try {
        const Attrs attrs = require_sftp().stat(path);
        if (attrs.size) return static_cast<std::int64_t>(*attrs.size);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<double> SftpSession::mtime(const std::string& path) {
    validate_no_crlf(path, "path");
    try {
        const Attrs attrs = require_sftp().stat(path);
        if (attrs.mtime) return static_cast<double>(*attrs.mtime);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool SftpSession::set_mtime(const std::string& path, double seconds) {
    validate_no_crlf(path, "path");
    try {
        Attrs attrs;
        // SFTP version 3 carries whole seconds: 1700000000.9 is sent as 1700000000. It also sends
        // access and modification time as a pair, hence the same value for both.
        const auto whole = static_cast<std::uint32_t>(std::llround(std::floor(seconds)));
        attrs.atime = whole;
        attrs.mtime = whole;
        require_sftp().setstat(path, attrs);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Costs one round trip, so a lost connection shows up here as an exception.
void SftpSession::noop() { (void)require_sftp().realpath("."); }

std::unique_ptr<ReadStream> SftpSession::open_read(const std::string& path, ReadOptions options) {
    validate_no_crlf(path, "path");
    SftpClient& client_ = require_sftp();
    std::string handle;
    try {
        handle = client_.open(path, FXF_READ);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::permission_denied) {
            throw PermissionDeniedError("Accès refusé en lecture SFTP sur " + path + " : " + error.what());
        }
        throw;
    }
    const auto offset = static_cast<std::uint64_t>(std::max<std::int64_t>(0, options.offset));
    std::uint64_t read_ahead_end = offset;
    if (options.end) {
        // An end before the start is raised to the start, which means no read-ahead: offset 1000
        // with end 400 gives 1000.
        read_ahead_end = static_cast<std::uint64_t>(std::max<std::int64_t>(*options.end, options.offset));
    } else {
        try {
            // The size at opening bounds the read-ahead. If the server gives none, the range is
            // empty and the stream asks for one chunk at a time.
            read_ahead_end = client_.fstat(handle).size.value_or(offset);
        } catch (const std::exception&) {
            // No stream owns the handle yet, so it has to be released here before the error
            // leaves.
            client_.close_handle_quietly(handle);
            throw;
        }
    }
    // From here on the stream owns the handle and closes it.
    return std::make_unique<SftpReadStream>(sftp, std::move(handle), offset, read_ahead_end);
}

std::unique_ptr<WriteStream> SftpSession::open_write(const std::string& path, WriteOptions options) {
    validate_no_crlf(path, "path");
    SftpClient& client_ = require_sftp();
    // Only the head of a new file (offset 0, truncate) may create it; later segments write into
    // the file the head created.
    const bool create = options.truncate && options.offset == 0;
    // Without FXF_CREAT a segment whose file is missing is refused, and without FXF_TRUNC it keeps
    // what other segments wrote. Truncate with offset 4096 therefore still opens the existing file
    // untouched.
    const std::uint32_t flags = create ? (FXF_WRITE | FXF_CREAT | FXF_TRUNC) : (FXF_READ | FXF_WRITE);
    std::string handle;
    try {
        handle = client_.open(path, flags);
    } catch (const std::system_error& error) {
        raise_open_for_write_error(error, path);
        throw;
    }
    const auto offset = static_cast<std::uint64_t>(std::max<std::int64_t>(0, options.offset));
    return std::make_unique<SftpWriteStream>(sftp, std::move(handle), offset, path);
}

}  // namespace zuvex
