/*
 * Simulates a remote file server in memory, along with the session and data streams that reach it.
 * A path given to MemorySession goes through checked, which requires a live connection and yields
 * an absolute normalized key; the MemoryServer method then takes _mutex and works on _nodes, a
 * flat map where a folder's contents are the keys starting with its path and a slash. Read streams
 * work on a snapshot taken at open, while write streams return to the server by path for each
 * write. An armed transfer failure is handed out once, by the next successful open, and counted
 * down inside that stream. connect must come before path operations, and close gives back the
 * connection slot that log_in took.
 */
#include "fakes/memory_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "security/errors.h"
#include "security/guards.h"
#include "util/digest.h"

namespace zuvex::fakes {
namespace {

// Wall-clock time as fractional seconds since the Unix epoch, the unit in which node mtimes are
// stored.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Expects a normalized path, which starts with a slash: "/a/b" gives "/a", while "/a" and "/" both
// give "/".
std::string parent_of(const std::string& normalized) {
    const std::size_t slash = normalized.rfind('/');
    return slash == 0 ? "/" : normalized.substr(0, slash);
}

// True when `path` lies strictly inside `folder`.
bool inside(const std::string& path, const std::string& folder) {
    // The trailing slash keeps siblings apart: "/ab/c" is not inside "/a", because it does not
    // start with "/a/". The root already ends in a slash, and adding another would match nothing.
    const std::string prefix = folder == "/" ? "/" : folder + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// Builds the ten-character text of a long listing by taking three bits at a time from the top: a
// file with mode 0644 gives 6, 4, 4 and so "-rw-r--r--". Bits above 0777 are not shown.
std::string mode_text(bool is_dir, int mode) {
    std::string text = is_dir ? "d" : "-";
    for (int shift = 6; shift >= 0; shift -= 3) {
        text += (mode >> shift) & 4 ? 'r' : '-';
        text += (mode >> shift) & 2 ? 'w' : '-';
        text += (mode >> shift) & 1 ? 'x' : '-';
    }
    return text;
}

// Being noreturn, it lets callers use a node pointer right after their null check without an else
// branch.
[[noreturn]] void missing(const std::string& path) { throw ZuvexError("Fichier ou dossier introuvable : " + quoted(path)); }

// Raises a std::system_error and not a ZuvexError, so a cut transfer reaches callers as a network
// failure with an error code they can test.
[[noreturn]] void connection_reset(const char* what) {
    throw std::system_error(std::make_error_code(std::errc::connection_reset), what);
}

}  // namespace

// ---- server -------------------------------------------------------------------------------

MemoryServer::MemoryServer(MemoryServerOptions options)
    : _options(std::move(options)), _server_key(_options.server_key) {
    // Built without the lock, since no other thread can hold this object yet. The root must exist
    // first because existing_dir looks it up as the parent of top-level entries.
    _nodes["/"] = Node{.is_dir = true, .mtime = now_seconds(), .mode = 0755};
    const std::string home = normalize(_options.home);
    // make_parents creates the ancestors of a path and not the path itself, so a dummy last name
    // makes the home folder one of them: "/home/tuser/x" creates "/home" and "/home/tuser".
    make_parents(home + "/x");
}

Site MemoryServer::site() const {
    Site site;
    site.name = "Mémoire";
    site.protocol = _options.protocol;
    site.host = _options.host;
    site.port = _options.port;
    site.user = _options.user;
    site.password = _options.password;
    return site;
}

void MemoryServer::add_proxy(MemoryProxy proxy) {
    std::lock_guard guard(_mutex);
    _proxies.push_back(std::move(proxy));
}

void MemoryServer::fail_next_upload_after(std::int64_t bytes) {
    std::lock_guard guard(_mutex);
    _fail_upload_after = bytes;
}

void MemoryServer::fail_next_download_after(std::int64_t bytes) {
    std::lock_guard guard(_mutex);
    _fail_download_after = bytes;
}

void MemoryServer::set_server_key(std::string key) {
    std::lock_guard guard(_mutex);
    // The current key is kept apart from _options, which stays unchanged after construction and
    // can therefore be read without the lock. Sessions already logged in are not checked again.
    _server_key = std::move(key);
}

// Splits on slashes, drops empty and "." parts, and lets ".." remove the part before it:
// "a//b/../c/" becomes "/a/c". A ".." at the root is ignored, so the result cannot climb above
// "/", and an empty path gives "/". Map keys have this form, so lookups need it too.
std::string MemoryServer::normalize(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t position = 0;
    while (position <= path.size()) {
        // find returns npos for the last part; min turns that into the end of the string, and the
        // position after it ends the loop.
        const std::size_t next = std::min(path.find('/', position), path.size());
        const std::string part = path.substr(position, next - position);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        position = next + 1;
    }
    std::string result;
    for (const std::string& part : parts) result += "/" + part;
    return result.empty() ? "/" : result;
}

// Like the other private helpers on _nodes, it takes no lock: _mutex is not recursive, so the
// calling method must already hold it. The pointer stays valid until that entry is erased, because
// inserting into a std::map does not move its nodes.
MemoryServer::Node* MemoryServer::find(const std::string& normalized) {
    const auto found = _nodes.find(normalized);
    return found == _nodes.end() ? nullptr : &found->second;
}

const MemoryServer::Node* MemoryServer::find(const std::string& normalized) const {
    const auto found = _nodes.find(normalized);
    return found == _nodes.end() ? nullptr : &found->second;
}

bool MemoryServer::has_children(const std::string& normalized) const {
    const std::string prefix = normalized == "/" ? "/" : normalized + "/";
    // Keys are sorted, so if "/a" has any child, the first key at or after "/a/" is one. Searching
    // from "/a" itself could stop at a sibling such as "/a.txt", which sorts before "/a/".
    const auto next = _nodes.lower_bound(prefix);
    return next != _nodes.end() && inside(next->first, normalized);
}

MemoryServer::Node& MemoryServer::existing_dir(const std::string& normalized) {
    Node* node = find(normalized);
    if (node == nullptr) missing(normalized);
    if (!node->is_dir) throw ZuvexError("Pas un dossier : " + quoted(normalized));
    return *node;
}

void MemoryServer::make_parents(const std::string& normalized) {
    std::string prefix;
    const std::string parent = parent_of(normalized);
    // Starts after the leading slash and adds one part per turn: for the parent "/a/b", prefix
    // becomes "/a", then "/a/b".
    std::size_t position = 1;
    while (position <= parent.size() && parent != "/") {
        const std::size_t next = std::min(parent.find('/', position), parent.size());
        prefix += "/" + parent.substr(position, next - position);
        // try_emplace leaves an entry that is already there untouched, so existing folders keep
        // their mode and mtime.
        _nodes.try_emplace(prefix, Node{.is_dir = true, .mtime = now_seconds(), .mode = 0755});
        position = next + 1;
    }
}

void MemoryServer::put_file(const std::string& path, std::string bytes, std::optional<double> mtime) {
    const std::string normalized = normalize(path);
    std::lock_guard guard(_mutex);
    make_parents(normalized);
    // Replaces the whole node, so the mode returns to its default and the old readers_copy goes
    // with it. Streams already open keep the snapshot they hold.
    _nodes[normalized] = Node{.is_dir = false, .data = std::move(bytes), .mtime = mtime.value_or(now_seconds())};
}

std::optional<std::string> MemoryServer::file(const std::string& path) const {
    std::lock_guard guard(_mutex);
    const Node* node = find(normalize(path));
    if (node == nullptr || node->is_dir) return std::nullopt;
    return node->data;
}

bool MemoryServer::is_dir(const std::string& path) const {
    std::lock_guard guard(_mutex);
    const Node* node = find(normalize(path));
    return node != nullptr && node->is_dir;
}

void MemoryServer::log_in(const Site& site, const NetTuning& tuning, RemoteSession& session) {
    const MemoryDefects& defects = _options.defects;
    // A proxy type without a host counts as a direct connection.
    const bool proxied = tuning.proxy_type != "none" && !tuning.proxy_host.empty() && !defects.ignore_proxy;
    const std::string target = site.clean_host() + ":" + std::to_string(site.effective_port());
    // Computed before the proxy branch because both routes need it; they differ in the error they
    // raise when the server cannot be reached.
    const bool reachable = !_refuse.load() && site.clean_host() == _options.host && site.effective_port() == _options.port;
    if (proxied) {
        // The match is copied out so that the lock is released before the checks and the session
        // log call below.
        std::optional<MemoryProxy> proxy;
        {
            std::lock_guard guard(_mutex);
            // Port 0 means unset and falls back to 1080, the usual SOCKS port, for each proxy
            // type. Proxies are looked up on the server's own host name, and if two share a port
            // the one added last wins.
            const int port = tuning.proxy_port == 0 ? 1080 : tuning.proxy_port;
            for (const MemoryProxy& candidate : _proxies) {
                if (candidate.port == port && tuning.proxy_host == _options.host) proxy = candidate;
            }
        }
        if (!proxy) {
            ++_refused;
            throw std::system_error(std::make_error_code(std::errc::connection_refused),
                                    "Connexion au proxy refusée : " + tuning.proxy_host);
        }
        const bool http = tuning.proxy_type == "http";
        // Compares only whether each side is "http", so the SOCKS variants are interchangeable
        // here. A mismatch or bad proxy credentials do not add to _refused, which counts failures
        // to reach an endpoint.
        if (http != (proxy->type == "http")) throw ZuvexError("Le proxy ne parle pas ce protocole : " + tuning.proxy_type);
        if (!proxy->user.empty() && (tuning.proxy_user != proxy->user || tuning.proxy_password != proxy->password)) {
            throw ProxyAuthError(http ? "Authentification Proxy HTTP requise (HTTP 407) : HTTP/1.1 407 Proxy Authentication Required"
                                      : "Authentification SOCKS5 refusée par le proxy");
        }
        session.log("status", "Tunnel " + tuning.proxy_type + " ouvert vers " + target);
        if (!reachable) {
            ++_refused;
            throw ZuvexError("Le proxy n'a pas pu joindre " + target + " (connexion refusée)");
        }
    } else if (!reachable) {
        ++_refused;
        if (defects.refused_is_permanent) throw PermissionDeniedError("Connexion refusée : " + target);
        throw std::system_error(std::make_error_code(std::errc::connection_refused), "Connexion refusée : " + target);
    }

    // The slot is taken at the greeting, in one step, so simultaneous log-ins never overshoot the cap.
    const int cap = _max_connections.load();
    const int open_now = ++_open;
    // Incrementing before comparing gives each thread its own number: with a cap of 2 and two
    // sessions open, a third gets 3 and hands its slot back. Reading first and adding later would
    // let two threads both see room for one.
    if (cap > 0 && open_now > cap) {
        --_open;
        throw TooManyConnections("421 Trop de connexions (" + std::to_string(cap) + ")");
    }
    // A failed key check or log-in must return the slot, because the session never becomes
    // connected and its close will not call log_out.
    try {
        greet_and_authenticate(site, session);
    } catch (...) {
        --_open;
        throw;
    }
    // Raises the peak without a lock. When another thread changed it first, compare_exchange_weak
    // reloads peak and the loop compares again, stopping once the stored value is at least
    // open_now. It runs after authentication, so a failed log-in does not set a peak itself.
    for (int peak = _peak.load(); open_now > peak && !_peak.compare_exchange_weak(peak, open_now);) {
    }
    ++_total;
}

// The key check comes before the credentials, so a session that rejects the key stops before the
// USER and PASS lines are logged.
void MemoryServer::greet_and_authenticate(const Site& site, RemoteSession& session) {
    const MemoryDefects& defects = _options.defects;
    if (!_options.key_kind.empty() && !defects.skip_key_check) {
        std::string key;
        {
            std::lock_guard guard(_mutex);
            // Copied under the lock, which is released before check_fingerprint runs the session's
            // own code.
            key = _server_key;
        }
        session.check_fingerprint(_options.key_kind, key);
    }
    session.log("command", "USER " + site.user);
    session.log("command", "PASS ********");
    if (site.user != _options.user || site.password != _options.password) {
        session.log("response", "530 Authentification refusée");
        if (defects.wrong_password_retryable) throw ZuvexError("530 identifiants invalides");
        throw PermissionDeniedError("Authentification refusée : 530 identifiants invalides");
    }
    session.log("response", "230 Connecté");
}

// Must run once for each successful log_in; MemorySession::close ensures that through its
// _connected flag.
void MemoryServer::log_out() { --_open; }

std::vector<RemoteEntry> MemoryServer::list(const std::string& path) const {
    std::lock_guard guard(_mutex);
    const Node* folder = find(path);
    if (folder == nullptr) missing(path);
    if (!folder->is_dir) throw ZuvexError("Pas un dossier : " + quoted(path));
    std::vector<RemoteEntry> entries;
    const std::string prefix = path == "/" ? "/" : path + "/";
    // Keys sharing the prefix are contiguous in the map, so the walk covers the whole subtree and
    // filters by depth: listing "/a" skips "/a/b/c" because a slash follows the prefix. Entries
    // come out in byte order of their names.
    for (auto it = _nodes.lower_bound(prefix); it != _nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        if (it->first.find('/', prefix.size()) != std::string::npos) continue;  // deeper level
        RemoteEntry entry;
        entry.name = it->first.substr(prefix.size());
        entry.is_dir = it->second.is_dir;
        entry.size = static_cast<std::int64_t>(it->second.data.size());
        entry.mtime = it->second.mtime;
        entry.perms = mode_text(it->second.is_dir, it->second.mode);
        entry.owner = "tuser tuser";
        entries.push_back(std::move(entry));
    }
    return entries;
}

void MemoryServer::make_dir(const std::string& path) {
    std::lock_guard guard(_mutex);
    if (path == "/" || find(path) != nullptr) throw ZuvexError("Existe déjà : " + quoted(path));
    // The parent must already exist, unlike with put_file, which creates the missing ones.
    existing_dir(parent_of(path));
    _nodes[path] = Node{.is_dir = true, .mtime = now_seconds(), .mode = 0755};
}

void MemoryServer::remove_dir(const std::string& path) {
    std::lock_guard guard(_mutex);
    existing_dir(path);
    if (path == "/") throw ZuvexError("Impossible de supprimer la racine");
    if (has_children(path)) throw ZuvexError("Dossier non vide : " + quoted(path));
    _nodes.erase(path);
}

void MemoryServer::remove_file(const std::string& path) {
    std::lock_guard guard(_mutex);
    const Node* node = find(path);
    if (node == nullptr) missing(path);
    if (node->is_dir) throw ZuvexError("Est un dossier : " + quoted(path));
    _nodes.erase(path);
}

// Renames a file or a whole subtree under one lock, so other sessions see it either before or
// after. An existing target is replaced if it is of the same kind and, for a folder, empty. A
// write stream open on the old path fails at its next write, since it finds its file by path.
void MemoryServer::move(const std::string& from, const std::string& to) {
    std::lock_guard guard(_mutex);
    Node* source = find(from);
    if (source == nullptr || from == "/") missing(from);
    if (from == to) return;
    // Moving "/a" to "/a/b" would leave the subtree hanging below a folder that no longer exists.
    if (inside(to, from)) throw ZuvexError("Déplacement dans lui-même : " + quoted(to));
    existing_dir(parent_of(to));
    if (const Node* target = find(to)) {
        if (target->is_dir != source->is_dir) throw ZuvexError("Types différents : " + quoted(to));
        if (target->is_dir && has_children(to)) throw ZuvexError("Dossier non vide : " + quoted(to));
        // Erasing one map entry leaves pointers to the others valid, so source can still be used
        // afterwards.
        _nodes.erase(to);
    }
    // Nodes are taken out first and put back under new keys once the walk is over, so the loop
    // never meets an entry it has just inserted.
    std::vector<std::pair<std::string, Node>> moved;
    moved.emplace_back(to, std::move(*source));
    _nodes.erase(from);
    for (auto it = _nodes.lower_bound(from + "/"); it != _nodes.end() && inside(it->first, from);) {
        // Swaps the leading path and keeps the rest: moving "/a" to "/b" turns "/a/x/y" into "/b"
        // plus "/x/y".
        moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
        it = _nodes.erase(it);
    }
    for (auto& [path, node] : moved) _nodes[path] = std::move(node);
}

void MemoryServer::change_mode(const std::string& path, int mode) {
    std::lock_guard guard(_mutex);
    Node* node = find(path);
    if (node == nullptr) missing(path);
    // Keeps the permission bits plus setuid, setgid and sticky, and drops file-type bits a caller
    // may pass along.
    node->mode = mode & 07777;
}

std::optional<std::int64_t> MemoryServer::size_of(const std::string& path) const {
    std::lock_guard guard(_mutex);
    const Node* node = find(path);
    if (node == nullptr && _options.defects.size_of_missing_is_zero) return 0;
    // No value covers both a missing path and a folder, so callers cannot tell the two apart from
    // this answer.
    if (node == nullptr || node->is_dir) return std::nullopt;
    return static_cast<std::int64_t>(node->data.size());
}

std::optional<double> MemoryServer::mtime_of(const std::string& path) const {
    std::lock_guard guard(_mutex);
    const Node* node = find(path);
    if (node == nullptr) return std::nullopt;
    return node->mtime;
}

bool MemoryServer::set_mtime_of(const std::string& path, double seconds) {
    std::lock_guard guard(_mutex);
    Node* node = find(path);
    // Tested before the defect below, so even a lying server answers false for a missing file or
    // when setting times is switched off.
    if (node == nullptr || !_options.set_mtime) return false;
    if (_options.defects.set_mtime_lies) return true;
    node->mtime = seconds;
    return true;
}

std::pair<std::shared_ptr<const std::string>, std::optional<std::int64_t>> MemoryServer::open_for_read(const std::string& path) {
    std::lock_guard guard(_mutex);
    Node* node = find(path);
    if (node == nullptr) missing(path);
    if (node->is_dir) throw ZuvexError("Est un dossier : " + quoted(path));
    // The first read after a write makes the copy and later ones share it. Writers drop the node's
    // reference and never alter the string, so a stream that is already open keeps reading the
    // bytes from its opening.
    if (!node->readers_copy) node->readers_copy = std::make_shared<const std::string>(node->data);
    // exchange disarms the hook as it hands it over, so one download is affected. The checks above
    // come first: an open that throws leaves the failure armed for the next one.
    return {node->readers_copy, std::exchange(_fail_download_after, std::nullopt)};
}

std::optional<std::int64_t> MemoryServer::open_for_write(const std::string& path, std::int64_t offset, bool truncate) {
    std::lock_guard guard(_mutex);
    existing_dir(parent_of(path));
    Node* node = find(path);
    if (node != nullptr && node->is_dir) throw ZuvexError("Est un dossier : " + quoted(path));
    // A file created here appears in listings at once, before any byte is written. Taking the
    // address is fine because map nodes do not move.
    if (node == nullptr) node = &(_nodes[path] = Node{.is_dir = false, .mtime = now_seconds()});
    node->readers_copy.reset();
    // Truncation applies at offset 0 alone: resuming at offset 500 with truncate set keeps the
    // bytes already there. Segment writers at other offsets therefore do not erase each other's
    // data.
    if ((truncate && offset == 0) || _options.defects.truncate_on_offset_write) node->data.clear();
    // An offset equal to the size is a plain append and is accepted: with 100 bytes stored, 100
    // passes and 101 is refused.
    if (!_options.sparse_upload && offset > static_cast<std::int64_t>(node->data.size())) {
        throw ZuvexError("Position au-delà de la fin du fichier refusée : " + std::to_string(offset));
    }
    node->mtime = now_seconds();
    return std::exchange(_fail_upload_after, std::nullopt);
}

void MemoryServer::write_at(const std::string& path, std::int64_t offset, std::string_view bytes) {
    std::lock_guard guard(_mutex);
    Node* node = find(path);
    // The file is looked up again at each write, since another session may have deleted or renamed
    // it after the open.
    if (node == nullptr || node->is_dir) connection_reset("Fichier supprimé pendant l'envoi");
    // The offset must not be negative, as the cast would make it huge; open_write rejects negative
    // ones and stream positions only grow from there.
    const std::size_t start = static_cast<std::size_t>(offset);
    node->readers_copy.reset();
    // Grows the file and never shrinks it, filling a gap with zeros: 5 bytes at offset 20 of a
    // 10-byte file give 25 bytes, with 10 to 19 zero. A write in the middle leaves the tail alone.
    if (node->data.size() < start + bytes.size()) node->data.resize(start + bytes.size(), '\0');
    std::memcpy(node->data.data() + start, bytes.data(), bytes.size());
    node->mtime = now_seconds();
    _uploaded += static_cast<std::int64_t>(bytes.size());
}

// ---- streams ------------------------------------------------------------------------------

namespace {

// Delivers the range from _position up to _end of a shared snapshot, so reading needs no server
// lock. Both bounds are clamped to the data, and an offset past the end gives an empty stream. The
// initializers rely on the member order: _data, then _position, then _end.
class MemoryReadStream final : public ReadStream {
public:
    MemoryReadStream(MemorySession& session, std::shared_ptr<const std::string> data, std::size_t position,
                     std::size_t end, std::optional<std::int64_t> fail_after)
        : _session(session), _data(std::move(data)), _position(std::min(position, _data->size())),
          _end(std::clamp(end, _position, _data->size())), _fail_after(fail_after) {}
    ~MemoryReadStream() override { close(); }

