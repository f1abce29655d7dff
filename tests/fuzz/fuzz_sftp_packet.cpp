// Feeds arbitrary server bytes through the SFTP reply framing and every body decoder, as the
// client does with what arrives on the channel.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sessions/sftp/sftp_packet.h"

using namespace zuvex::sftp;

namespace {

void decode_body(std::uint8_t type, std::span<const char> body) {
    switch (type) {
    case FXP_VERSION: (void)parse_version(body); break;
    case FXP_STATUS: (void)parse_status(body); break;
    case FXP_HANDLE: (void)parse_handle(body); break;
    case FXP_DATA: (void)parse_data(body); break;
    case FXP_NAME:
        for (const NameEntry& entry : parse_name(body)) (void)mode_text(entry.attrs.permissions.value_or(0));
        break;
    case FXP_ATTRS: (void)parse_attrs(body); break;
    case FXP_EXTENDED_REPLY:  // limits@ replies hold 4 numbers, statvfs@ replies 11
        if (body.size() >= 88) (void)parse_statvfs(body);
        else (void)parse_limits(body);
        break;
    default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const char> stream(reinterpret_cast<const char*>(data), size);
    try {
        while (const std::size_t length = complete_packet_size(stream)) {
            try {
                const Reply reply = split_reply(stream.first(length));
                decode_body(reply.type, reply.body);
            } catch (const SftpProtocolError&) {
                // A malformed reply: the client drops the connection.
            }
            stream = stream.subspan(length);
        }
    } catch (const SftpProtocolError&) {
    }
    return 0;
}
