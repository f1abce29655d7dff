#pragma once
// Byte streams of one FTP transfer over its data connection.
#include <chrono>
#include <memory>
#include <vector>

#include <zlib.h>

#include "net/byte_stream.h"
#include "sessions/remote_session.h"

namespace zuvex {

class FtpSession;

class FtpReadStream final : public ReadStream {
public:
    // The compressed reader receives in blocks of this size.
    static constexpr std::size_t ZBLOCK = 262144;

    FtpReadStream(FtpSession& session, std::unique_ptr<ByteStream> conn, bool compressed);
    ~FtpReadStream() override;
    [[nodiscard]] std::size_t readinto(std::span<char> buffer) override;
    // At the natural end: the TLS close exchange, then the transfer's final reply (2xx required).
    // Earlier: the data connection is dropped and the control connection resynchronised.
    void close() override;

private:
    std::size_t _read_compressed(std::span<char> buffer);

    FtpSession& _session;
    std::unique_ptr<ByteStream> _conn;
    bool _compressed;
    bool _eof = false;
    bool _closed = false;
    std::vector<char> _pending;
    std::size_t _pending_pos = 0;
    std::vector<char> _zin;
    z_stream _z{};
    bool _z_ready = false;
};

class FtpWriteStream final : public WriteStream {
public:
    static constexpr int SNDBUF_CAP = 1048576;
    static constexpr std::chrono::milliseconds CLOSE_TIMEOUT{180000};

    FtpWriteStream(FtpSession& session, std::unique_ptr<ByteStream> conn, bool compressed);
    ~FtpWriteStream() override;
    void write(std::span<const char> data) override;
    // Sends the end of the data and waits (up to CLOSE_TIMEOUT) for the server's verdict.
    void close() override;
    void abort() override;

private:
    void _deflate(std::span<const char> data, int flush);
    void _send(std::span<const char> data, int flush);
    // The data connection failed while sending: the server's reply says why (a full disk is
    // "552" here). Raises it when it is a failure; returns when there is nothing better to say.
    void _raise_server_verdict();

    FtpSession& _session;
    std::unique_ptr<ByteStream> _conn;
    bool _compressed;
    bool _closed = false;
    z_stream _z{};
    bool _z_ready = false;
    std::vector<char> _zout;
};

}  // namespace zuvex
