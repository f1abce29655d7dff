#pragma once
// One saved connection profile.
//
// SSH log-in (protocols "sftp" and "scp"), three fields after the fifteen of every site:
//
//   field               JSON key              default  meaning
//   ssh_key_file        "ssh_key_file"        ""       private key file (OpenSSH or PEM format;
//                                                      Ed25519, ECDSA or RSA); "~/" is the home folder
//   ssh_key_passphrase  "ssh_key_passphrase"  ""       the key's passphrase; kept exactly like
//                                                      `password`: plain in memory only, stored by
//                                                      encrypt() ("secret:..."), read by decrypt(),
//                                                      a sealed value that does not open is written
//                                                      back unchanged, redacted from every log line
//   ssh_agent           "ssh_agent"           false    offer the keys of the SSH agent (SSH_AUTH_SOCK)
//
// The agent is also used when the site names neither a key file nor a password. A sites.json
// written before these fields existed loads with the defaults and logs in exactly as before.
// The server decides the order as OpenSSH's client does: public key (key file, then agent),
// keyboard-interactive (the password answers its password prompt), password; see ssh_auth.h.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zuvex {

struct Site {
    std::string id;                  // 32 lower-case hex digits (UUID v4 without dashes); new_site_id()
    std::string name = "Nouveau site";
    std::string host;
    int port = 0;                    // 0: the port written in host, else the protocol's default
    std::string protocol = "ftp";    // a key of PROTOCOLS
    std::string encryption = "auto"; // a key of FTP_ENCRYPTION (protocol "ftp" only)
    bool anonymous = false;
    std::string user;
    std::string password;            // plain in memory only; stored protected; never printed
    bool passive = true;
    std::string encoding = "utf-8";
    std::string remote_dir;
    std::string local_dir;
    int max_segments = 0;            // 0: the global zuvex_max_segments
    std::string comments;
    std::string ssh_key_file;        // see above; empty: no key file
    std::string ssh_key_passphrase;  // plain in memory only; stored protected; never printed
    bool ssh_agent = false;

    Site();  // fresh id

    int effective_port() const;
    std::string clean_host() const;
    std::string key() const;         // protocol://user@clean_host:effective_port
    std::string display() const;
    nlohmann::ordered_json to_json() const;  // all fields in field order, password protected
    static Site from_json(const nlohmann::json& object);
    Site copy() const { return *this; }
    // The non-empty secrets of the record (password, key passphrase): every logger that may see
    // this site's texts masks them.
    std::vector<std::string> secrets() const;
};

std::string new_site_id();

}  // namespace zuvex
