#pragma once
// Peers the network tests start themselves: a plain TCP target behind the proxies (it greets at
// once, then echoes) and `openssl s_server` as the TLS server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "unit/net/loopback.h"
#include "support/run_folder.h"

extern char** environ;

namespace zuvex::test {

using testing_support::run_dir;

inline std::filesystem::path pki(const std::string& name) { return run_dir() / "pki" / name; }

// Accepts connections on `listener` until `stop`, each served by `handle` on a thread of its own
// (given that thread's stop token when it takes one, then the accepted socket); the threads are
// joined on the way out.
template <class Handler>
void accept_each(Listener& listener, const std::stop_token& stop, Handler handle) {
    std::vector<std::jthread> connections;
    while (!stop.stop_requested()) {
        pollfd entry{listener.fd(), POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) continue;
        const int fd = listener.accept();
        if (fd >= 0) connections.emplace_back(handle, fd);
    }
}

// The greeting a target sends as soon as a connection opens, before reading anything: it must
// survive the proxy handshake (the handshake must not read past the proxy's reply).
inline const std::string TARGET_GREETING = "220 cible prête\r\n";

class GreetingEchoServer {
public:
    GreetingEchoServer() : _thread([this](std::stop_token stop) { serve(stop); }) {}
    int port() const { return _listener.port(); }

private:
    void serve(const std::stop_token& stop) {
        accept_each(_listener, stop, [](std::stop_token connection_stop, int fd) {
            ::send(fd, TARGET_GREETING.data(), TARGET_GREETING.size(), MSG_NOSIGNAL);
            char buffer[65536];
            while (!connection_stop.stop_requested()) {
                pollfd e{fd, POLLIN, 0};
                if (::poll(&e, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t m = ::send(fd, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                    if (m <= 0) break;
                    sent += m;
                }
            }
            ::close(fd);
        });
    }
    Listener _listener;
    std::jthread _thread;
};

// `openssl s_server -rev` (echoes each line reversed) on an ephemeral loopback port.
class OpenSslServer {
public:
    explicit OpenSslServer(std::vector<std::string> options, int port = 0) {
        static int counter = 0;
        _log = run_dir() / ("s_server-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".log");
        std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-rev",
                                      "-cert", pki("cert.pem").string(), "-key", pki("key.pem").string()};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, _log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawnp(&_pid, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start openssl s_server");
        wait_for_accept(port);
    }
    ~OpenSslServer() { stop(); }
    OpenSslServer(const OpenSslServer&) = delete;
    OpenSslServer& operator=(const OpenSslServer&) = delete;

    int port() const { return _port; }
    // Ends the server at once (SIGKILL: open connections end without close_notify).
    void kill_now() { stop(SIGKILL); }

private:
    void stop(int signal = SIGTERM) {
        if (_pid <= 0) return;
        ::kill(_pid, signal);
        ::waitpid(_pid, nullptr, 0);
        _pid = 0;
    }

    // s_server prints "ACCEPT host:port" for an ephemeral port and a bare "ACCEPT" otherwise.
    void wait_for_accept(int requested_port) {
        const std::string accept_line = requested_port == 0 ? "ACCEPT 127.0.0.1:" : "ACCEPT";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream log(_log);
            std::stringstream text;
            text << log.rdbuf();
            const std::string content = text.str();
            const auto at = content.find(accept_line);
            if (at != std::string::npos && content.find('\n', at) != std::string::npos) {
                _port = requested_port == 0 ? std::stoi(content.substr(at + accept_line.size())) : requested_port;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        throw std::runtime_error("openssl s_server did not start: see " + _log.string());
    }

    pid_t _pid = 0;
    int _port = 0;
    std::filesystem::path _log;
};

// The fingerprint as `openssl x509 -fingerprint -sha256` prints it (after the '=').
inline std::string openssl_fingerprint(const std::filesystem::path& certificate) {
    const std::string command = "openssl x509 -noout -fingerprint -sha256 -in '" + certificate.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen");
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string text = read ? line : "";
    text = text.substr(text.find('=') + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A self-signed certificate for localhost with the test key that expired yesterday (the openssl
// command line refuses to make one).
inline std::filesystem::path expired_certificate() {
    const std::filesystem::path path = run_dir() / "pki" / ("expired-" + std::to_string(::getpid()) + ".pem");
    FILE* key_file = std::fopen(pki("key.pem").c_str(), "r");
    if (key_file == nullptr) throw std::runtime_error("cannot read the test key");
    EVP_PKEY* key = PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr);
    std::fclose(key_file);
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 4242);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -2L * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), -1L * 86400);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    X509_add_ext(certificate, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(certificate, key, EVP_sha256());
    FILE* out = std::fopen(path.c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return path;
}

}  // namespace zuvex::test
