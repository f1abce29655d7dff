#pragma once
// FTP replies: reading complete replies from the control connection (RFC 959 section 4.2),
// the parsers of the passive-mode and transfer replies, and the classification of failure replies.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/byte_stream.h"
#include "sessions/session_errors.h"

namespace zuvex {

// Longest reply or listing line accepted; a longer line is a hostile or broken server.
inline constexpr std::size_t FTP_MAX_LINE = 8192;

// A line longer than FTP_MAX_LINE.
ZUVEX_DECLARE_FTP_ERROR(FtpLineTooLong);

// Buffered line reader over one byte stream (the control connection, or a listing's data
// connection). Lines are returned as raw bytes without their CR LF / LF ending.
class FtpLineReader {
public:
    // One line of a listing; `too_long` when it exceeded FTP_MAX_LINE, its bytes then dropped.
    struct ListingLine {
        std::string bytes;
        bool too_long = false;
    };

    explicit FtpLineReader(ByteStream& stream) : _stream(&stream) {}
    // Absent at end of stream (a final line without LF is still returned). FtpLineTooLong when
    // a line exceeds FTP_MAX_LINE: the stream is then out of step with its lines.
    std::optional<std::string> read_line();
    // As read_line(), but an over-long line is dropped up to its end (the reader never holds
    // more than its buffer) and reported, and reading goes on with the next line.
    std::optional<ListingLine> read_listing_line();
    // Bytes received past the last line returned (nothing, on a well-behaved control connection).
    std::size_t buffered() const { return _end - _begin; }

private:
    bool _fill();
    std::optional<ListingLine> _next_line(bool drop_too_long);

    ByteStream* _stream;
    std::vector<char> _buffer = std::vector<char>(16384);
    std::size_t _begin = 0;
    std::size_t _end = 0;
};

// One complete reply: its raw lines (still in the control encoding) joined by LF. A multi-line
// reply runs from "ddd-" to the first line starting with "ddd ". FtpConnectionClosed at end of stream.
std::string read_raw_reply(FtpLineReader& reader);

// True when a reply or error text says that the server has too many connections.
bool _is_too_many(std::string_view text);

// The error for a 5xx reply: storage full, lost log-in (transient), missing path, permission
// denied, or plain permanent. Returned, not thrown, so callers keep the static type they need.
std::exception_ptr _classify_ftp_perm_error(const std::string& reply);

// True for a 4xx reply that says the server's storage is full (452, or its words).
bool _is_storage_full_4xx(std::string_view reply);

// Raises the error for a reply of class 4 or 5 or an unknown class; returns for 1xx-3xx: 4xx is
// FtpTransientError except a full storage (FtpStorageQuotaError), 5xx per
// _classify_ftp_perm_error.
void raise_for_reply(const std::string& reply);

// "227 ... h1,h2,h3,h4,p1,p2 ..." -> ("h1.h2.h3.h4", port). FtpReplyError when not 227,
// FtpProtocolError without six numbers.
std::pair<std::string, int> parse_pasv_reply(const std::string& reply);
// "229 ... (|||port|)" with any delimiter. FtpReplyError when not 229, FtpProtocolError otherwise.
int parse_epsv_reply(const std::string& reply);
// The N of "150 ... (N bytes)", absent for other replies.
std::optional<std::int64_t> parse_transfer_size(const std::string& reply);
// The quoted directory of a 257 reply ("" quotes doubled per RFC 959); "" for other replies.
std::string parse_257(const std::string& reply);

}  // namespace zuvex