    std::size_t readinto(std::span<char> buffer) override {
        if (_closed) throw std::logic_error("lecture sur un flux fermé");
        std::size_t count = std::min(buffer.size(), _end - _position);
        // With 5 bytes left before the cut and a buffer of 8, this call returns 5 and the next one
        // throws. A file of exactly 5 bytes therefore also fails, on the read that would have
        // reported the end.
        if (_fail_after) {
            if (*_fail_after <= 0) connection_reset("Connexion de données interrompue (lecture)");
            count = std::min<std::size_t>(count, static_cast<std::size_t>(*_fail_after));
            *_fail_after -= static_cast<std::int64_t>(count);
        }
        std::memcpy(buffer.data(), _data->data() + _position, count);
        _position += count;
        _session.server().count_download(static_cast<std::int64_t>(count));
        return count;
    }

    void close() override {
        if (_closed) return;
        _closed = true;
        // Stopping before _end is what counts as early; a stream read to its end closes without
        // side effects. The destructor closes too, so dropping a half-read stream has the same
        // result.
        if (_position < _end && _session.server().options().break_on_early_close) _session.broken = true;
        if (_position < _end && _session.server().options().defects.stale_bytes_after_early_close) {
            _session.leave_stale_bytes(_data->substr(_position, std::min<std::size_t>(1000, _end - _position)));
        }
    }

private:
    // Held by reference and used in close, so the session must outlive its streams.
    MemorySession& _session;
    std::shared_ptr<const std::string> _data;
    std::size_t _position;
    std::size_t _end;
    // Bytes still to deliver before the simulated cut; empty when no failure was armed.
    std::optional<std::int64_t> _fail_after;
    bool _closed = false;
};

// Writes sequentially from the opening offset, each call going straight to the server, so data is
// visible to other sessions before close. Nothing is buffered, and abort or destruction leaves the
// bytes already written in place.
class MemoryWriteStream final : public WriteStream {
public:
    MemoryWriteStream(MemoryServer& server, std::string path, std::int64_t offset, std::optional<std::int64_t> fail_after)
        : _server(server), _path(std::move(path)), _position(offset), _fail_after(fail_after) {}
    // Like a server on a cut data connection: what arrived stays, nothing is added.
    ~MemoryWriteStream() override { _done = true; }

