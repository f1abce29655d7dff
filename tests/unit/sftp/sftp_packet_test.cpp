// SFTP v3 packet encoding and bounds-checked decoding.
#include <gtest/gtest.h>

#include <string>

#include "sessions/sftp/sftp_client.h"
#include "sessions/sftp/sftp_packet.h"

using namespace zuvex::sftp;

namespace {

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string sstr(const std::string& s) { return be32(static_cast<std::uint32_t>(s.size())) + s; }
std::string framed(const std::string& body) { return be32(static_cast<std::uint32_t>(body.size())) + body; }

}  // namespace

TEST(SftpPacket, OpenRequestBytes) {
    PacketWriter packet(FXP_OPEN, 7);
    packet.str("/a b").u32(FXF_WRITE | FXF_CREAT | FXF_TRUNC).attrs(Attrs{});
    const std::string expected = framed(std::string("\x03", 1) + be32(7) + sstr("/a b") + be32(0x1A) + be32(0));
    EXPECT_EQ(packet.finish(), expected);
}

TEST(SftpPacket, AttrsRoundTrip) {
    Attrs in;
    in.size = 0x123456789ULL;
    in.uid = 1001;
    in.gid = 1002;
    in.permissions = 0100644;
    in.atime = 1700000000;
    in.mtime = 1700000001;
    PacketWriter packet(FXP_SETSTAT, 1);
    packet.attrs(in);
    const std::string& bytes = packet.finish();
    const Attrs out = parse_attrs(std::span(bytes).subspan(9));
    EXPECT_EQ(out.size, in.size);
    EXPECT_EQ(out.uid, in.uid);
    EXPECT_EQ(out.gid, in.gid);
    EXPECT_EQ(out.permissions, in.permissions);
    EXPECT_EQ(out.atime, in.atime);
    EXPECT_EQ(out.mtime, in.mtime);
}

TEST(SftpPacket, ExtendedAttributesAreSkipped) {
    const std::string body = be32(ATTR_SIZE | ATTR_EXTENDED) + be32(0) + be32(5) + be32(1) + sstr("k") + sstr("v");
    const Attrs attrs = parse_attrs(body);
    EXPECT_EQ(attrs.size, 5u);
}

TEST(SftpPacket, NameReply) {
    const std::string body = be32(2) + sstr("a.txt") + sstr("-rw-r--r-- a.txt") + be32(ATTR_SIZE) + be32(0) + be32(3)
                             + sstr("d") + sstr("drwx d") + be32(ATTR_PERMISSIONS) + be32(040755);
    const auto names = parse_name(body);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].filename, "a.txt");
    EXPECT_EQ(names[0].attrs.size, 3u);
    EXPECT_EQ(names[1].attrs.permissions, 040755u);
    EXPECT_FALSE(names[1].attrs.size);
}

TEST(SftpPacket, HostileNameCountIsRefusedBeforeReserving) {
    EXPECT_THROW(parse_name(be32(0xFFFFFFFF) + sstr("x")), SftpProtocolError);
}

TEST(SftpPacket, TruncatedFieldsRaise) {
    const std::vector<std::string> bodies = {"", std::string(2, '\0'), be32(10) + "abc", be32(0xFFFFFFFF)};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.size());
        EXPECT_THROW(parse_data(body), SftpProtocolError);
    }
    EXPECT_THROW(parse_attrs(be32(ATTR_SIZE) + be32(1)), SftpProtocolError);
    EXPECT_THROW(parse_limits(std::string(31, '\0')), SftpProtocolError);
    EXPECT_THROW(parse_statvfs(std::string(39, '\0')), SftpProtocolError);
}

TEST(SftpPacket, Framing) {
    EXPECT_EQ(complete_packet_size(std::string("\x00\x00\x00", 3)), 0u);
    EXPECT_EQ(complete_packet_size(be32(5) + "abcd"), 0u);
    EXPECT_EQ(complete_packet_size(be32(5) + "abcdeXYZ"), 9u);
    EXPECT_THROW(complete_packet_size(be32(0)), SftpProtocolError);
    EXPECT_THROW(complete_packet_size(be32(MAX_PACKET + 1)), SftpProtocolError);
}

TEST(SftpPacket, SplitReplyAndStatus) {
    const std::string packet = framed(std::string("\x65", 1) + be32(42) + be32(FX_PERMISSION_DENIED) + sstr("Permission denied") + sstr(""));
    const Reply reply = split_reply(packet);
    EXPECT_EQ(reply.type, FXP_STATUS);
    EXPECT_EQ(reply.id, 42u);
    const Status status = parse_status(reply.body);
    EXPECT_EQ(status.code, FX_PERMISSION_DENIED);
    EXPECT_EQ(status.message, "Permission denied");
    // Very old servers send the code alone.
    EXPECT_EQ(parse_status(be32(FX_EOF)).message, "");
}

TEST(SftpPacket, VersionWithExtensions) {
    const std::string packet = framed(std::string("\x02", 1) + be32(3) + sstr("posix-rename@openssh.com") + sstr("1")
                                      + sstr("limits@openssh.com") + sstr("1"));
    const Reply reply = split_reply(packet);
    EXPECT_EQ(reply.type, FXP_VERSION);
    const VersionReply version = parse_version(reply.body);
    EXPECT_EQ(version.version, 3u);
    ASSERT_EQ(version.extensions.size(), 2u);
    EXPECT_EQ(version.extensions[1].first, "limits@openssh.com");
}

TEST(SftpPacket, Limits) {
    const std::string body = be32(0) + be32(262144) + be32(0) + be32(261120) + be32(0) + be32(261120) + be32(0) + be32(1024);
    const Limits limits = parse_limits(body);
    EXPECT_EQ(limits.max_packet_length, 262144u);
    EXPECT_EQ(limits.max_read_length, 261120u);
    EXPECT_EQ(limits.max_write_length, 261120u);
    EXPECT_EQ(limits.max_open_handles, 1024u);
}

TEST(SftpPacket, ModeText) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0, ""},
        {0100644, "-rw-r--r--"},
        {040755, "drwxr-xr-x"},
        {0120777, "lrwxrwxrwx"},
        {0104755, "-rwsr-xr-x"},
        {0104644, "-rwSr--r--"},
        {0102755, "-rwxr-sr-x"},
        {0102745, "-rwxr-Sr-x"},
        {041777, "drwxrwxrwt"},
        {041776, "drwxrwxrwT"},
        {020620, "crw--w----"},
        {060660, "brw-rw----"},
        {010644, "prw-r--r--"},
        {0140755, "srwxr-xr-x"},
    };
    for (const auto& [mode, text] : cases) EXPECT_EQ(mode_text(mode), text) << std::oct << mode;
}

// A server's status text becomes the error's message: the session's secrets never reach it.
TEST(SftpStatus, TheServersWordsAreRedactedWithTheSessionsSecrets) {
    Status status;
    status.code = FX_PERMISSION_DENIED;
    status.message = "denied for bob with password hunter2-x";
    try {
        throw_status(status, {"hunter2-x"});
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::permission_denied);
        EXPECT_EQ(std::string(error.what()), "denied for bob with password ********");
    }
}
