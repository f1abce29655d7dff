/*
 * Moves the bytes of one transfer over its data connection and, at the end, brings the session's
 * control connection back in step for the next command. Both streams own the data connection but
 * hold the session by reference, so the session must outlive them. Data passes straight through,
 * or through a zlib stream when compression is on. A normal close ends the data connection first
 * and then collects the server's final reply, while an early stop goes through after_abort()
 * instead. Both close() methods mark the session broken if the client is already gone.
 */
#include "sessions/ftp/ftp_streams.h"

#include <algorithm>
#include <cstring>

#include <sys/socket.h>

#include "sessions/ftp/ftp_reply.h"
#include "sessions/ftp/ftp_session.h"
#include "sessions/session_errors.h"

namespace zuvex {

// --- FtpReadStream --------------------------------------------------------------------------------

FtpReadStream::FtpReadStream(FtpSession& session, std::unique_ptr<ByteStream> conn, bool compressed)
    : _session(session), _conn(std::move(conn)), _compressed(compressed) {
    if (_compressed) {
        if (inflateInit(&_z) != Z_OK) throw FtpError("Initialisation de la décompression MODE Z impossible");
        _z_ready = true;
        _zin.resize(ZBLOCK);
    }
}

// A destructor must not throw, yet close() can, since the final reply may be a failure. Callers
// who need that result must call close() themselves.
FtpReadStream::~FtpReadStream() {
    try {
        close();
    } catch (...) {
    }
    if (_z_ready) inflateEnd(&_z);
}

// Returns 0 at the end of the data, but also for a closed stream or an empty buffer. Without
// compression one call makes at most one receive, so short counts are normal.
std::size_t FtpReadStream::readinto(std::span<char> buffer) {
    if (_closed || buffer.empty()) return 0;
    if (_compressed) return _read_compressed(buffer);
    if (_eof) return 0;
    const std::size_t got = _conn->read_some(buffer);
    if (got == 0) _eof = true;
    return got;
}

// Serves bytes from _pending and refills it once it is used up, so a large expansion is handed out
// over several calls. The outer loop repeats because a received block can inflate to nothing, and
// returning 0 then would look like the end of the file.
std::size_t FtpReadStream::_read_compressed(std::span<char> buffer) {
    while (_pending_pos == _pending.size()) {
        _pending.clear();
        _pending_pos = 0;
        if (_eof) return 0;
        const std::size_t got = _conn->read_some(std::span<char>(_zin.data(), _zin.size()));
        if (got == 0) _eof = true;
        _z.next_in = reinterpret_cast<Bytef*>(_zin.data());
        _z.avail_in = static_cast<uInt>(got);
        // Inflate everything received (or, at the end, whatever the inflater still holds).
        char out[65536];
        do {
            _z.next_out = reinterpret_cast<Bytef*>(out);
            _z.avail_out = sizeof out;
            // Z_FINISH after the connection's end asks for the remaining output. Z_BUF_ERROR means
            // that no progress was possible, which is not corruption.
            const int rc = inflate(&_z, got == 0 ? Z_FINISH : Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                throw FtpError("Données MODE Z corrompues");
            }
            _pending.insert(_pending.end(), out, out + (sizeof out - _z.avail_out));
            if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && _z.avail_out == sizeof out)) break;
        } while (_z.avail_in > 0 || _z.avail_out == 0);
        if (_eof && _pending.empty()) return 0;
    }
    const std::size_t n = std::min(buffer.size(), _pending.size() - _pending_pos);
    std::memcpy(buffer.data(), _pending.data() + _pending_pos, n);
    _pending_pos += n;
    return n;
}

void FtpReadStream::close() {
    if (_closed) return;
    _closed = true;
    // _eof is set by a zero-byte receive, so a caller who read exactly 1000 of 1000 bytes can
    // arrive here with it still false; the probe below then gets 0 and the end counts as natural.
    // Compressed streams get no probe: they need both _eof and a used-up _pending.
    bool natural = _eof && _pending_pos == _pending.size();
    if (!natural && !_compressed && _conn) {
        // The caller may have stopped exactly at the end: one more byte tells.
        try {
            _conn->set_timeout(std::chrono::milliseconds(1500));
            char probe;
            natural = _conn->read_some(std::span<char>(&probe, 1)) == 0;
        } catch (...) {
            natural = false;
        }
    }
    ZuvexMixin* client = _session.client();
    if (client == nullptr) {
        _conn.reset();
        _session.broken = true;
        return;
    }
    if (natural) {
        client->_data_close(std::move(_conn), true);
        // The final reply must be read here, or the next command would take it for its own.
        client->voidresp();
    } else {
        client->_data_close(std::move(_conn), false);
        _session.after_abort();
    }
}

