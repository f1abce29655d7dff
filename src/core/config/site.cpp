/*
 * Converts a saved site to JSON and back, and derives the host, port and texts that identify it.
 * The host field may carry a port of its own, so the accessors split it on each call, and key()
 * and display() build on them. Loading does the same split once and stores the result. Both
 * secrets are encrypted on writing and decrypted on reading.
 */
#include "config/site.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/host_input.h"
#include "config/json_fields.h"
#include "config/protocol_tables.h"
#include "config/secure_store.h"
#include "util/random_id.h"

namespace zuvex {

namespace {

constexpr int MAX_SEGMENTS = 32;  // the site manager's range; 0 is the global setting

}  // namespace

std::string new_site_id() {
    return random_uuid_hex();
}

// Copies, those of copy() included, keep the id of their source; only construction draws a new
// one.
Site::Site() : id(new_site_id()) {}

int Site::effective_port() const {
    // The port field wins over one written in the host, and the protocol's default comes last.
    // Passing 0 to the split makes its result show only a port found in the text: host
    // "example.org:2121" gives 2121 with port 0, but 990 with port 990.
    if (port != 0) return port;
    if (const int written = split_saved_host(host, protocol, 0).port; written != 0) return written;
    return default_port(protocol);
}

std::string Site::clean_host() const {
    return split_saved_host(host, protocol, port).host;
}

std::string Site::key() const {
    // Built from the derived values, so "example.org:2121" with port 0 and "example.org" with port
    // 2121 share one key. Name and id play no part, and an empty user still leaves the "@".
    return protocol + "://" + user + "@" + clean_host() + ":" + std::to_string(effective_port());
}

std::string Site::display() const {
    return (!user.empty() && !anonymous ? user + "@" : std::string()) + clean_host();
}

nlohmann::ordered_json Site::to_json() const {
    return nlohmann::ordered_json{
        {"id", id},
        {"name", name},
        {"host", host},
        {"port", port},
        {"protocol", protocol},
        {"encryption", encryption},
        {"anonymous", anonymous},
        {"user", user},
        {"password", encrypt(password)},
        {"passive", passive},
        {"encoding", encoding},
        {"remote_dir", remote_dir},
        {"local_dir", local_dir},
        {"max_segments", max_segments},
        {"comments", comments},
        {"ssh_key_file", ssh_key_file},
        {"ssh_key_passphrase", encrypt(ssh_key_passphrase)},
        {"ssh_agent", ssh_agent},
    };
}

std::vector<std::string> Site::secrets() const {
    std::vector<std::string> list;
    // Empty values stay out because an empty string matches at every position of a text to be
    // masked.
    if (!password.empty()) list.push_back(password);
    if (!ssh_key_passphrase.empty()) list.push_back(ssh_key_passphrase);
    return list;
}

Site Site::from_json(const nlohmann::json& object) {
    using json_fields::read_field;
    // The constructor has already drawn an id, which stays if the record has none.
    Site site;
    // Unlike Settings::from_json(), this throws, so the caller has to handle a bad record.
    if (!object.is_object()) throw std::invalid_argument("Site enregistré invalide : objet attendu");
    read_field(object, "id", site.id);
    read_field(object, "name", site.name);
    read_field(object, "host", site.host);
    read_field(object, "port", site.port);
    read_field(object, "protocol", site.protocol);
    read_field(object, "encryption", site.encryption);
    read_field(object, "anonymous", site.anonymous);
    read_field(object, "user", site.user);
    // The stored form waits in a local, so the site's own field only ever receives the decrypted
    // text.
    std::string stored_password;
    read_field(object, "password", stored_password);
    read_field(object, "passive", site.passive);
    read_field(object, "encoding", site.encoding);
    read_field(object, "remote_dir", site.remote_dir);
    read_field(object, "local_dir", site.local_dir);
    read_field(object, "max_segments", site.max_segments);
    // For example, -3 becomes 0, the global setting, and 64 becomes 32.
    site.max_segments = std::clamp(site.max_segments, 0, MAX_SEGMENTS);
    read_field(object, "comments", site.comments);
    read_field(object, "ssh_key_file", site.ssh_key_file);
    std::string stored_passphrase;
    read_field(object, "ssh_key_passphrase", stored_passphrase);
    read_field(object, "ssh_agent", site.ssh_agent);
    // A hand-typed plain password has no known prefix and loads as empty: it is never kept.
    site.password = decrypt(stored_password);
    site.ssh_key_passphrase = decrypt(stored_passphrase);
    if (!site.host.empty()) {
        // Older files may hold "host:port" or a whole URL in the host field; only the host and
        // the port are taken over.
        const HostInput parsed = split_saved_host(site.host, site.protocol, site.port);
        site.host = parsed.host;
        // The port must be saved here, since the host has just lost it; a port set in its own
        // field is kept.
        if (parsed.port != 0 && site.port == 0) site.port = parsed.port;
    }
    return site;
}

}  // namespace zuvex
