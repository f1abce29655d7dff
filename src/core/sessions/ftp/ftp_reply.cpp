#include "sessions/ftp/ftp_reply.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zuvex {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool FtpLineReader::_fill() {
    if (_begin > 0) {
        std::memmove(_buffer.data(), _buffer.data() + _begin, _end - _begin);
        _end -= _begin;
        _begin = 0;
    }
    if (_end == _buffer.size()) return true;  // full: the caller checks the limit
    const std::size_t got = _stream->read_some(std::span<char>(_buffer.data() + _end, _buffer.size() - _end));
    _end += got;
    return got > 0;
}

std::optional<std::string> FtpLineReader::read_line() {
    std::optional<ListingLine> line = _next_line(false);
    if (!line) return std::nullopt;
    return std::move(line->bytes);
}

std::optional<FtpLineReader::ListingLine> FtpLineReader::read_listing_line() { return _next_line(true); }

std::optional<FtpLineReader::ListingLine> FtpLineReader::_next_line(bool drop_too_long) {
    const auto refuse = [] { return FtpLineTooLong("Ligne de réponse FTP trop longue"); };
    bool too_long = false;  // the line's start was dropped; looking for its end
    std::size_t scanned = _begin;
    for (;;) {
        const char* start = _buffer.data() + scanned;
        const void* lf = std::memchr(start, '\n', _end - scanned);
        if (lf != nullptr) {
            const auto stop = static_cast<std::size_t>(static_cast<const char*>(lf) - _buffer.data());
            const std::size_t len = stop - _begin;
            if (too_long || len > FTP_MAX_LINE) {
                if (!drop_too_long) throw refuse();
                _begin = stop + 1;
                return ListingLine{{}, true};
            }
            std::string line(_buffer.data() + _begin, len);
            _begin = stop + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return ListingLine{std::move(line), false};
        }
        if (_end - _begin > FTP_MAX_LINE) {
            if (!drop_too_long) throw refuse();
            too_long = true;
            _begin = _end;
        }
        const std::size_t seen = _end - _begin;
        if (!_fill()) {
            if (too_long) return ListingLine{{}, true};
            if (_begin == _end) return std::nullopt;
            std::string line(_buffer.data() + _begin, _end - _begin);
            _begin = _end;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return ListingLine{std::move(line), false};
        }
        scanned = _begin + seen;
    }
}

std::string read_raw_reply(FtpLineReader& reader) {
    auto next = [&reader] {
        std::optional<std::string> line = reader.read_line();
        if (!line) throw FtpConnectionClosed("Connexion de contrôle FTP fermée par le serveur");
        return std::move(*line);
    };
    std::string reply = next();
    if (reply.size() >= 4 && reply[3] == '-') {
        const std::string end_marker = reply.substr(0, 3) + " ";
        for (;;) {
            std::string line = next();
            reply += '\n';
            reply += line;
            if (starts_with(line, end_marker)) break;
        }
    }
    return reply;
}

bool _is_too_many(std::string_view text) {
    const std::string low = lower(text);
    // Stock refusals of connection caps: vsftpd, pyftpdlib and every Pure-FTPd limit answer 421
    // ("421 I can't accept more than 2 connections as the same user"); ProFTPD's Max* limits
    // answer the password with "530 Sorry, the maximum number of clients (2) from your host are
    // already connected."
    return starts_with(text, "421") || contains(low, "too many") || contains(low, "trop de")
        || (contains(low, "maximum") && (contains(low, "connection") || contains(low, "already connected")));
}

std::exception_ptr _classify_ftp_perm_error(const std::string& reply) {
    const std::string low = lower(reply);
    // 552: "Requested file action aborted. Exceeded storage allocation" (RFC 959); servers also
    // answer 550/451 texts naming the quota or the disk.
    if (starts_with(reply, "552") || contains(low, "quota") || contains(low, "disk full") || contains(low, "no space")
        || contains(low, "storage")) {
        return std::make_exception_ptr(FtpStorageQuotaError(reply));
    }
    // vsftpd and others answer 530 to any command after the log-in was lost: worth a new log-in.
    if (contains(low, "log in with user and pass first")) return std::make_exception_ptr(FtpTransientError(reply));
    // ProFTPD: "550 x: No such file or directory"; Pure-FTPd: "553 Can't open that file: No such
    // file or directory". vsftpd's "550 Failed to open file." names no cause and stays plain.
    if (contains(low, "no such file") || contains(low, "not found") || contains(low, "does not exist")
        || contains(low, "n'existe pas")) {
        return std::make_exception_ptr(FtpNotFoundError(reply));
    }
    // "could not create": vsftpd's only words for an upload it may not write ("553 Could not
    // create file.", a folder or file without write permission). Its "550 Failed to open file."
    // stays unclassified: vsftpd says the same of a missing file.
    if (starts_with(reply, "530") || contains(low, "permission denied") || contains(low, "access denied")
        || contains(low, "read-only") || contains(low, "not allowed") || contains(low, "forbidden")
        || contains(low, "could not create")) {
        return std::make_exception_ptr(FtpPermissionDeniedError(reply));
    }
    return std::make_exception_ptr(FtpPermanentError(reply));
}