    void write(std::span<const char> data) override {
        if (_done && _server.options().defects.silent_upload_failure) return;
        if (_done) throw std::logic_error("écriture sur un flux fermé");
        std::string_view bytes(data.data(), data.size());
        // A cut after 10 bytes with writes of 6: the first passes and leaves 4, the second stores
        // 4 and fails, so the file gains exactly 10. A write that uses up the allowance exactly
        // succeeds, and the failure waits for the next non-empty one.
        if (_fail_after && *_fail_after < static_cast<std::int64_t>(bytes.size())) {
            _server.write_at(_path, _position, bytes.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(0, *_fail_after))));
            _done = true;
            // _failed stays false on this path, so close returns quietly as well and the caller
            // sees no error at all.
            if (_server.options().defects.silent_upload_failure) return;
            _failed = true;
            connection_reset("Connexion de données interrompue (envoi)");
        }
        _server.write_at(_path, _position, bytes);
        _position += static_cast<std::int64_t>(bytes.size());
        if (_fail_after) *_fail_after -= static_cast<std::int64_t>(bytes.size());
    }

    void close() override {
        // Tested before _done because a cut write sets both. A caller that swallowed the error
        // from write gets it again here, while a close after abort returns without one.
        if (_failed) connection_reset("Connexion de données interrompue (envoi)");
        if (_done) return;
        _done = true;
        // The last chance to notice that the file vanished after the final write, or during an
        // upload with no writes.
        if (!_server.size_of(_path)) connection_reset("Fichier supprimé pendant l'envoi");
    }