// --- FtpWriteStream -------------------------------------------------------------------------------

FtpWriteStream::FtpWriteStream(FtpSession& session, std::unique_ptr<ByteStream> conn, bool compressed)
    : _session(session), _conn(std::move(conn)), _compressed(compressed) {
    // A send buffer of the connection's full size (socket_buffer) only queues data the server
    // has not taken yet; 1 MiB keeps the link busy and a cancelled upload short.
    const int cap = SNDBUF_CAP;
    (void)::setsockopt(_conn->native_handle(), SOL_SOCKET, SO_SNDBUF, &cap, sizeof cap);
    if (_compressed) {
        if (deflateInit(&_z, 6) != Z_OK) throw FtpError("Initialisation de la compression MODE Z impossible");
        _z_ready = true;
        _zout.resize(FtpReadStream::ZBLOCK);
    }
}

FtpWriteStream::~FtpWriteStream() {
    if (!_closed) {
        try {
            abort();
        } catch (...) {
        }
    }
    if (_z_ready) deflateEnd(&_z);
}

// A full output block may mean that more is waiting, so the loop repeats while avail_out is 0.
// With Z_FINISH it goes on until zlib reports the end of the stream.
void FtpWriteStream::_deflate(std::span<const char> data, int flush) {
    _z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    _z.avail_in = static_cast<uInt>(data.size());
    int rc;
    do {
        _z.next_out = reinterpret_cast<Bytef*>(_zout.data());
        _z.avail_out = static_cast<uInt>(_zout.size());
        rc = deflate(&_z, flush);
        if (rc == Z_STREAM_ERROR) throw FtpError("Compression MODE Z impossible");
        const std::size_t produced = _zout.size() - _z.avail_out;
        if (produced > 0) _conn->write_all(std::span<const char>(_zout.data(), produced));
    } while (_z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
}

void FtpWriteStream::_send(std::span<const char> data, int flush) {
    if (!_compressed) {
        _conn->write_all(data);
        return;
    }
    // zlib takes at most 4 GiB per call.
    do {
        const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
        // The caller's flush applies to the last piece: 2.5 GiB goes as 1, 1 and 0.5 GiB, the
        // first two with Z_NO_FLUSH.
        _deflate(data.first(n), n == data.size() ? flush : Z_NO_FLUSH);
        data = data.subspan(n);
    } while (!data.empty());
}

void FtpWriteStream::_raise_server_verdict() {
    _closed = true;
    ZuvexMixin* client = _session.client();
    if (client == nullptr) return;
    client->_data_close(std::move(_conn), false);
    std::string reply;
    try {
        client->set_control_timeout(std::chrono::seconds(15));
        reply = client->read_reply_unchecked();
        _session.log("response", reply);
        client->set_control_timeout(_session._timeout());
    } catch (...) {
        // Without a readable reply the state of the control connection is unknown, so the session
        // is given up and the caller rethrows its own socket error.
        _session.broken = true;
        return;
    }
    raise_for_reply(reply);  // 4xx/5xx: the real cause, classified (552 -> storage full)
}

void FtpWriteStream::write(std::span<const char> data) {
    if (_closed) throw FtpError("Flux d'envoi FTP déjà fermé");
    try {
        _send(data, Z_NO_FLUSH);
    } catch (const std::system_error&) {
        _raise_server_verdict();
        throw;
    }
}

void FtpWriteStream::close() {
    if (_closed) return;
    _closed = true;
    ZuvexMixin* client = _session.client();
    if (client == nullptr) {
        _conn.reset();
        _session.broken = true;
        throw FtpConnectionClosed("Connexion de contrôle FTP fermée");
    }
    // Servers may take long to confirm a large upload (flushing to disk, checksums).
    try {
        _conn->set_timeout(CLOSE_TIMEOUT);
    } catch (...) {
    }
    client->set_control_timeout(CLOSE_TIMEOUT);
    if (_compressed) {
        try {
            _deflate({}, Z_FINISH);
        } catch (const std::system_error&) {
            _raise_server_verdict();
            throw;
        }
    }
    // The data connection is closed before the wait, because its end tells the server that the
    // file is complete.
    client->_data_close(std::move(_conn), true);
    client->voidresp();
    client->set_control_timeout(_session._timeout());
}

void FtpWriteStream::abort() {
    if (_closed) return;
    _closed = true;
    if (ZuvexMixin* client = _session.client()) {
        client->_data_close(std::move(_conn), false);
    } else {
        _conn.reset();
    }
    _session.after_abort();
}

}  // namespace zuvex
