// Servers that demand TLS session reuse on data connections (vsftpd require_ssl_reuse=YES,
// ProFTPD by default), TLS 1.2 and 1.3: many consecutive data connections on one control
// connection must all resume, and no upload may be cut short (TLS 1.3 servers send tickets on
// data connections, after the handshake, and may treat each ticket as single-use).
#include <gtest/gtest.h>

#include <cstdlib>

#include "protocol/ftp/ftp_test_support.h"
#include "sessions/ftp/ftp_session.h"

namespace zuvex {
namespace {

using namespace ftptest;

// ZUVEX_FTP_REUSE_ROUNDS raises the count (1000 outside the sanitizer build).
int rounds() {
    const char* text = std::getenv("ZUVEX_FTP_REUSE_ROUNDS");
    return text != nullptr ? std::atoi(text) : 150;
}

struct ReuseCase {
    std::string name;
    Site site;
};

void PrintTo(const ReuseCase& c, std::ostream* out) { *out << c.name; }

class TlsReuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(TlsReuse, EveryDataConnectionResumes) {
    LogCapture log;
    NetTuning t = tuning();
    FtpSession session(GetParam().site, t, log.fn());
    session.connect();
    auto* ftps = dynamic_cast<ZuvexFTPS*>(session.client());
    ASSERT_NE(ftps, nullptr);
    const std::string dir = RemoteSession::join(session.home, unique_name("reuse"));
    session.mkdir(dir);
    const int n = rounds();
    int truncated = 0;
    for (int i = 0; i < n; ++i) {
        const std::string file = dir + "/f" + std::to_string(i % 7);
        const std::string data = pattern_bytes(1 + (i * 7919) % 20000, static_cast<unsigned>(i));
        if (i % 2 == 0) {
            upload(session, file, data);
            // The size check is on the control connection: the upload itself must be complete.
            if (session.size(file) != static_cast<std::int64_t>(data.size())) ++truncated;
        } else {
            upload(session, file, data);
            if (download(session, file) != data) ++truncated;
        }
        ASSERT_EQ(ftps->data_full_handshakes, 0u) << "round " << i << "\n" << log.dump();
    }
    EXPECT_EQ(truncated, 0);
    // uploads + downloads: n uploads and n / 2 downloads
    EXPECT_EQ(ftps->data_resumed, static_cast<std::uint64_t>(n + n / 2));
    for (int k = 0; k < 7; ++k) session.delete_file(dir + "/f" + std::to_string(k));
    session.rmdir(dir);
    std::printf("%s: %llu data connections, %llu resumed, %llu full handshakes\n", GetParam().name.c_str(),
                static_cast<unsigned long long>(ftps->data_resumed + ftps->data_full_handshakes),
                static_cast<unsigned long long>(ftps->data_resumed),
                static_cast<unsigned long long>(ftps->data_full_handshakes));
}

INSTANTIATE_TEST_SUITE_P(Ftps, TlsReuse,
                         ::testing::Values(ReuseCase{"vsftpd_tls13", site_for(2122, "ftps_explicit")},
                                           ReuseCase{"vsftpd_tls12", site_for(2125, "ftps_explicit")},
                                           ReuseCase{"vsftpd_implicit_tls13", site_for(9990, "ftps_implicit")},
                                           ReuseCase{"proftpd_tls13", site_for(2131, "ftps_explicit")},
                                           ReuseCase{"proftpd_tls12", site_for(2132, "ftps_explicit")}),
                         [](const ::testing::TestParamInfo<ReuseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zuvex