    void abort() override { _done = true; }

private:
    MemoryServer& _server;
    std::string _path;
    std::int64_t _position;
    std::optional<std::int64_t> _fail_after;
    bool _done = false;
    bool _failed = false;
};

}  // namespace

// ---- session ------------------------------------------------------------------------------

MemorySession::MemorySession(Site site_, NetTuning tuning_, LogFn log_, TrustStore* trust_,
                             std::shared_ptr<MemoryServer> server)
    : RemoteSession(std::move(site_), std::move(tuning_), log_, trust_), _server(std::move(server)), _raw_log(std::move(log_)) {
    protocol = _server->options().protocol;
    if (_server->options().declare_sparse_upload) supports_sparse_upload = _server->options().sparse_upload;
    features = {"MEMORY"};
    feat_lines = {"Serveur en mémoire"};
    // Follows the configured key kind and is set before connecting, whether or not the key is
    // checked later.
    secure = !_server->options().key_kind.empty();
}

RemoteSession& MemorySession::connect() {
    // A second call is a no-op, so it does not take another connection slot.
    if (_connected) return *this;
    validate_host(site.host);
    validate_no_crlf(site.user, "utilisateur");
    validate_no_crlf(site.password, "mot de passe");
    // Calls the caller's log function directly instead of going through log.
    if (_server->options().defects.leak_password && _raw_log) _raw_log("command", "PASS " + site.password);
    if (_server->options().defects.leak_proxy_credentials && _raw_log && !tuning.proxy_user.empty()) {
        _raw_log("command", "Proxy-Authorization: Basic " + base64_encode(tuning.proxy_user + ":" + tuning.proxy_password));
    }
    _server->log_in(site, tuning, *this);
    // Set after log_in returns: if that throws, the session stays unconnected and close leaves the
    // server's count alone.
    _connected = true;
    home = MemoryServer::normalize(_server->options().home);
    // Each log-in starts at home, so a session that is closed and connected again loses its former
    // working folder.
    cwd = home;
    return *this;
}

