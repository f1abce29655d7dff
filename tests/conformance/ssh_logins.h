#pragma once
// The other log-ins of the SSH targets (SFTP and SCP against testservers/openssh): a key file, a
// protected key file, the SSH agent, keyboard-interactive, and a key the server does not know.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "conformance/conformance.h"
#include "support/ssh_accounts.h"

namespace zuvex::conformance {

// Empty when the run folder (and so the client keys) is unknown.
inline std::vector<OtherLogin> ssh_other_logins(const std::string& protocol) {
    using namespace ssh_test;
    if (std::getenv("ZUVEX_TEST_RUN_DIR") == nullptr) return {};
    OtherLogin agent{"agent", account_site(protocol, "tkey")};  // neither key file nor password: the agent
    agent.prepare = [] { return std::make_shared<TestAgent>(std::vector<std::string>{"id_ed25519"}); };
    Site keyboard = account_site(protocol, "tkbd");
    keyboard.password = KBD_PASSWORD;
    return {
        {"key_file", key_site(protocol, "id_ed25519")},
        {"encrypted_key_file", key_site(protocol, "id_rsa_protected.pem", PASSPHRASE)},
        agent,
        {"keyboard_interactive", keyboard},
        {"unknown_key", key_site(protocol, "unknown_ed25519"), {}, true},
    };
}

// What no log line may show: the Base64 of the private keys the log-ins use.
inline std::vector<std::string> ssh_key_secrets() {
    std::vector<std::string> secrets;
    if (std::getenv("ZUVEX_TEST_RUN_DIR") == nullptr) return secrets;
    for (const char* key : {"id_ed25519", "id_rsa_protected.pem", "unknown_ed25519"}) {
        for (std::string& line : ssh_test::key_body_lines(key)) secrets.push_back(std::move(line));
    }
    return secrets;
}

}  // namespace zuvex::conformance
