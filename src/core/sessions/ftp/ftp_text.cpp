/*
 * Converts control-connection text between the program's UTF-8 and the encoding a site names,
 * failing rather than substituting characters. The constructor settles on a name iconv accepts, or
 * on UTF-8, where encode() and decode() just validate and copy. For other encodings each call
 * opens its own iconv descriptor, so no conversion state passes from one call to the next.
 */
#include "sessions/ftp/ftp_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <iconv.h>

namespace zuvex {

namespace {

// Makes spellings comparable: "UTF-8", "utf_8" and "Utf 8" all become "utf8".
std::string squeeze(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c != '-' && c != '_' && c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Owns one iconv descriptor for the duration of a conversion.
class Converter {
public:
    Converter(const std::string& to, const std::string& from) : _cd(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        // iconv_open reports failure as (iconv_t)-1, which must not reach iconv_close.
        if (ok()) iconv_close(_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return _cd != reinterpret_cast<iconv_t>(-1); }

    // Whole input or nothing: an invalid or unrepresentable sequence is an error.
    bool convert(std::string_view in, std::string& out) {
        out.clear();
        char* src = const_cast<char*>(in.data());
        std::size_t left = in.size();
        char chunk[4096];
        // 10000 ASCII bytes going to UTF-8 come out in rounds of 4096, 4096 and 1808: E2BIG says
        // that chunk is full, and iconv has already moved src and left past what it converted.
        // Empty input skips the loop and succeeds.
        while (left > 0) {
            char* dst = chunk;
            std::size_t room = sizeof chunk;
            const std::size_t rc = iconv(_cd, &src, &left, &dst, &room);
            out.append(chunk, static_cast<std::size_t>(dst - chunk));
            // A multibyte sequence cut off at the end of the input fails here too.
            if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
            if (rc != static_cast<std::size_t>(-1) && rc > 0) return false;  // irreversible substitution
        }
        return true;
    }

private:
    iconv_t _cd;
};

}  // namespace

ControlEncoding::ControlEncoding(std::string name) : _name(name.empty() ? "utf-8" : std::move(name)) {
    const std::string squeezed = squeeze(_name);
    _utf8 = squeezed == "utf8";
    if (_utf8) return;
    // Python's spellings ("latin-1", "cp1252", "iso-8859-15") are what sites carry; iconv wants
    // its own ("LATIN1", "CP1252", "ISO-8859-15"), so try the name as written, then squeezed.
    for (const std::string& candidate : {_name, squeezed}) {
        // Opening a converter is the test of the name: for "latin-1" that spelling is tried first,
        // then "latin1".
        Converter probe("UTF-8", candidate);
        if (probe.ok()) {
            _iconv_name = candidate;
            return;
        }
    }
    throw FtpEncodingError("Encodage inconnu : " + _name);
}

std::string ControlEncoding::encode(std::string_view text) const {
    if (_utf8) {
        if (!is_valid_utf8(text)) throw FtpEncodingError("Texte UTF-8 invalide dans une commande FTP");
        return std::string(text);
    }
    std::string out;
    Converter conv(_iconv_name, "UTF-8");
    if (!conv.ok() || !conv.convert(text, out)) {
        throw FtpEncodingError("Caractère impossible à coder en " + _name + " dans une commande FTP");
    }
    return out;
}

std::string ControlEncoding::decode(std::string_view bytes) const {
    if (_utf8) {
        if (!is_valid_utf8(bytes)) throw FtpEncodingError("Réponse FTP invalide en " + _name);
        return std::string(bytes);
    }
    std::string out;
    Converter conv("UTF-8", _iconv_name);
    if (!conv.ok() || !conv.convert(bytes, out)) throw FtpEncodingError("Réponse FTP invalide en " + _name);
    return out;
}

}  // namespace zuvex