void MemorySession::close() noexcept {
    if (!_connected) return;
    // Cleared first and tested above, so repeated calls, including the one from the destructor,
    // release the slot once.
    _connected = false;
    _server->log_out();
}

void MemorySession::require_connected() const {
    // A broken session fails here although it still holds its connection slot; close is what frees
    // it.
    if (!_connected || broken) throw std::system_error(std::make_error_code(std::errc::not_connected), "Session non connectée");
}

std::string MemorySession::checked(const std::string& path, std::string_view field) const {
    const MemoryDefects& defects = _server->options().defects;
    if (!defects.no_crlf_guard) validate_no_crlf(path, field);
    require_connected();
    // A relative path is resolved against cwd, which listdir changes, so the same text can name
    // different files over time.
    std::string normalized = MemoryServer::normalize(path.starts_with('/') ? path : join(cwd, path));
    if (defects.strip_trailing_blanks) {
        std::string trimmed;
        // Rebuilds the path part by part without trailing spaces: "/dir /a.txt  " becomes
        // "/dir/a.txt".
        for (std::size_t start = 1; start <= normalized.size();) {
            const std::size_t end = std::min(normalized.find('/', start), normalized.size());
            std::string part = normalized.substr(start, end - start);
            while (!part.empty() && part.back() == ' ') part.pop_back();
            trimmed += "/" + part;
            start = end + 1;
        }
        // Normalized again because trimming can leave an empty part or turn ". " into ".".
        normalized = MemoryServer::normalize(trimmed);
    }
    return normalized;
}

