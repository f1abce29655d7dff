/*
 * Encodes SFTP requests into length-prefixed buffers and decodes replies from byte spans, with
 * integers in big-endian order. PacketWriter appends fields in the order of the calls, and finish
 * then fills in the length. Received bytes go through complete_packet_size, then split_reply, then
 * the parse function for the reply's type, which runs a PacketReader over the body. All its reads
 * pass through take, which checks the bounds. Reply bodies, str() and parse_data are views into
 * the caller's bytes, while the other parsers copy what they keep.
 */
#include "sessions/sftp/sftp_packet.h"

#include <cstring>

namespace zuvex::sftp {

namespace {

void put_u32(std::string& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                           static_cast<char>(value)};
    out.append(bytes, 4);
}

// The casts to unsigned char matter where char is signed: a byte of 0xFF would otherwise widen to
// 0xFFFFFFFF and overwrite the higher bytes.
std::uint32_t get_u32(const char* p) {
    return (std::uint32_t{static_cast<unsigned char>(p[0])} << 24) | (std::uint32_t{static_cast<unsigned char>(p[1])} << 16)
           | (std::uint32_t{static_cast<unsigned char>(p[2])} << 8) | std::uint32_t{static_cast<unsigned char>(p[3])};
}

[[noreturn]] void malformed(const char* what) {
    throw SftpProtocolError(std::string("Réponse SFTP invalide : ") + what);
}

}  // namespace

PacketWriter::PacketWriter(PacketType type, std::uint32_t id) {
    _buffer.reserve(64);
    // Four bytes held for the length, which is not known until finish.
    _buffer.append(4, '\0');
    u8(type);
    u32(id);
}

// Without an id the version follows the type directly: INIT for version 3 ends up as length 5,
// type 1 and the number 3, nine bytes in all.
PacketWriter::PacketWriter(PacketType type) {
    _buffer.append(4, '\0');
    u8(type);
}

PacketWriter& PacketWriter::u8(std::uint8_t value) {
    _buffer.push_back(static_cast<char>(value));
    return *this;
}

PacketWriter& PacketWriter::u32(std::uint32_t value) {
    put_u32(_buffer, value);
    return *this;
}

PacketWriter& PacketWriter::u64(std::uint64_t value) {
    u32(static_cast<std::uint32_t>(value >> 32));
    return u32(static_cast<std::uint32_t>(value));
}

// The length counts bytes and no terminator is added: "ab" becomes 00 00 00 02 61 62. It has to
// fit in 32 bits.
PacketWriter& PacketWriter::str(std::string_view value) {
    u32(static_cast<std::uint32_t>(value.size()));
    _buffer.append(value);
    return *this;
}

PacketWriter& PacketWriter::attrs(const Attrs& value) {
    std::uint32_t flags = 0;
    if (value.size) flags |= ATTR_SIZE;
    // One flag covers both ids, so a uid without a gid, or the reverse, is not sent. The same
    // holds for the two times.
    if (value.uid && value.gid) flags |= ATTR_UIDGID;
    if (value.permissions) flags |= ATTR_PERMISSIONS;
    if (value.atime && value.mtime) flags |= ATTR_ACMODTIME;
    u32(flags);
    // The fields must follow in this order, as the flags word is all the receiver has to tell them
    // apart. A size with permissions gives flags 0x05 and 4 + 8 + 4 = 16 bytes.
    if (flags & ATTR_SIZE) u64(*value.size);
    if (flags & ATTR_UIDGID) u32(*value.uid).u32(*value.gid);
    if (flags & ATTR_PERMISSIONS) u32(*value.permissions);
    if (flags & ATTR_ACMODTIME) u32(*value.atime).u32(*value.mtime);
    return *this;
}

// Writes no length of its own, so the caller puts it in beforehand. The pointer holds until the
// next append, which may move the buffer.
char* PacketWriter::append_raw(std::size_t n) {
    const std::size_t at = _buffer.size();
    _buffer.resize(at + n);
    return _buffer.data() + at;
}

// The length leaves out its own four bytes. The result refers to the writer's buffer, so the
// writer must outlive its use.
std::string& PacketWriter::finish() {
    const auto length = static_cast<std::uint32_t>(_buffer.size() - 4);
    std::string prefix;
    put_u32(prefix, length);
    std::memcpy(_buffer.data(), prefix.data(), 4);
    return _buffer;
}

std::span<const char> PacketReader::take(std::size_t n) {
    // Compares with what is left instead of adding n to _pos, so a huge n cannot overflow. _pos
    // never passes the end, so the subtraction cannot wrap.
    if (n > _data.size() - _pos) malformed("paquet tronqué");
    const auto part = _data.subspan(_pos, n);
    _pos += n;
    return part;
}

std::uint8_t PacketReader::u8() { return static_cast<std::uint8_t>(take(1)[0]); }

std::uint32_t PacketReader::u32() { return get_u32(take(4).data()); }

std::uint64_t PacketReader::u64() {
    // Read in a statement of its own, which fixes that the high half is taken first.
    const std::uint64_t high = u32();
    return (high << 32) | u32();
}

std::string_view PacketReader::str() {
    const std::uint32_t length = u32();
    const auto bytes = take(length);
    return {bytes.data(), bytes.size()};
}

