// Moves one file over one SFTP or SCP session and prints: bytes seconds cpu_seconds cipher.
//   sftp_bench sftp|scp down|up HOST PORT USER PASSWORD REMOTE LOCAL
// or lists one folder and prints: entries links seconds (of the listing alone)
//   sftp_bench sftp|scp list HOST PORT USER PASSWORD REMOTE -
// The password comes from the environment variable ZUVEX_BENCH_PASSWORD when PASSWORD is "-".
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "sessions/scp/scp_session.h"
#include "sessions/sftp/sftp_session.h"

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::cerr << "usage: sftp_bench sftp|scp down|up|list HOST PORT USER PASSWORD REMOTE LOCAL\n";
        return 2;
    }
    const std::string protocol = argv[1], direction = argv[2];
    zuvex::Site site;
    site.protocol = protocol;
    site.host = argv[3];
    site.port = std::atoi(argv[4]);
    site.user = argv[5];
    site.password = std::string(argv[6]) == "-" ? std::getenv("ZUVEX_BENCH_PASSWORD") : argv[6];
    zuvex::NetTuning tuning;
    std::unique_ptr<zuvex::RemoteSession> session;
    if (protocol == "scp") {
        session = std::make_unique<zuvex::ScpSession>(site, tuning);
    } else {
        session = std::make_unique<zuvex::SftpSession>(site, tuning);
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    session->connect();
    if (direction == "list") {
        const auto listing_start = std::chrono::steady_clock::now();
        const std::vector<zuvex::RemoteEntry> entries = session->listdir(argv[7]);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - listing_start).count();
        const auto links = std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.is_link; });
        std::printf("%zu %ld %.3f\n", entries.size(), static_cast<long>(links), seconds);
        session->close();
        return 0;
    }
    std::vector<char> buffer(1 << 20);
    std::int64_t total = 0;
    if (direction == "down") {
        std::ofstream out(argv[8], std::ios::binary | std::ios::trunc);
        auto stream = session->open_read(argv[7]);
        for (;;) {
            const std::size_t n = stream->readinto(buffer);
            if (n == 0) break;
            out.write(buffer.data(), static_cast<std::streamsize>(n));
            total += static_cast<std::int64_t>(n);
        }
        stream->close();
    } else {
        std::ifstream in(argv[8], std::ios::binary);
        auto stream = session->open_write(argv[7]);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto n = static_cast<std::size_t>(in.gcount());
            if (n == 0) break;
            stream->write(std::span<const char>(buffer.data(), n));
            total += static_cast<std::int64_t>(n);
        }
        stream->close();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string cipher = session->feat_lines.size() > 1 ? session->feat_lines[1] : "";
    std::printf("%lld %.3f %.3f %s\n", static_cast<long long>(total), seconds, cpu_seconds() - cpu_start,
                cipher.substr(cipher.find(": ") == std::string::npos ? 0 : cipher.find(": ") + 2).c_str());
    session->close();
    return 0;
}
