#pragma once
// A connection is a stack of byte-stream layers: TCP (direct or tunnelled through a proxy),
// then optionally TLS. Sessions talk to the top layer and never know which layers are below.
//
// Errors: std::system_error (errc::timed_out for a time-out, connection_reset, ...) for I/O;
// TLS layers raise TlsVerificationError for handshake/verification failures; every wait raises
// TransferCancelled as soon as the connection's cancellation token is cancelled.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace zuvex {

class ByteStream {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~ByteStream() = default;  // closes what it owns

    // Reads at least one byte, blocking up to the time-out; 0 means the peer closed (end of stream).
    virtual std::size_t read_some(std::span<char> buffer) = 0;
    // Writes every byte, blocking up to the time-out for each step.
    virtual void write_all(std::span<const char> data) = 0;
    // Orderly shutdown of this layer (TLS close_notify, TCP FIN on the sending side).
    virtual void shutdown() = 0;
    // Time-out applied to every later read and write (and handshake) step.
    virtual void set_timeout(std::chrono::milliseconds timeout) = 0;
    virtual std::chrono::milliseconds timeout() const = 0;
    // Every later wait also ends at `deadline` (errc::timed_out), whatever the time-out; absent:
    // no deadline. Returns the one it replaces.
    virtual std::optional<Clock::time_point> set_deadline(std::optional<Clock::time_point> deadline) = 0;
    // The socket underneath every layer (for poll(), socket options and SSH libraries).
    virtual int native_handle() const = 0;
};

// While it lives, everything done on `stream` must end within one time-out from now: a whole
// reply, greeting or handshake, however slowly its bytes come (the time-out alone restarts with
// every byte). Never extends a deadline already in force; restores it at the end.
class WholeStepDeadline {
public:
    explicit WholeStepDeadline(ByteStream& stream) : _stream(stream) {
        const ByteStream::Clock::time_point mine = ByteStream::Clock::now() + stream.timeout();
        _previous = stream.set_deadline(mine);
        if (_previous && *_previous < mine) stream.set_deadline(_previous);
    }
    ~WholeStepDeadline() { _stream.set_deadline(_previous); }
    WholeStepDeadline(const WholeStepDeadline&) = delete;
    WholeStepDeadline& operator=(const WholeStepDeadline&) = delete;

private:
    ByteStream& _stream;
    std::optional<ByteStream::Clock::time_point> _previous;
};

}  // namespace zuvex
