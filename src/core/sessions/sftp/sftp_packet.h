#pragma once
// SFTP version 3 packets (draft-ietf-secsh-filexfer-02) and the OpenSSH extensions we use
// (posix-rename@openssh.com, limits@openssh.com): encoding of requests, bounds-checked decoding
// of replies. Pure code, no I/O; the decoder is fuzzed (tests/fuzz/fuzz_sftp_packet.cpp).
//
// Decoding errors raise SftpProtocolError: a malformed reply means the connection cannot be
// trusted any further.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "security/errors.h"

namespace zuvex::sftp {

inline constexpr std::uint32_t VERSION = 3;

enum PacketType : std::uint8_t {
    FXP_INIT = 1, FXP_VERSION = 2, FXP_OPEN = 3, FXP_CLOSE = 4, FXP_READ = 5, FXP_WRITE = 6,
    FXP_LSTAT = 7, FXP_FSTAT = 8, FXP_SETSTAT = 9, FXP_FSETSTAT = 10, FXP_OPENDIR = 11,
    FXP_READDIR = 12, FXP_REMOVE = 13, FXP_MKDIR = 14, FXP_RMDIR = 15, FXP_REALPATH = 16,
    FXP_STAT = 17, FXP_RENAME = 18, FXP_READLINK = 19, FXP_SYMLINK = 20,
    FXP_STATUS = 101, FXP_HANDLE = 102, FXP_DATA = 103, FXP_NAME = 104, FXP_ATTRS = 105,
    FXP_EXTENDED = 200, FXP_EXTENDED_REPLY = 201,
};

// Status codes of SSH_FXP_STATUS.
enum StatusCode : std::uint32_t {
    FX_OK = 0, FX_EOF = 1, FX_NO_SUCH_FILE = 2, FX_PERMISSION_DENIED = 3, FX_FAILURE = 4,
    FX_BAD_MESSAGE = 5, FX_NO_CONNECTION = 6, FX_CONNECTION_LOST = 7, FX_OP_UNSUPPORTED = 8,
};

// Open flags (pflags).
inline constexpr std::uint32_t FXF_READ = 0x01, FXF_WRITE = 0x02, FXF_APPEND = 0x04, FXF_CREAT = 0x08,
                               FXF_TRUNC = 0x10, FXF_EXCL = 0x20;

// Attribute flags.
inline constexpr std::uint32_t ATTR_SIZE = 0x01, ATTR_UIDGID = 0x02, ATTR_PERMISSIONS = 0x04,
                               ATTR_ACMODTIME = 0x08, ATTR_EXTENDED = 0x80000000;

// Largest reply we accept. OpenSSH's server sends at most 256 KiB; others stay far below this.
inline constexpr std::uint32_t MAX_PACKET = 4u * 1024 * 1024;

class SftpProtocolError : public ZuvexError {
public:
    explicit SftpProtocolError(std::string message) : AppError(message), ZuvexError(std::move(message)) {}
};

struct Attrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid, gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime, mtime;
};

struct NameEntry {
    std::string filename;
    std::string longname;
    Attrs attrs;
};

struct Status {
    std::uint32_t code = FX_OK;
    std::string message;
};

struct VersionReply {
    std::uint32_t version = 0;
    std::vector<std::pair<std::string, std::string>> extensions;
};

struct Limits {
    std::uint64_t max_packet_length = 0, max_read_length = 0, max_write_length = 0, max_open_handles = 0;
};

// The statvfs@openssh.com reply: the file system's statvfs(2), every field a uint64.
struct FileSystemStats {
    std::uint64_t block_size = 0, fragment_size = 0, blocks = 0, free_blocks = 0, available_blocks = 0;
};

// Builds one request; finish() fills in the length prefix.
class PacketWriter {
public:
    // A request with an id (every type but INIT).
    PacketWriter(PacketType type, std::uint32_t id);
    // INIT (no id).
    explicit PacketWriter(PacketType type);
    PacketWriter& u8(std::uint8_t value);
    PacketWriter& u32(std::uint32_t value);
    PacketWriter& u64(std::uint64_t value);
    PacketWriter& str(std::string_view value);
    PacketWriter& attrs(const Attrs& value);
    // Reserves room for `n` raw bytes at the end (WRITE data) and returns where they go.
    char* append_raw(std::size_t n);
    std::string& finish();

private:
    std::string _buffer;
};

// Reads the fields of one reply, never past its end.
class PacketReader {
public:
    explicit PacketReader(std::span<const char> payload) : _data(payload) {}
    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::string_view str();
    Attrs attrs();
    bool at_end() const { return _pos == _data.size(); }
    std::size_t remaining() const { return _data.size() - _pos; }

private:
    std::span<const char> take(std::size_t n);
    std::span<const char> _data;
    std::size_t _pos = 0;
};

// Framing: the length of the first complete packet in `stream` including its 4-byte prefix,
// 0 while incomplete. Raises for an empty or oversized packet.
std::size_t complete_packet_size(std::span<const char> stream);

// One framed reply split into its head: type, request id (absent for VERSION) and body.
struct Reply {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::span<const char> body;
};
Reply split_reply(std::span<const char> packet);

// Body decoders, by reply type.
Status parse_status(std::span<const char> body);
std::string parse_handle(std::span<const char> body);
std::span<const char> parse_data(std::span<const char> body);
std::vector<NameEntry> parse_name(std::span<const char> body);
Attrs parse_attrs(std::span<const char> body);
VersionReply parse_version(std::span<const char> body);
Limits parse_limits(std::span<const char> body);
FileSystemStats parse_statvfs(std::span<const char> body);

// `ls -l` mode text ("drwxr-xr-x", with s/S/t/T), "" for 0.
std::string mode_text(std::uint32_t mode);

inline constexpr std::uint32_t MODE_TYPE_MASK = 0170000, MODE_DIR = 0040000, MODE_LINK = 0120000,
                               MODE_REGULAR = 0100000;

}  // namespace zuvex::sftp