std::vector<RemoteEntry> MemorySession::listdir(const std::string& path) {
    std::lock_guard guard(lock);
    const std::string folder = checked(path);
    log("command", "LIST " + folder);
    std::vector<RemoteEntry> safe;
    for (RemoteEntry& entry : _server->list(folder)) {
        try {
            // Names are filtered one by one, so a bad entry is left out, and logged when the check
            // throws, without losing the rest of the listing.
            if (!validate_entry_name(entry.name)) continue;
        } catch (const SecurityError& error) {
            log("error", error.what());
            continue;
        }
        safe.push_back(std::move(entry));
    }
    if (_server->options().defects.dot_entries) {
        // Inserted after the name check so that it cannot filter them out.
        safe.insert(safe.begin(), {RemoteEntry{.name = ".", .is_dir = true}, RemoteEntry{.name = "..", .is_dir = true}});
    }
    // Reached only once the listing has succeeded, so a failed one leaves cwd as it was.
    if (!_server->options().defects.listdir_keeps_cwd) cwd = folder;
    return safe;
}

void MemorySession::mkdir(const std::string& path) { _server->make_dir(checked(path)); }
void MemorySession::rmdir(const std::string& path) { _server->remove_dir(checked(path)); }
void MemorySession::delete_file(const std::string& path) { _server->remove_file(checked(path)); }
void MemorySession::rename(const std::string& from, const std::string& to) {
    // Checked in its own statement so that the source is validated first; inside the call, the
    // order of the arguments would not be fixed.
    const std::string source = checked(from, "source");
    _server->move(source, checked(to, "destination"));
}
void MemorySession::chmod(const std::string& path, int mode) { _server->change_mode(checked(path), mode); }
std::optional<std::int64_t> MemorySession::size(const std::string& path) { return _server->size_of(checked(path)); }
std::optional<double> MemorySession::mtime(const std::string& path) { return _server->mtime_of(checked(path)); }
bool MemorySession::set_mtime(const std::string& path, double seconds) { return _server->set_mtime_of(checked(path), seconds); }
void MemorySession::noop() { require_connected(); }

