#pragma once
// Byte streams over SFTP file handles: bounded read-ahead and pipelined writes.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "sessions/remote_session.h"
#include "sessions/sftp/sftp_client.h"
#include "sessions/ssh/read_ahead.h"

namespace zuvex {

// Reads [offset, ...) of an open handle with read requests outstanding ahead of the caller, but
// never for bytes at or past `read_ahead_end` before the caller gets there; past it, one request
// at a time, so a stream still delivers a file that grew.
// How far ahead: as ReadAhead says, at most MAX_READS_IN_FLIGHT requests. Deeper gains nothing
// and hurts: with 128 requests of 255 KiB queued on each of 8 throttled connections, OpenSSH's
// server went idle for seconds at a time (8 x 20 Mbit/s: 0.67-0.80x the throughput of lftp).
class SftpReadStream final : public ReadStream {
public:
    static constexpr std::size_t MAX_READS_IN_FLIGHT = 128;

    SftpReadStream(std::shared_ptr<sftp::SftpClient> client, std::string handle, std::uint64_t offset,
                   std::uint64_t read_ahead_end);
    ~SftpReadStream() override;
    std::size_t readinto(std::span<char> buffer) override;
    void shorten(std::int64_t end) override;
    std::optional<std::int64_t> asked_until() const override { return static_cast<std::int64_t>(_next_offset); }
    // Abandons what is in flight (late replies are dropped) and closes the handle without waiting.
    void close() override;

private:
    struct PendingRead {
        std::uint32_t id;
        std::uint64_t offset;
        std::uint32_t length;
    };
    void request_more();
    std::size_t reads_wanted(std::uint64_t chunk) const;
    PendingRead send_read(std::uint64_t offset, std::uint32_t length, std::string& batch);
    void take_next_reply();

    std::shared_ptr<sftp::SftpClient> _client;
    std::string _handle;
    std::uint64_t _next_offset;       // first byte not requested yet
    std::uint64_t _read_ahead_end;
    std::deque<PendingRead> _in_flight;  // in file order
    ReadAhead _read_ahead;
    std::string _current;             // body of the DATA reply being handed out
    std::size_t _current_pos = 0;
    std::size_t _current_end = 0;
    bool _eof = false;
    bool _closed = false;
};

// Writes from `offset` on with up to MAX_WRITES_IN_FLIGHT unacknowledged WRITE requests. A failed
// acknowledgement is raised by the next write() or, at the latest, by close(), which also waits
// for the server's CLOSE status: nothing is ever swallowed.
class SftpWriteStream final : public WriteStream {
public:
    static constexpr std::size_t MAX_WRITES_IN_FLIGHT = 128;

    SftpWriteStream(std::shared_ptr<sftp::SftpClient> client, std::string handle, std::uint64_t offset,
                    std::string path);
    ~SftpWriteStream() override;
    void write(std::span<const char> data) override;
    void close() override;
    void abort() override;

private:
    void send_write(std::span<const char> data);
    // Collects acknowledgements: those already there, or (block) the oldest one.
    void collect_acks(bool block);
    void check_ack(const sftp::OwnedReply& reply);
    [[noreturn]] void fail_write(const std::system_error& error);
    void ensure_open() const;

    std::shared_ptr<sftp::SftpClient> _client;
    std::string _handle;
    std::uint64_t _offset;
    std::string _path;
    std::string _pending;             // bytes waiting to fill one request
    std::deque<std::uint32_t> _acks;  // ids of unacknowledged writes, oldest first
    bool _closed = false;
};

// True when a server's error text speaks of disk space or a quota (servers' own words for a full
// target; SFTP version 3 has no status for it).
bool mentions_space_or_quota(std::string text);

// Turns a failed write (acknowledgement, CLOSE or open) into the program's error for `path`:
// PermissionDeniedError, StorageQuotaError (space or quota in the text, or a generic failure on a
// file system the server reports as full through `client`) or the I/O error itself.
[[noreturn]] void raise_sftp_write_error(const std::system_error& error, const std::string& path,
                                         sftp::SftpClient* client = nullptr);

}  // namespace zuvex
