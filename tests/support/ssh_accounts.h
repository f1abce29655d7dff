#pragma once
// The log-in accounts and client keys of testservers/openssh (see its start script), and an
// ssh-agent of our own on a private socket for the tests that log in through an agent.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/site.h"
#include "support/run_folder.h"

extern char** environ;

namespace zuvex::ssh_test {

// The passphrase of the protected client keys: distinctive, so a search finds any leak of it.
inline const std::string PASSPHRASE = "Zvx-phrase «clé» 7Kq2";
inline const std::string KBD_PASSWORD = "tkbdpass";
inline const std::string EXPIRED_PASSWORD = "texpiredpass";

inline std::string client_dir() { return (testing_support::run_dir() / "openssh" / "client").string(); }

// A client key file: "id_ed25519", "id_rsa_protected.pem", ...
inline std::string key_path(const std::string& name) { return client_dir() + "/" + name; }

// The Base64 lines of a key file's body (what a leak of the key would show), without armour.
// `name` is a client key's name or an absolute path.
inline std::vector<std::string> key_body_lines(const std::string& name) {
    std::ifstream in(name.starts_with("/") ? name : key_path(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.size() >= 40 && line.find("-----") == std::string::npos && line.find(':') == std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

// The server's site (protocol "sftp" or "scp", port 2222) for `user` with nothing else.
inline Site account_site(const std::string& protocol, const std::string& user, int port = 2222) {
    Site site;
    site.protocol = protocol;
    site.host = "127.0.0.1";
    site.port = port;
    site.user = user;
    return site;
}

inline Site key_site(const std::string& protocol, const std::string& key, const std::string& passphrase = "") {
    Site site = account_site(protocol, "tkey");
    site.ssh_key_file = key_path(key);
    site.ssh_key_passphrase = passphrase;
    return site;
}

// Runs a program (no shell) with `extra_env` added; its exit code.
inline int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An ssh-agent on a private socket holding `keys` (unprotected ones: ssh-add asks nothing), with
// SSH_AUTH_SOCK pointing at it while the object lives.
class TestAgent {
public:
    explicit TestAgent(const std::vector<std::string>& keys) {
        char folder[] = "/tmp/zvx-agent-XXXXXX";
        if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
        _folder = folder;
        socket = _folder + "/agent.sock";
        std::vector<std::string> argv = {"ssh-agent", "-D", "-a", socket};
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&_pid, "ssh-agent", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start ssh-agent");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(socket)) {
            if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("ssh-agent did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (const std::string& key : keys) {
            if (run_program({"ssh-add", key_path(key)}, {"SSH_AUTH_SOCK=" + socket}) != 0)
                throw std::runtime_error("ssh-add " + key + " failed");
        }
        if (const char* previous = std::getenv("SSH_AUTH_SOCK")) _previous = previous;
        setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
    }
    ~TestAgent() {
        if (_previous) {
            setenv("SSH_AUTH_SOCK", _previous->c_str(), 1);
        } else {
            unsetenv("SSH_AUTH_SOCK");
        }
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(_folder, ignored);
    }
    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;

    std::string socket;

private:
    std::string _folder;
    pid_t _pid = 0;
    std::optional<std::string> _previous;
};

}  // namespace zuvex::ssh_test