bool _is_storage_full_4xx(std::string_view reply) {
    // 452: "Insufficient storage space in system" (RFC 959); ProFTPD answers a full disk with
    // "452 Transfer aborted. No space left on device". Other 4xx replies stay transient: a
    // "storage" that is unavailable now may well come back.
    const std::string low = lower(reply);
    return starts_with(reply, "452") || contains(low, "no space") || contains(low, "disk full") || contains(low, "quota");
}

void raise_for_reply(const std::string& reply) {
    const char c = reply.empty() ? '\0' : reply[0];
    if (c == '1' || c == '2' || c == '3') return;
    // A full disk does not empty itself while the transfer is retried: it ends the transfer now.
    if (c == '4' && _is_storage_full_4xx(reply)) throw FtpStorageQuotaError(reply);
    if (c == '4') throw FtpTransientError(reply);
    if (c == '5') std::rethrow_exception(_classify_ftp_perm_error(reply));
    throw FtpProtocolError(reply);
}

std::pair<std::string, int> parse_pasv_reply(const std::string& reply) {
    if (!starts_with(reply, "227")) throw FtpReplyError(reply);
    // RFC 959 leaves the format open; take the first run of six comma-separated numbers after
    // the code, with or without parentheses.
    const std::string_view text(reply);
    for (std::size_t i = 3; i < text.size(); ++i) {
        if (!is_digit(text[i]) || is_digit(text[i - 1])) continue;
        long numbers[6];
        std::size_t pos = i;
        int count = 0;
        while (count < 6) {
            std::size_t digits = 0;
            long value = 0;
            while (pos < text.size() && is_digit(text[pos]) && digits < 4) {
                value = value * 10 + (text[pos] - '0');
                ++pos;
                ++digits;
            }
            if (digits == 0 || digits > 3 || (pos < text.size() && is_digit(text[pos]))) break;
            numbers[count++] = value;
            if (count < 6) {
                if (pos >= text.size() || text[pos] != ',') break;
                ++pos;
            }
        }
        if (count != 6) continue;
        bool in_range = true;
        for (long n : numbers) in_range = in_range && n <= 255;
        if (!in_range) continue;
        const std::string address = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "."
                                    + std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
        return {address, static_cast<int>(numbers[4] * 256 + numbers[5])};
    }
    throw FtpProtocolError(reply);
}

int parse_epsv_reply(const std::string& reply) {
    if (!starts_with(reply, "229")) throw FtpReplyError(reply);
    const std::size_t open = reply.find('(');
    const std::size_t close = reply.find(')', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos || close - open < 6) throw FtpProtocolError(reply);
    const std::string_view inner = std::string_view(reply).substr(open + 1, close - open - 1);
    // RFC 2428: "(<d><d><d><port><d>)" with one delimiter character repeated.
    const char d = inner[0];
    if (inner.size() < 5 || inner[1] != d || inner[2] != d || inner.back() != d) throw FtpProtocolError(reply);
    const std::string_view digits = inner.substr(3, inner.size() - 4);
    if (digits.empty() || digits.size() > 5) throw FtpProtocolError(reply);
    int port = 0;
    for (char c : digits) {
        if (!is_digit(c)) throw FtpProtocolError(reply);
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) throw FtpProtocolError(reply);
    return port;
}

std::optional<std::int64_t> parse_transfer_size(const std::string& reply) {
    if (!starts_with(reply, "150")) return std::nullopt;
    // "150 Opening BINARY mode data connection for f (1234 bytes)": the last "(N bytes)".
    const std::string low = lower(reply);
    std::size_t pos = low.rfind(" bytes)");
    while (pos != std::string::npos) {
        std::size_t start = pos;
        while (start > 0 && is_digit(low[start - 1])) --start;
        if (start < pos && start > 0 && low[start - 1] == '(' && pos - start <= 18) {
            return std::stoll(low.substr(start, pos - start));
        }
        if (pos == 0) break;
        pos = low.rfind(" bytes)", pos - 1);
    }
    return std::nullopt;
}

std::string parse_257(const std::string& reply) {
    if (!starts_with(reply, "257")) return "";
    const std::size_t open = reply.find('"');
    if (open == std::string::npos) return "";
    // RFC 959: the name is quoted and its own quotes are doubled.
    std::string dir;
    std::size_t i = open + 1;
    for (; i < reply.size(); ++i) {
        if (reply[i] != '"') {
            dir += reply[i];
        } else if (i + 1 < reply.size() && reply[i + 1] == '"') {
            dir += '"';
            ++i;
        } else {
            break;
        }
    }
    if (i >= reply.size()) return "";
    if (i + 1 == reply.size() || reply[i + 1] == ' ' || reply[i + 1] == '\n') return dir;
    // Pure-FTPd does not double the quotes of a name: the closing quote is then the last one
    // that ends the name ("257 "/a "b".txt" is your current location").
    std::size_t close = reply.size();
    while (close > open + 1) {
        --close;
        if (reply[close] == '"' && (close + 1 == reply.size() || reply[close + 1] == ' ')) {
            return reply.substr(open + 1, close - open - 1);
        }
    }
    return dir;
}

}  // namespace zuvex
