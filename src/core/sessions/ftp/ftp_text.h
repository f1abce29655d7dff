#pragma once
// Text of the control connection in the site's encoding. Both directions are strict: a reply that
// is not valid in the encoding, or a command character the encoding cannot represent, raises
// FtpEncodingError instead of being guessed at.
#include <memory>
#include <string>
#include <string_view>

#include "security/errors.h"
#include "util/utf8.h"

namespace zuvex {

ZUVEX_DECLARE_ERROR(FtpEncodingError);

class ControlEncoding {
public:
    // "utf-8" when empty. Unknown names raise FtpEncodingError.
    explicit ControlEncoding(std::string name = "utf-8");
    // UTF-8 text of the program -> bytes on the wire.
    std::string encode(std::string_view text) const;
    // Bytes from the wire -> UTF-8 text of the program.
    std::string decode(std::string_view bytes) const;
    const std::string& name() const { return _name; }
    bool is_utf8() const { return _utf8; }

private:
    std::string _name;
    std::string _iconv_name;
    bool _utf8 = true;
};

}  // namespace zuvex
