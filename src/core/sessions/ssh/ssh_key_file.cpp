#include "sessions/ssh/ssh_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "net/net_error.h"
#include "util/digest.h"

namespace zuvex {

namespace {

// The largest key files are RSA-16384 in PEM (about 13 KiB); anything far beyond is not a key.
constexpr std::size_t MAX_KEY_FILE_BYTES = 1024 * 1024;

// Bytes that may hold key material: cleared before the memory is given back.
struct WipedText {
    std::string text;
    WipedText() = default;
    WipedText(const WipedText&) = delete;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

[[noreturn]] void refuse(KeyFileProblem problem, std::string message) {
    throw KeyFileError(problem, std::move(message));
}

// The file's bytes, and its owner and mode taken from the same descriptor (no window for a swap
// between the check and the read).
struct stat read_key_file(const std::string& file, WipedText& out) {
    // O_NONBLOCK: a FIFO named as key file must not hang the log-in in open().
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) refuse(KeyFileProblem::unreadable, "Fichier de clé privée introuvable : " + file);
        refuse(KeyFileProblem::unreadable, fmt::format("Fichier de clé privée illisible : {} ({})", file, french_reason(error)));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        refuse(KeyFileProblem::unreadable, "Le fichier de clé privée " + file + " n'est pas un fichier ordinaire");
    }
    if (static_cast<std::uint64_t>(info.st_size) > MAX_KEY_FILE_BYTES) {
        refuse(KeyFileProblem::unreadable, "Le fichier " + file + " est trop grand pour une clé privée SSH");
    }
    out.text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < out.text.size()) {
        const ssize_t n = ::read(fd, out.text.data() + got, out.text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            refuse(KeyFileProblem::unreadable, fmt::format("Fichier de clé privée illisible : {} ({})", file, french_reason(errno)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.text.resize(got);
    return info;
}

// OpenSSH's rule (sshkey_perm_ok): a private key of ours that group or others may access is
// ignored. Public keys are readable by all as a rule: they get their own message first.
void check_permissions(const std::string& file, const struct stat& info) {
    if (info.st_uid != ::getuid() || (info.st_mode & 077) == 0) return;
    refuse(KeyFileProblem::loose_permissions,
           fmt::format("Clé privée {} refusée : ses droits {:04o} la laissent accessible à d'autres utilisateurs. "
                       "Comme OpenSSH, le programme n'utilise que des clés privées réservées à leur propriétaire "
                       "(chmod 600 {})",
                       file, info.st_mode & 07777, file));
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (const std::string_view prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

// An armoured block: "-----BEGIN {label}-----" … "-----END {label}-----".
struct Armour {
    std::string label;
    std::string_view body;  // between the two lines
    bool complete = false;
};

std::optional<Armour> find_armour(std::string_view text) {
    static constexpr std::string_view BEGIN = "-----BEGIN ";
    const std::size_t begin = text.find(BEGIN);
    if (begin == std::string_view::npos) return std::nullopt;
    const std::size_t label_start = begin + BEGIN.size();
    const std::size_t label_end = text.find("-----", label_start);
    if (label_end == std::string_view::npos) return std::nullopt;
    Armour armour;
    armour.label = std::string(text.substr(label_start, label_end - label_start));
    const std::size_t body_start = label_end + 5;
    const std::size_t end = text.find("-----END " + armour.label + "-----", body_start);
    armour.complete = end != std::string_view::npos;
    armour.body = text.substr(body_start, armour.complete ? end - body_start : std::string_view::npos);
    return armour;
}

// A reader of SSH wire strings (RFC 4251 section 5) over the decoded OpenSSH container.
class WireReader {
public:
    explicit WireReader(std::string_view bytes) : _bytes(bytes) {}
    std::optional<std::uint32_t> u32() {
        if (_bytes.size() < 4) return std::nullopt;
        const auto* p = reinterpret_cast<const unsigned char*>(_bytes.data());
        _bytes.remove_prefix(4);
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    std::optional<std::string_view> string() {
        const auto length = u32();
        if (!length || *length > _bytes.size()) return std::nullopt;
        std::string_view value = _bytes.substr(0, *length);
        _bytes.remove_prefix(*length);
        return value;
    }
    bool skip(std::string_view prefix) {
        if (!_bytes.starts_with(prefix)) return false;
        _bytes.remove_prefix(prefix.size());
        return true;
    }

private:
    std::string_view _bytes;
};

// What the container of the OpenSSH format says in clear (PROTOCOL.key of OpenSSH): whether the
// private part is encrypted, and the key's type (readable without the passphrase).
struct OpensshContainer {
    bool encrypted = false;
    std::string type;
};

std::optional<OpensshContainer> read_openssh_container(std::string_view body) {
    WipedText compact;
    compact.text.reserve(body.size());
    for (const char c : body)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.text += c;
    std::optional<std::string> decoded = base64_decode(compact.text);
    if (!decoded) return std::nullopt;
    WipedText blob;
    blob.text = std::move(*decoded);
    WireReader reader(blob.text);
    if (!reader.skip(std::string_view("openssh-key-v1\0", 15))) return std::nullopt;
    const auto cipher = reader.string();
    const auto kdf = reader.string();
    const auto kdf_options = reader.string();
    const auto count = reader.u32();
    if (!cipher || !kdf || !kdf_options || !count || *count < 1) return std::nullopt;
    const auto public_blob = reader.string();
    if (!public_blob) return std::nullopt;
    const auto type = WireReader(*public_blob).string();
    if (!type) return std::nullopt;
    return OpensshContainer{*cipher != "none", std::string(*type)};
}

// A type name from the file, safe to show: printable ASCII, bounded.
std::string printable(std::string_view name) {
    std::string out;
    for (const char c : name.substr(0, 64)) out += (c > 0x20 && c < 0x7f) ? c : '?';
    return out;
}

bool supported_type_name(std::string_view type) {
    return type == "ssh-ed25519" || type == "ssh-rsa" || type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384"
           || type == "ecdsa-sha2-nistp521";
}

bool supported_key(ssh_key key) {
    switch (ssh_key_type(key)) {
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_ECDSA:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
        return true;
    default:
        return false;
    }
}

// Whether the file's key is protected by a passphrase, judged from its clear parts only.
bool is_protected(const std::string& file, const Armour& armour) {
    if (armour.label == "OPENSSH PRIVATE KEY") {
        const auto container = read_openssh_container(armour.body);
        if (!container) refuse(KeyFileProblem::not_a_key, "Le fichier de clé privée " + file + " est tronqué ou endommagé");
        if (!supported_type_name(container->type)) {
            refuse(KeyFileProblem::unsupported_type,
                   fmt::format("Type de clé non pris en charge dans {} : {} (Ed25519, ECDSA ou RSA attendu)", file,
                               printable(container->type)));
        }
        return container->encrypted;
    }
    // PKCS#8 "ENCRYPTED PRIVATE KEY", or the OpenSSL headers of PKCS#1 / SEC1 (RFC 1421).
    return armour.label == "ENCRYPTED PRIVATE KEY" || armour.body.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

// Checks what can be told without decrypting; returns whether a passphrase is needed.
bool inspect(const std::string& file, std::string_view text, const struct stat& info) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    const std::string_view start = first == std::string_view::npos ? std::string_view() : text.substr(first);
    if (starts_with_any(start, {"ssh-", "ecdsa-sha2-", "sk-", "---- BEGIN SSH2 PUBLIC KEY", "-----BEGIN PUBLIC KEY-----",
                                "-----BEGIN RSA PUBLIC KEY-----"})) {
        refuse(KeyFileProblem::public_key, "Le fichier " + file
                                               + " contient une clé publique : indiquez le fichier de la clé privée "
                                                 "(en général le même nom sans « .pub »)");
    }
    check_permissions(file, info);
    const std::optional<Armour> armour = find_armour(start);
    if (!armour || !armour->label.ends_with("PRIVATE KEY")) {
        refuse(KeyFileProblem::not_a_key, "Le fichier " + file + " n'est pas une clé privée SSH (format OpenSSH ou PEM attendu)");
    }
    if (!armour->complete) refuse(KeyFileProblem::not_a_key, "Le fichier de clé privée " + file + " est tronqué ou endommagé");
    if (armour->label == "DSA PRIVATE KEY") {
        refuse(KeyFileProblem::unsupported_type,
               "Type de clé non pris en charge dans " + file + " : ssh-dss (Ed25519, ECDSA ou RSA attendu)");
    }
    return is_protected(file, *armour);
}

}  // namespace

std::string SshPrivateKey::type_name() const {
    const char* name = ssh_key_type_to_char(ssh_key_type(_key));
    return name ? name : "inconnu";
}

std::string expand_home(const std::string& file) {
    if (!file.starts_with("~/")) return file;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return file;
    return std::string(home) + file.substr(1);
}

SshPrivateKey load_private_key(const std::string& file_as_written, const std::string& passphrase) {
    const std::string file = expand_home(file_as_written);
    WipedText text;
    const struct stat info = read_key_file(file, text);
    const bool needs_passphrase = inspect(file, text.text, info);
    if (needs_passphrase && passphrase.empty()) {
        refuse(KeyFileProblem::needs_passphrase,
               "La clé privée " + file + " est protégée par une phrase secrète : indiquez-la dans les paramètres du site");
    }
    // No callback: libssh may never ask on a terminal.
    ssh_key key = nullptr;
    const int rc = ssh_pki_import_privkey_base64(text.text.c_str(), needs_passphrase ? passphrase.c_str() : nullptr,
                                                 nullptr, nullptr, &key);
    if (rc != SSH_OK || key == nullptr) {
        if (needs_passphrase) refuse(KeyFileProblem::wrong_passphrase, "Phrase secrète incorrecte pour la clé privée " + file);
        refuse(KeyFileProblem::not_a_key, "Le fichier de clé privée " + file + " est tronqué ou endommagé");
    }
    SshPrivateKey loaded(key);
    if (!supported_key(key)) {
        refuse(KeyFileProblem::unsupported_type, fmt::format("Type de clé non pris en charge dans {} : {} (Ed25519, ECDSA ou RSA attendu)",
                                                             file, loaded.type_name()));
    }
    return loaded;
}

}  // namespace zuvex
