/*
 * Sends SFTP requests over one SSH channel and pairs replies with them by id. An operation takes
 * an id from next_id, encodes a packet and hands it to send; pump cuts the received bytes into
 * replies and files them in _arrived, where wait or take_ready collects them. expect turns an
 * error status into an exception. An exception while writing or pumping sets _dead, and from then
 * on send and pump refuse to touch the channel. The constructor exchanges INIT and VERSION first,
 * because the extensions found there decide which requests later methods may use.
 */
#include "sessions/sftp/sftp_client.h"

#include "security/redact.h"

#include <algorithm>
#include <deque>
#include <system_error>

#include "net/net_error.h"

namespace zuvex::sftp {

namespace {

// READDIR requests in flight while a folder is listed: enough to cover a loopback or LAN round
// trip many times over, few enough that a small folder costs the server nothing.
constexpr std::size_t READDIR_WINDOW = 16;

// OpenSSH's server takes requests of up to 256 KiB; bigger ones would not be served whole.
constexpr std::uint64_t LARGEST_CHUNK = 256 * 1024;

// Codes without a case of their own, FX_FAILURE among them, become io_error. FX_EOF does too, so a
// caller for whom the end is a normal result must look at the code before it calls expect, as
// list() does.
std::errc status_errc(std::uint32_t code) {
    switch (code) {
    case FX_EOF: return std::errc::io_error;
    case FX_NO_SUCH_FILE: return std::errc::no_such_file_or_directory;
    case FX_PERMISSION_DENIED: return std::errc::permission_denied;
    case FX_BAD_MESSAGE: return std::errc::bad_message;
    case FX_NO_CONNECTION: return std::errc::not_connected;
    case FX_CONNECTION_LOST: return std::errc::connection_aborted;
    case FX_OP_UNSUPPORTED: return std::errc::operation_not_supported;
    default: return std::errc::io_error;
    }
}

const char* status_default_text(std::uint32_t code) {
    switch (code) {
    case FX_EOF: return "End of file";
    case FX_NO_SUCH_FILE: return "No such file";
    case FX_PERMISSION_DENIED: return "Permission denied";
    case FX_BAD_MESSAGE: return "Bad message";
    case FX_NO_CONNECTION: return "No connection";
    case FX_CONNECTION_LOST: return "Connection lost";
    case FX_OP_UNSUPPORTED: return "Operation unsupported";
    default: return "Failure";
    }
}

}  // namespace

// Text that came from the server goes through redact_secrets before it enters the exception; the
// fallback used for an empty message is one of our own literals.
void throw_status(const Status& status, const std::vector<std::string>& secrets) {
    throw NetError(std::make_error_code(status_errc(status.code)),
                   status.message.empty() ? status_default_text(status.code) : redact_secrets(status.message, secrets));
}

SftpClient::SftpClient(SshTransport& transport, std::chrono::milliseconds timeout)
    : _timeout(timeout), _channel(transport.open_session_channel(timeout)) {
    // The reader works on *_channel, so the channel has to exist first and must outlive it.
    _reader = std::make_unique<ChannelReader>(*_channel);
    _channel->subsystem("sftp");
    PacketWriter init(FXP_INIT);
    init.u32(VERSION);
    send(init.finish());
    // VERSION carries no id: it is the first reply, filed under id 0.
    const OwnedReply version_reply = wait(0);
    if (version_reply.type != FXP_VERSION) throw SftpProtocolError("Réponse SFTP invalide : VERSION attendu");
    const VersionReply version = parse_version(version_reply.body);
    // Only the extension names matter here; the data string paired with each is not looked at.
    for (const auto& [name, data] : version.extensions) {
        if (name == "posix-rename@openssh.com") _posix_rename = true;
        if (name == "limits@openssh.com") _has_limits = true;
        if (name == "statvfs@openssh.com") _has_statvfs = true;
    }
    // Asked only when advertised. An error status in answer makes expect throw, and the
    // construction fails with it.
    if (_has_limits) {
        const std::uint32_t id = next_id();
        PacketWriter packet(FXP_EXTENDED, id);
        packet.str("limits@openssh.com");
        const OwnedReply reply = request(packet, id);
        expect(reply, FXP_EXTENDED_REPLY);
        const Limits limits = parse_limits(reply.body);
        // 0 means "no limit announced": keep the protocol's safe 32 KiB then.
        if (limits.max_read_length > 0) _read_chunk = std::min(limits.max_read_length, LARGEST_CHUNK);
        // Both sizes follow the same rule: an announced 100,000 is kept, 1 MiB is cut to 262,144,
        // and 0 leaves the default of 32,768.
        if (limits.max_write_length > 0) _write_chunk = std::min(limits.max_write_length, LARGEST_CHUNK);
    }
}

// Members are destroyed in reverse order of declaration, so _reader goes before the _channel it
// was built on. Keep that order in the class.
SftpClient::~SftpClient() = default;

// Called by send and pump, not by wait: a reply already filed in _arrived can still be collected
// after the connection died.
void SftpClient::ensure_usable() const {
    if (_dead) throw NetError(std::make_error_code(std::errc::connection_aborted), "Connexion SFTP inutilisable");
}

void SftpClient::send(const std::string& packets) {
    ensure_usable();
    try {
        _channel->write(packets);
    } catch (...) {
        // A failed write may have left part of a packet on the channel. Anything sent after it
        // would be read by the server as the rest of that packet, so the client stops for good.
        _dead = true;
        throw;
    }
}

// One call may file several replies, or none when only part of a packet has come. It does not know
// which id its caller wants; wait and take_ready look in _arrived afterwards.
void SftpClient::pump(bool block, std::optional<std::chrono::steady_clock::time_point> deadline) {
    ensure_usable();
    try {
        _reader->fill(block, deadline);
        for (;;) {
            const auto data = _reader->data();
            const std::size_t size = complete_packet_size(data);
            // The bytes of an unfinished packet stay in the reader, and the next fill adds to
            // them.
            if (size == 0) break;
            const Reply reply = split_reply(data.first(size));
            // erase returns 1 for an id given to forget: the reply is dropped and the id leaves
            // the set. Otherwise the body is copied, because reply.body is a view into the
            // reader's buffer and must not be used after consume.
            if (!_forgotten.erase(reply.id)) {
                _arrived[reply.id] = OwnedReply{reply.type, std::string(reply.body.data(), reply.body.size())};
            }
            _reader->consume(size);
        }
        // Tested after the loop, so that complete replies received ahead of the end of stream are
        // filed before the exception leaves.
        if (_reader->eof()) {
            throw NetError(std::make_error_code(std::errc::connection_reset), "Canal SFTP fermé par le serveur");
        }
    } catch (...) {
        // Reached on whatever fill throws, on a malformed packet and on the end of stream: in each
        // case the position in the reply stream can no longer be relied on.
        _dead = true;
        throw;
    }
}

OwnedReply SftpClient::wait(std::uint32_t id) {
    // Fixed once for the whole wait. With a time-out of 30 s, replies to other ids arriving after
    // 10 s and 20 s do not push the limit beyond 30 s.
    const auto deadline = std::chrono::steady_clock::now() + _timeout;
    for (;;) {
        if (auto ready = _arrived.find(id); ready != _arrived.end()) {
            OwnedReply reply = std::move(ready->second);
            // A reply can be collected once. A second wait for the same id would pump until the
            // deadline.
            _arrived.erase(ready);
            return reply;
        }
        pump(true, deadline);
    }
}

// An empty result means "not yet", not a failure; errors of the channel still come out of pump as
// exceptions.
std::optional<OwnedReply> SftpClient::take_ready(std::uint32_t id) {
    if (_arrived.find(id) == _arrived.end()) pump(false);
    auto ready = _arrived.find(id);
    if (ready == _arrived.end()) return std::nullopt;
    OwnedReply reply = std::move(ready->second);
    _arrived.erase(ready);
    return reply;
}

// A reply already filed is discarded now; otherwise pump discards it on arrival. Call it only for
// an id that was sent and not yet collected, or the id stays in _forgotten with no reply to remove
// it.
void SftpClient::forget(std::uint32_t id) {
    if (_arrived.erase(id) == 0) _forgotten.insert(id);
}

void SftpClient::expect(const OwnedReply& reply, std::uint8_t expected) const {
    if (reply.type == FXP_STATUS) {
        const Status status = parse_status(reply.body);
        // OK is accepted only where a status is the expected answer. If OPEN were answered with
        // FX_OK, expected would be FXP_HANDLE, and throw_status would raise io_error, since code 0
        // falls to the default case.
        if (status.code == FX_OK && expected == FXP_STATUS) return;
        throw_status(status, secrets);
    }
    if (reply.type != expected) throw SftpProtocolError("Réponse SFTP invalide : type inattendu");
}

// `id` must be the one encoded in `packet`, since wait looks for nothing else.
OwnedReply SftpClient::request(PacketWriter& packet, std::uint32_t id) {
    const auto start = std::chrono::steady_clock::now();
    send(packet.finish());
    OwnedReply reply = wait(id);
    // Keeps the minimum, so one slow answer does not raise the estimate. The pipelined paths call
    // send and wait directly and leave it alone, as their replies also wait behind other requests.
    _round_trip = std::min(_round_trip, std::chrono::steady_clock::now() - start);
    return reply;
}

std::string SftpClient::realpath(const std::string& path) {
    const std::uint32_t id = next_id();
    PacketWriter packet(FXP_REALPATH, id);
    packet.str(path);
    const OwnedReply reply = request(packet, id);
    expect(reply, FXP_NAME);
    const auto names = parse_name(reply.body);
    if (names.empty()) throw SftpProtocolError("Réponse SFTP invalide : REALPATH sans nom");
    return names.front().filename;
}

Attrs SftpClient::stat(const std::string& path) { return attrs_request(FXP_STAT, path); }

Attrs SftpClient::lstat(const std::string& path) { return attrs_request(FXP_LSTAT, path); }

Attrs SftpClient::fstat(const std::string& handle) { return attrs_request(FXP_FSTAT, handle); }

// Paths and handles are both encoded as length-prefixed strings, so one body serves the three
// requests; the packet type tells the server which of them it got.
Attrs SftpClient::attrs_request(PacketType type, const std::string& path_or_handle) {
    const std::uint32_t id = next_id();
    PacketWriter packet(type, id);
    packet.str(path_or_handle);
    const OwnedReply reply = request(packet, id);
    expect(reply, FXP_ATTRS);
    return parse_attrs(reply.body);
}

std::string SftpClient::open(const std::string& path, std::uint32_t flags) {
    const std::uint32_t id = next_id();
    PacketWriter packet(FXP_OPEN, id);
    // Empty attributes encode as a flags word of 0 with no fields, which leaves the permissions of
    // a new file to the server. The caller owns the returned handle and has to close it.
    Attrs attrs;
    packet.str(path).u32(flags).attrs(attrs);
    const OwnedReply reply = request(packet, id);
    expect(reply, FXP_HANDLE);
    return parse_handle(reply.body);
}

void SftpClient::close_handle(const std::string& handle) {
    const std::uint32_t id = next_id();
    PacketWriter packet(FXP_CLOSE, id);
    packet.str(handle);
    expect_ok(request(packet, id));
}

// Meant for clean-up while another exception is in progress: it neither throws nor waits. The id
// goes to forget so that pump drops the status instead of keeping it in _arrived.
void SftpClient::close_handle_quietly(const std::string& handle) noexcept {
    try {
        const std::uint32_t id = next_id();
        PacketWriter packet(FXP_CLOSE, id);
        packet.str(handle);
        send(packet.finish());
        forget(id);
    } catch (const std::exception&) {
        // The connection is gone: the server drops the handle with it.
    }
}

std::vector<NameEntry> SftpClient::list(const std::string& path) {
    std::uint32_t id = next_id();
    PacketWriter open_packet(FXP_OPENDIR, id);
    open_packet.str(path);
    OwnedReply reply = request(open_packet, id);
    expect(reply, FXP_HANDLE);
    const std::string handle = parse_handle(reply.body);
    // OpenSSH answers at most 100 names per READDIR: one request at a time, a folder of 100,000
    // entries is a thousand round trips. Several stay in flight instead; the server answers them
    // in order, each with the next names, and every one after the end with EOF.
    std::deque<std::uint32_t> in_flight;
    // Records the ids in sending order and joins the packets, so that a whole window costs one
    // channel write.
    auto ask = [&](std::size_t count) {
        std::string packets;
        for (std::size_t i = 0; i < count; ++i) {
            in_flight.push_back(next_id());
            PacketWriter packet(FXP_READDIR, in_flight.back());
            packet.str(handle);
            packets += packet.finish();
        }
        send(packets);
    };
    std::vector<NameEntry> entries;
    try {
        ask(READDIR_WINDOW);
        for (;;) {
            // Waiting for the oldest request first keeps the names in the server's order; later
            // replies that come early stay in _arrived.
            reply = wait(in_flight.front());
            in_flight.pop_front();
            // The end of the folder arrives as a status, which expect would turn into an
            // exception, so it is tested first.
            if (reply.type == FXP_STATUS && parse_status(reply.body).code == FX_EOF) break;
            expect(reply, FXP_NAME);
            auto batch = parse_name(reply.body);
            std::move(batch.begin(), batch.end(), std::back_inserter(entries));
            // One request replaces each one answered, which keeps 16 in flight. For 250 names at
            // 100 per reply, 19 requests go out: three bring names, the fourth brings EOF, and the
            // other 15 are forgotten below.
            ask(1);
        }
    } catch (...) {
        // Without this, replies still on their way would pile up in _arrived with nobody to
        // collect them.
        for (const std::uint32_t pending : in_flight) forget(pending);
        close_handle_quietly(handle);
        throw;
    }
    for (const std::uint32_t pending : in_flight) forget(pending);
    // On the normal path the close waits for its status, so a refusal reaches the caller.
    close_handle(handle);
    return entries;
}

void SftpClient::mkdir(const std::string& path) {
    const std::uint32_t id = next_id();
    PacketWriter packet(FXP_MKDIR, id);
    packet.str(path).attrs(Attrs{});
    expect_ok(request(packet, id));
}

void SftpClient::rmdir(const std::string& path) {
    const std::uint32_t id = next_id();
    PacketWriter packet(FXP_RMDIR, id);
    packet.str(path);
    expect_ok(request(packet, id));
}

void SftpClient::remove(const std::string& path) {
    const std::uint32_t id = next_id();
    PacketWriter packet(FXP_REMOVE, id);
    packet.str(path);
    expect_ok(request(packet, id));
}

// The id is taken before the branch and used by whichever request is sent. In the extended form
// the extension's name comes first, then its two arguments.
void SftpClient::rename(const std::string& from, const std::string& to) {
    const std::uint32_t id = next_id();
    if (_posix_rename) {
        PacketWriter packet(FXP_EXTENDED, id);
        packet.str("posix-rename@openssh.com").str(from).str(to);
        expect_ok(request(packet, id));
        return;
    }
    PacketWriter packet(FXP_RENAME, id);
    packet.str(from).str(to);
    expect_ok(request(packet, id));
}

// Absent means unknown, not full. Every exception is swallowed here, but a channel failure has set
// _dead by then, so the next request reports it.
std::optional<std::uint64_t> SftpClient::available_bytes(const std::string& path) noexcept {
    if (!_has_statvfs || _dead) return std::nullopt;
    try {
        const std::uint32_t id = next_id();
        PacketWriter packet(FXP_EXTENDED, id);
        packet.str("statvfs@openssh.com").str(path);
        const OwnedReply reply = request(packet, id);
        expect(reply, FXP_EXTENDED_REPLY);
        const FileSystemStats stats = parse_statvfs(reply.body);
        // statvfs counts blocks in units of the fragment size; the block size stands in when that
        // is 0. With 1,000 available blocks, fragments of 4,096 and blocks of 1 MiB, the result is
        // 4,096,000 bytes.
        const std::uint64_t unit = stats.fragment_size != 0 ? stats.fragment_size : stats.block_size;
        return stats.available_blocks * unit;
    } catch (...) {
        return std::nullopt;
    }
}

// Only the fields set in `attrs` are encoded, so the request names nothing else to change.
void SftpClient::setstat(const std::string& path, const Attrs& attrs) {
    const std::uint32_t id = next_id();
    PacketWriter packet(FXP_SETSTAT, id);
    packet.str(path).attrs(attrs);
    expect_ok(request(packet, id));
}

std::string SftpClient::readlink(const std::string& path) {
    const std::uint32_t id = next_id();
    PacketWriter packet(FXP_READLINK, id);
    packet.str(path);
    const OwnedReply reply = request(packet, id);
    expect(reply, FXP_NAME);
    const auto names = parse_name(reply.body);
    if (names.empty()) throw SftpProtocolError("Réponse SFTP invalide : READLINK sans nom");
    return names.front().filename;
}

std::vector<LinkResolution> SftpClient::resolve_links(const std::vector<std::string>& paths, std::size_t window) {
    struct Pending {
        std::size_t index;
        std::uint32_t readlink_id;
        std::uint32_t stat_id;
    };
    // Sized up front: each path owns the slot of its index, and a path whose requests are refused
    // keeps an empty result.
    std::vector<LinkResolution> results(paths.size());
    std::deque<Pending> in_flight;
    std::size_t next = 0;
    while (next < paths.size() || !in_flight.empty()) {
        std::string batch;
        // A window of 0 is raised to 1; otherwise nothing would be queued and front() below would
        // be called on an empty deque. With 3 paths and a window of 2, the first pass sends 4
        // packets, the second 2, the third none.
        for (; next < paths.size() && in_flight.size() < std::max<std::size_t>(1, window); ++next) {
            // Braces evaluate their items from left to right, so the READLINK id is the lower of
            // the two.
            const Pending pending{next, next_id(), next_id()};
            PacketWriter readlink_packet(FXP_READLINK, pending.readlink_id);
            batch += readlink_packet.str(paths[next]).finish();
            PacketWriter stat_packet(FXP_STAT, pending.stat_id);
            batch += stat_packet.str(paths[next]).finish();
            in_flight.push_back(pending);
        }
        if (!batch.empty()) send(batch);
        const Pending done = in_flight.front();
        in_flight.pop_front();
        LinkResolution& result = results[done.index];
        // The two replies have separate try blocks, so a refused READLINK does not lose the
        // attributes. It also means the STAT reply is still collected and does not stay behind in
        // _arrived.
        try {
            const OwnedReply reply = wait(done.readlink_id);
            expect(reply, FXP_NAME);
            const auto names = parse_name(reply.body);
            if (!names.empty()) result.target = names.front().filename;
        } catch (const std::system_error&) {
            // The server refused it: no target to show.
        }
        try {
            const OwnedReply reply = wait(done.stat_id);
            expect(reply, FXP_ATTRS);
            result.attrs = parse_attrs(reply.body);
        } catch (const std::system_error&) {
            // A dangling link.
        }
    }
    return results;
}

}  // namespace zuvex::sftp