std::unique_ptr<ReadStream> MemorySession::open_read(const std::string& path, ReadOptions options) {
    const std::string file = checked(path);
    auto [data, fail_after] = _server->open_for_read(file);
    const MemoryDefects& defects = _server->options().defects;
    // A negative offset is read as 0. One past the end is left for the stream to clamp.
    std::size_t start = static_cast<std::size_t>(std::max<std::int64_t>(0, options.offset));
    std::size_t end = data->size();
    // The end is exclusive: offset 10 and end 20 deliver 10 bytes. When it is not honored, the
    // stream runs on and the reader must stop by itself, which makes its close an early one.
    if (options.end && _server->options().honor_read_end) end = static_cast<std::size_t>(std::max<std::int64_t>(0, *options.end));
    if (defects.ignore_read_offset) start = 0;
    // Takes effect above 65536 bytes: a file of 65537 loses its last byte, one of 65536 is read
    // whole.
    if (defects.drop_last_byte && data->size() > 65536) end = std::min(end, data->size() - 1);
    if (!_stale.empty()) {
        // What an abandoned transfer left unread arrives first, as on a connection out of step.
        auto mixed = std::make_shared<std::string>(std::exchange(_stale, {}));
        // start is capped because append throws when the position lies past the end. The stale
        // bytes were taken by exchange above, so they spoil one read, and the requested end no
        // longer applies.
        mixed->append(*data, std::min(start, data->size()));
        end = mixed->size();
        return std::make_unique<MemoryReadStream>(*this, std::move(mixed), 0, end, fail_after);
    }
    return std::make_unique<MemoryReadStream>(*this, std::move(data), start, end, fail_after);
}

std::unique_ptr<WriteStream> MemorySession::open_write(const std::string& path, WriteOptions options) {
    const std::string file = checked(path);
    // Refused before the server is asked, so no file is created or truncated and an armed upload
    // failure is not used up.
    if (options.offset < 0) throw ZuvexError("Position négative : " + std::to_string(options.offset));
    const auto fail_after = _server->open_for_write(file, options.offset, options.truncate);
    return std::make_unique<MemoryWriteStream>(*_server, file, options.offset, fail_after);
}

}  // namespace zuvex::fakes
