// Moves one file over one FTP or FTPS session and prints bytes, seconds and throughput:
//   ftp_bench get|put PORT PROTOCOL REMOTE LOCAL [socket_buffer_kb] [tls13_ciphersuite]
// PROTOCOL is "ftp" (clear) or "ftps_explicit"; LOCAL is read for put, written for get
// (/dev/null to measure the protocol alone). CPU time is measured by the caller (bench/ftp/run).
//
// Or runs ROUNDS small transfers on one FTPS control connection (uploads, every other one
// followed by a download) and prints how many data connections resumed the TLS session:
//   ftp_bench reuse PORT PROTOCOL ROUNDS
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "net/tls/tls_context.h"
#include "sessions/ftp/ftp_session.h"

namespace {

// Large blocks and no per-byte work: read() into one buffer, send it as is (and the reverse).
constexpr std::size_t BLOCK = 256 * 1024;

int usage() {
    std::fprintf(stderr, "usage: ftp_bench get|put PORT PROTOCOL REMOTE LOCAL [socket_buffer_kb] [tls13_ciphersuite]\n"
                         "       ftp_bench reuse PORT PROTOCOL ROUNDS\n");
    return 2;
}

std::string round_data(int round) {
    std::string data(1 + static_cast<std::size_t>(round * 7919) % 20000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + static_cast<std::size_t>(round));
    return data;
}

void put_all(zuvex::FtpSession& session, const std::string& path, const std::string& data) {
    std::unique_ptr<zuvex::WriteStream> out = session.open_write(path);
    out->write(data);
    out->close();
}

std::string get_all(zuvex::FtpSession& session, const std::string& path) {
    std::unique_ptr<zuvex::ReadStream> in = session.open_read(path);
    std::string data;
    std::vector<char> buffer(65536);
    while (const std::size_t n = in->readinto(buffer)) data.append(buffer.data(), n);
    in->close();
    return data;
}

// The benchmark of record for session reuse: servers that demand it (vsftpd require_ssl_reuse,
// ProFTPD by default) refuse a data connection that does not resume, so every round counts.
int reuse_rounds(zuvex::FtpSession& session, int rounds) {
    auto* ftps = dynamic_cast<zuvex::ZuvexFTPS*>(session.client());
    if (ftps == nullptr) throw std::runtime_error("not an FTPS session");
    const std::string dir = zuvex::RemoteSession::join(session.home, "reuse-" + std::to_string(::getpid()));
    session.mkdir(dir);
    int damaged = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        const std::string file = dir + "/f" + std::to_string(i % 7);
        const std::string data = round_data(i);
        put_all(session, file, data);
        if (i % 2 == 0) {
            if (session.size(file) != static_cast<std::int64_t>(data.size())) ++damaged;
        } else if (get_all(session, file) != data) {
            ++damaged;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int k = 0; k < std::min(rounds, 7); ++k) session.delete_file(dir + "/f" + std::to_string(k));
    session.rmdir(dir);
    std::printf("rounds=%d data_connections=%llu resumed=%llu full_handshakes=%llu damaged=%d seconds=%.2f\n", rounds,
                static_cast<unsigned long long>(ftps->data_resumed + ftps->data_full_handshakes),
                static_cast<unsigned long long>(ftps->data_resumed),
                static_cast<unsigned long long>(ftps->data_full_handshakes), damaged, seconds);
    return damaged == 0 && ftps->data_full_handshakes == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 && !(argc == 5 && std::string(argv[1]) == "reuse")) return usage();
    const std::string direction = argv[1];
    zuvex::Site site;
    site.host = "127.0.0.1";
    site.port = std::atoi(argv[2]);
    site.protocol = argv[3];
    site.encryption = "plain";
    site.user = "tuser";
    site.password = "tpass";
    const std::string remote = argc > 5 ? argv[4] : "";
    const std::string local = argc > 5 ? argv[5] : "";
    zuvex::NetTuning tuning;
    tuning.timeout = 60;
    if (argc > 6) tuning.socket_buffer = std::atoi(argv[6]) * 1024;
    if (argc > 7) {
        // Same cipher suite as the peer client it is compared with.
        const std::shared_ptr<SSL_CTX> context = zuvex::build_tls_context(site, tuning);
        SSL_CTX_set_ciphersuites(context.get(), argv[7]);
    }
    try {
        zuvex::FtpSession session(site, tuning);
        session.connect();
        if (direction == "reuse") return reuse_rounds(session, std::atoi(argv[4]));
        std::vector<char> buffer(BLOCK);
        std::int64_t total = 0;
        const auto start = std::chrono::steady_clock::now();
        if (direction == "get") {
            const int out = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0) throw std::runtime_error("cannot open " + local);
            std::unique_ptr<zuvex::ReadStream> in = session.open_read(remote);
            while (const std::size_t n = in->readinto(buffer)) {
                if (::write(out, buffer.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("local write failed");
                total += static_cast<std::int64_t>(n);
            }
            in->close();
            ::close(out);
        } else {
            const int in = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) throw std::runtime_error("cannot open " + local);
            std::unique_ptr<zuvex::WriteStream> out = session.open_write(remote);
            ssize_t n;
            while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
                out->write(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
                total += n;
            }
            out->close();
            ::close(in);
            if (session.size(remote) != total) throw std::runtime_error("remote size differs after upload");
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("bytes=%lld seconds=%.3f MiB/s=%.1f\n", static_cast<long long>(total), seconds,
                    static_cast<double>(total) / seconds / 1048576.0);
        session.close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ftp_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
