#pragma once
// The fixed vocabulary shared by the whole program: protocols, default ports, proxy types, FTP
// encryption modes, conflict actions and the URL schemes a host field accepts. Each table keeps
// the order in which the dialogs list it.
#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace zuvex {

struct LabelledKey {
    std::string_view key;
    std::string_view label;  // French text shown in the dialogs
};

inline constexpr std::array<LabelledKey, 10> PROTOCOLS{{
    {"ftp", "FTP - File Transfer Protocol"},
    {"ftps_explicit", "FTPS - FTP sur TLS explicite (Anti-DPI)"},
    {"ftps_implicit", "FTPS - FTP sur TLS implicite (Port 990)"},
    {"sftp", "SFTP - SSH File Transfer Protocol (Port 22)"},
    {"scp", "SCP - Secure Copy Protocol sur SSH (Port 22)"},
    {"webdavs", "WebDAVS - WebDAV sur HTTPS (Port 443 Anti-DPI)"},
    {"webdav", "WebDAV - HTTP non chiffré (Port 80)"},
    {"s3", "S3 - Amazon S3 & compatibles (Cloudflare R2, MinIO, Wasabi, OVH)"},
    {"smb", "SMB / CIFS - Partage réseau Windows & NAS (Port 445)"},
    {"azure", "Azure Blob Storage - Microsoft Azure HTTPS (Port 443)"},
}};

struct ProtocolPort {
    std::string_view protocol;
    int port;
};

inline constexpr std::array<ProtocolPort, 10> DEFAULT_PORTS{{
    {"ftp", 21},
    {"ftps_explicit", 21},
    {"ftps_implicit", 990},
    {"sftp", 22},
    {"scp", 22},
    {"webdavs", 443},
    {"webdav", 80},
    {"s3", 443},
    {"smb", 445},
    {"azure", 443},
}};

// Port for a protocol missing from DEFAULT_PORTS.
inline constexpr int FALLBACK_PORT = 21;

inline constexpr std::array<LabelledKey, 4> PROXY_TYPES{{
    {"none", "Connexion directe (aucun proxy)"},
    {"socks5", "SOCKS5 (tunnel SSH, Tor, proxy SOCKS5)"},
    {"socks5h", "SOCKS5h (proxy SOCKS5 avec résolution DNS distante)"},
    {"http", "HTTP CONNECT (proxy d'entreprise / HTTPS)"},
}};

// Used only by sites whose protocol is "ftp".
inline constexpr std::array<LabelledKey, 3> FTP_ENCRYPTION{{
    {"auto", "Utiliser FTPS explicite si disponible (Zuvex Anti-DPI)"},
    {"require", "Exiger FTPS explicite"},
    {"plain", "FTP simple (non sécurisé)"},
}};

inline constexpr std::array<LabelledKey, 8> OVERWRITE_ACTIONS{{
    {"ask", "Toujours demander quoi faire"},
    {"overwrite", "Toujours écraser"},
    {"overwrite_newer", "Écraser si la source est plus récente"},
    {"overwrite_diff", "Écraser si la taille est différente"},
    {"resume", "Reprendre le transfert (si la cible est plus petite)"},
    {"rename", "Renommer le fichier transféré"},
    {"skip", "Ignorer le fichier existant"},
    {"smart", "Automatique (reprendre si plus petit, ignorer si même taille, sinon écraser)"},
}};

struct SchemeProtocol {
    std::string_view scheme;  // lower case, as typed before "://"
    std::string_view protocol;
};

// "ftps" is implicit TLS, "ftpes" explicit TLS.
inline constexpr std::array<SchemeProtocol, 17> SCHEME_PROTOCOLS{{
    {"sftp", "sftp"},
    {"ssh", "sftp"},
    {"scp", "scp"},
    {"ftps", "ftps_implicit"},
    {"ftpes", "ftps_explicit"},
    {"ftp", "ftp"},
    {"webdavs", "webdavs"},
    {"davs", "webdavs"},
    {"https", "webdavs"},
    {"webdav", "webdav"},
    {"dav", "webdav"},
    {"http", "webdav"},
    {"s3", "s3"},
    {"smb", "smb"},
    {"cifs", "smb"},
    {"azure", "azure"},
    {"azblob", "azure"},
}};

// Label of `key` in one of the labelled tables; absent for an unknown key.
std::optional<std::string_view> label_of(std::span<const LabelledKey> table, std::string_view key);
bool has_key(std::span<const LabelledKey> table, std::string_view key);
// DEFAULT_PORTS entry of `protocol`, FALLBACK_PORT when missing.
int default_port(std::string_view protocol);
// Protocol key for a lower-case scheme; absent when the scheme is not in SCHEME_PROTOCOLS.
std::optional<std::string_view> protocol_for_scheme(std::string_view scheme);

}  // namespace zuvex
