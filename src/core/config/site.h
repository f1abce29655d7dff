#pragma once
// One saved connection profile.
#include <cstdint>
#include <string>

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

    Site();  // fresh id

    int effective_port() const;
    std::string clean_host() const;
    std::string key() const;         // protocol://user@clean_host:effective_port
    std::string display() const;
    nlohmann::ordered_json to_json() const;  // all fields in field order, password protected
    static Site from_json(const nlohmann::json& object);
    Site copy() const { return *this; }
};

std::string new_site_id();

}  // namespace zuvex