Attrs PacketReader::attrs() {
    Attrs result;
    const std::uint32_t flags = u32();
    if (flags & ATTR_SIZE) result.size = u64();
    if (flags & ATTR_UIDGID) {
        result.uid = u32();
        result.gid = u32();
    }
    if (flags & ATTR_PERMISSIONS) result.permissions = u32();
    if (flags & ATTR_ACMODTIME) {
        result.atime = u32();
        result.mtime = u32();
    }
    // The pairs are not kept but must be stepped over, since in a NAME reply the next entry starts
    // right after them. A count that is too large ends in take's exception when the bytes run out.
    if (flags & ATTR_EXTENDED) {
        const std::uint32_t count = u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            (void)str();
            (void)str();
        }
    }
    return result;
}

// The limits are checked on the prefix alone, before the body has arrived. With a length of 5, 8
// bytes in the stream give 0 and 9 give 9.
std::size_t complete_packet_size(std::span<const char> stream) {
    if (stream.size() < 4) return 0;
    const std::uint32_t length = get_u32(stream.data());
    if (length == 0) malformed("paquet vide");
    if (length > MAX_PACKET) malformed("paquet trop long");
    const std::size_t total = std::size_t{length} + 4;
    return stream.size() >= total ? total : 0;
}

Reply split_reply(std::span<const char> packet) {
    PacketReader reader(packet);
    (void)reader.u32();
    Reply reply;
    reply.type = reader.u8();
    // VERSION keeps id 0, the one the client's constructor waits for; next_id starts at 1, so the
    // two do not clash.
    if (reply.type != FXP_VERSION) reply.id = reader.u32();
    // The body starts at byte 9, or at byte 5 for VERSION.
    reply.body = packet.subspan(packet.size() - reader.remaining());
    return reply;
}

Status parse_status(std::span<const char> body) {
    PacketReader reader(body);
    Status status;
    status.code = reader.u32();
    // Version 3 servers add a message and a language tag; very old ones send the code alone.
    if (!reader.at_end()) status.message = std::string(reader.str());
    return status;
}

std::string parse_handle(std::span<const char> body) {
    PacketReader reader(body);
    const std::string_view handle = reader.str();
    if (handle.size() > 256) malformed("identifiant de fichier trop long");
    return std::string(handle);
}

std::span<const char> parse_data(std::span<const char> body) {
    PacketReader reader(body);
    const std::string_view data = reader.str();
    return {data.data(), data.size()};
}

// The smallest entry is two empty strings and a flags word, 4 + 4 + 4 bytes, so 24 bytes after the
// count allow at most 2 entries.
std::vector<NameEntry> parse_name(std::span<const char> body) {
    PacketReader reader(body);
    const std::uint32_t count = reader.u32();
    // Each entry takes at least 12 bytes: a hostile count cannot make us reserve much.
    if (count > reader.remaining() / 12) malformed("nombre d'entrées incohérent");
    std::vector<NameEntry> entries;
    entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        NameEntry entry;
        entry.filename = std::string(reader.str());
        entry.longname = std::string(reader.str());
        entry.attrs = reader.attrs();
        entries.push_back(std::move(entry));
    }
    return entries;
}

Attrs parse_attrs(std::span<const char> body) {
    PacketReader reader(body);
    return reader.attrs();
}

VersionReply parse_version(std::span<const char> body) {
    PacketReader reader(body);
    VersionReply reply;
    reply.version = reader.u32();
    while (!reader.at_end()) {
        std::string name(reader.str());
        std::string data(reader.str());
        reply.extensions.emplace_back(std::move(name), std::move(data));
    }
    return reply;
}

// The reads follow the order on the wire; a body under 32 bytes throws.
Limits parse_limits(std::span<const char> body) {
    PacketReader reader(body);
    Limits limits;
    limits.max_packet_length = reader.u64();
    limits.max_read_length = reader.u64();
    limits.max_write_length = reader.u64();
    limits.max_open_handles = reader.u64();
    return limits;
}

FileSystemStats parse_statvfs(std::span<const char> body) {
    PacketReader reader(body);
    FileSystemStats stats;
    stats.block_size = reader.u64();
    stats.fragment_size = reader.u64();
    stats.blocks = reader.u64();
    stats.free_blocks = reader.u64();
    stats.available_blocks = reader.u64();
    return stats;  // file counts, id, flags and name length follow; nothing here needs them
}

std::string mode_text(std::uint32_t mode) {
    if (mode == 0) return "";
    std::string text(10, '-');
    // The type is compared as a whole, not bit by bit: 0060000 contains the bit of MODE_DIR, so a
    // block device would otherwise pass for a folder.
    switch (mode & MODE_TYPE_MASK) {
    case MODE_DIR: text[0] = 'd'; break;
    case MODE_LINK: text[0] = 'l'; break;
    case 0020000: text[0] = 'c'; break;
    case 0060000: text[0] = 'b'; break;
    case 0010000: text[0] = 'p'; break;
    case 0140000: text[0] = 's'; break;
    default: break;
    }
    static constexpr char RWX[] = "rwx";
    for (int i = 0; i < 9; ++i) {
        // For i = 4 the bit is 020, group write, and 'w' goes to text[5].
        if (mode & (0400u >> i)) text[1 + i] = RWX[i % 3];
    }
    // setuid, setgid, sticky: s/t over an execute bit, S/T without one.
    const auto special = [&](std::uint32_t bit, int pos, char with_x, char without_x) {
        if (mode & bit) text[pos] = text[pos] == 'x' ? with_x : without_x;
    };
    // Has to come after the loop, because it looks at the execute letters set there. Mode 0104755
    // gives "-rwsr-xr-x"; with 0104655 the owner has no 'x', and the letter is 'S'.
    special(04000, 3, 's', 'S');
    special(02000, 6, 's', 'S');
    special(01000, 9, 't', 'T');
    return text;
}

}  // namespace zuvex::sftp
