/*
 * Turns SFTP handles into sequential streams that keep several requests outstanding, so a round
 * trip is not paid for each chunk. For reading, readinto() hands out the current reply; once that
 * is used up, request_more() refills the queue and take_next_reply() waits for its oldest request.
 * For writing, input is cut into full chunks, and acknowledgements are collected oldest first; a
 * refused one ends the stream through fail_write(). A writer must be finished with close(),
 * because its destructor calls abort(), which discards buffered bytes.
 */
#include "sessions/sftp/sftp_streams.h"

#include <algorithm>
#include <cstring>

#include "net/net_error.h"
#include "security/errors.h"

namespace zuvex {

using namespace sftp;

// Works on its own copy, lowered so that "No Space left" matches too. The lambda takes unsigned
// char because tolower() is undefined for negative values.
bool mentions_space_or_quota(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find("space") != std::string::npos || text.find("quota") != std::string::npos;
}

namespace {

// SFTP version 3 has no "disk full" status: OpenSSH's server answers ENOSPC with a bare "Failure".
// A failure on a file system with (almost) nothing left is taken for a full disk, so the transfer
// ends at once instead of retrying for minutes.
bool file_system_full(const std::system_error& error, const std::string& path, SftpClient* client) {
    constexpr std::uint64_t NEARLY_FULL = 1 << 20;
    if (client == nullptr || error.code() != std::errc::io_error) return false;
    const auto available = client->available_bytes(path);
    // If the server cannot tell its free space, the disk is not taken for full.
    return available && *available < NEARLY_FULL;
}

}  // namespace

void raise_sftp_write_error(const std::system_error& error, const std::string& path, SftpClient* client) {
    if (error.code() == std::errc::permission_denied) {
        throw PermissionDeniedError("Accès refusé en écriture SFTP sur " + path + " : " + error.what());
    }
    // The text is tested first, so the server is asked for its free space only when the message
    // says nothing.
    if (mentions_space_or_quota(error.what()) || file_system_full(error, path, client)) {
        throw StorageQuotaError("Espace disque saturé SFTP sur " + path + " : " + error.what());
    }
    throw NetError(error.code(), "Échec d'écriture SFTP sur " + path + " : " + error.what());
}

// ---- SftpReadStream ----

SftpReadStream::SftpReadStream(std::shared_ptr<SftpClient> client, std::string handle, std::uint64_t offset,
                               std::uint64_t read_ahead_end)
    : _client(std::move(client)), _handle(std::move(handle)), _next_offset(offset), _read_ahead_end(read_ahead_end) {}

SftpReadStream::~SftpReadStream() { close(); }

// Only appends the packet to `batch`; nothing leaves until the caller sends it.
SftpReadStream::PendingRead SftpReadStream::send_read(std::uint64_t offset, std::uint32_t length, std::string& batch) {
    const std::uint32_t id = _client->next_id();
    PacketWriter packet(FXP_READ, id);
    packet.str(_handle).u64(offset).u32(length);
    batch += packet.finish();
    return {id, offset, length};
}

void SftpReadStream::request_more() {
    std::string batch;
    const std::uint64_t chunk = _client->read_chunk();
    const std::size_t wanted = reads_wanted(chunk);
    // With 256 KiB chunks and 600 KiB left in the range, this queues 256, 256 and 88 KiB, depth
    // permitting.
    while (_in_flight.size() < wanted && _next_offset < _read_ahead_end) {
        const auto length = static_cast<std::uint32_t>(std::min(chunk, _read_ahead_end - _next_offset));
        _in_flight.push_back(send_read(_next_offset, length, batch));
        _next_offset += length;
    }
    // Past the read-ahead range: one request at a time, until the server says end of file.
    if (_in_flight.empty()) {
        // This also guarantees that take_next_reply() finds a request at the front of the queue.
        const auto length = static_cast<std::uint32_t>(chunk);
        _in_flight.push_back(send_read(_next_offset, length, batch));
        _next_offset += length;
    }
    if (!batch.empty()) _client->send(batch);
}

std::size_t SftpReadStream::reads_wanted(std::uint64_t chunk) const {
    // Rounds up: 4 MiB in chunks of 255 KiB makes 17 requests. The clamp keeps at least one.
    const std::uint64_t reads = (_read_ahead.bytes() + chunk - 1) / chunk;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(reads, 1, MAX_READS_IN_FLIGHT));
}

void SftpReadStream::take_next_reply() {
    const PendingRead front = _in_flight.front();
    _in_flight.pop_front();
    // Waiting by id keeps the data in file order even if the server answers out of order.
    OwnedReply reply = _client->wait(front.id);
    if (reply.type == FXP_STATUS) {
        const Status status = parse_status(reply.body);
        if (status.code != FX_EOF) throw_status(status, _client->secrets);
        _eof = true;
        return;
    }
    if (reply.type != FXP_DATA) throw SftpProtocolError("Réponse SFTP invalide : DATA attendu");
    const auto data = parse_data(reply.body);
    // Extra bytes would overlap the range of the next request and be delivered twice.
    if (data.size() > front.length) throw SftpProtocolError("Réponse SFTP invalide : trop de données");
    // Treated as the end; otherwise the short-read branch would ask for the same range again
    // without progress.
    if (data.empty()) {
        _eof = true;
        return;
    }
    if (data.size() < front.length) {
        // A short read (the server's own limit, or the end of a file that is still growing):
        // ask for the rest at once, ahead of everything else in flight.
        std::string batch;
        // If 32768 bytes were asked at offset 0 and 20000 came, this asks for 12768 at offset
        // 20000. _next_offset stays put, as it already counts the whole range.
        _in_flight.push_front(send_read(front.offset + data.size(), static_cast<std::uint32_t>(front.length - data.size()), batch));
        _client->send(batch);
    }
    _read_ahead.delivered(data.size(), _client->round_trip());
    // Kept as an index and computed before the move below, since moving the string may relocate
    // its bytes.
    _current_pos = static_cast<std::size_t>(data.data() - reply.body.data());
    _current_end = _current_pos + data.size();
    _current = std::move(reply.body);
}

