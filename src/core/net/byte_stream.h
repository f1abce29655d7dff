#pragma once
// A connection is a stack of byte-stream layers: TCP (direct or tunnelled through a proxy),
// then optionally TLS. Sessions talk to the top layer and never know which layers are below.
//
// Errors: std::system_error (errc::timed_out for a time-out, connection_reset, ...) for I/O;
// TLS layers raise TlsVerificationError for handshake/verification failures.
#include <chrono>
#include <cstddef>
#include <span>

namespace zuvex {

class ByteStream {
public:
    virtual ~ByteStream() = default;  // closes what it owns

    // Reads at least one byte, blocking up to the time-out; 0 means the peer closed (end of stream).
    virtual std::size_t read_some(std::span<char> buffer) = 0;
    // Writes every byte, blocking up to the time-out for each step.
    virtual void write_all(std::span<const char> data) = 0;
    // Orderly shutdown of this layer (TLS close_notify, TCP FIN on the sending side).
    virtual void shutdown() = 0;
    // Time-out applied to every later read and write (and handshake) step.
    virtual void set_timeout(std::chrono::milliseconds timeout) = 0;
    // The socket underneath every layer (for poll(), socket options and SSH libraries).
    virtual int native_handle() const = 0;
};

}  // namespace zuvex