std::size_t SftpReadStream::readinto(std::span<char> buffer) {
    if (_closed) throw NetError(std::make_error_code(std::errc::bad_file_descriptor), "Flux SFTP fermé");
    while (_current_pos == _current_end) {
        // Reached only when the current reply is used up, so data received before the end is still
        // delivered. An empty buffer sends no request.
        if (_eof || buffer.empty()) return 0;
        request_more();
        take_next_reply();
    }
    const std::size_t n = std::min(buffer.size(), _current_end - _current_pos);
    std::memcpy(buffer.data(), _current.data() + _current_pos, n);
    _current_pos += n;
    return n;
}

void SftpReadStream::shorten(std::int64_t end) {
    // Can only lower the limit, and requests already sent are not withdrawn.
    _read_ahead_end = std::min(_read_ahead_end, static_cast<std::uint64_t>(std::max<std::int64_t>(0, end)));
}

void SftpReadStream::close() {
    if (_closed) return;
    _closed = true;
    for (const PendingRead& read : _in_flight) _client->forget(read.id);
    _in_flight.clear();
    _client->close_handle_quietly(_handle);
}

// ---- SftpWriteStream ----

SftpWriteStream::SftpWriteStream(std::shared_ptr<SftpClient> client, std::string handle, std::uint64_t offset,
                                 std::string path)
    : _client(std::move(client)), _handle(std::move(handle)), _offset(offset), _path(std::move(path)) {}

SftpWriteStream::~SftpWriteStream() { abort(); }

void SftpWriteStream::ensure_open() const {
    if (_closed) throw NetError(std::make_error_code(std::errc::bad_file_descriptor), "Flux SFTP fermé");
}

void SftpWriteStream::write(std::span<const char> data) {
    ensure_open();
    const std::size_t chunk = _client->write_chunk();
    if (!_pending.empty()) {
        // _pending is always shorter than a chunk here, so the subtraction cannot wrap. With a
        // chunk of 32768, 30000 pending and 40000 new bytes, 2768 complete the first request, one
        // full chunk follows and 4464 bytes stay pending.
        const std::size_t take = std::min(chunk - _pending.size(), data.size());
        _pending.append(data.data(), take);
        data = data.subspan(take);
        if (_pending.size() < chunk) return;
        send_write(_pending);
        _pending.clear();
    }
    while (data.size() >= chunk) {
        send_write(data.first(chunk));
        data = data.subspan(chunk);
    }
    _pending.assign(data.data(), data.size());
}

void SftpWriteStream::send_write(std::span<const char> data) {
    const std::uint32_t id = _client->next_id();
    PacketWriter packet(FXP_WRITE, id);
    packet.str(_handle).u64(_offset).u32(static_cast<std::uint32_t>(data.size()));
    // The bytes are copied into the packet, so the caller may reuse or clear its buffer on return.
    std::memcpy(packet.append_raw(data.size()), data.data(), data.size());
    _client->send(packet.finish());
    _acks.push_back(id);
    _offset += data.size();
    // Picks up what has already arrived, so a refusal surfaces early. The loop below then blocks
    // only from the 129th outstanding write on.
    collect_acks(false);
    while (_acks.size() > MAX_WRITES_IN_FLIGHT) collect_acks(true);
}

void SftpWriteStream::check_ack(const OwnedReply& reply) {
    try {
        _client->expect(reply, FXP_STATUS);
    } catch (const std::system_error& error) {
        fail_write(error);
    }
}

void SftpWriteStream::collect_acks(bool block) {
    while (!_acks.empty()) {
        std::optional<OwnedReply> reply;
        if (block) {
            reply = _client->wait(_acks.front());
        } else {
            reply = _client->take_ready(_acks.front());
            if (!reply) return;
        }
        // Removed before the check: on failure abort() forgets the ids still queued, and this
        // reply has already been taken.
        _acks.pop_front();
        check_ack(*reply);
        if (block) return;
    }
}

void SftpWriteStream::fail_write(const std::system_error& error) {
    // The upload is lost: drop what is in flight and release the handle, then report.
    abort();
    _client->close_handle_quietly(_handle);
    // _client is still set after abort(), so the free space can be queried here.
    raise_sftp_write_error(error, _path, _client.get());
}

void SftpWriteStream::close() {
    if (_closed) return;
    try {
        // The last bytes, fewer than a full chunk, have waited in _pending and go out now.
        if (!_pending.empty()) {
            send_write(_pending);
            _pending.clear();
        }
        while (!_acks.empty()) collect_acks(true);
    } catch (...) {
        // fail_write() has already aborted the stream; other failures, such as one while sending,
        // have not.
        if (!_closed) abort();
        throw;
    }
    // Set before the CLOSE request, so if that fails neither a second close() nor the destructor
    // tries again.
    _closed = true;
    try {
        _client->close_handle(_handle);
    } catch (const std::system_error& error) {
        raise_sftp_write_error(error, _path, _client.get());
    }
}

void SftpWriteStream::abort() {
    // After a completed close() this returns at once, which lets the destructor call it
    // unconditionally.
    if (_closed) return;
    _closed = true;
    for (const std::uint32_t id : _acks) _client->forget(id);
    _acks.clear();
    _pending.clear();
}

}  // namespace zuvex
