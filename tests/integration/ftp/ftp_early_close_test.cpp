// Downloads closed long before their end, over and over on one session, then a command on the same
// control connection: the session must stay in step and never be dropped by the server.
//
// ProFTPD's TLS layer ends the whole session when a write on a data connection fails with anything
// but ECONNRESET ("panic: SSL_ERROR_SYSCALL ... Broken pipe" in its TLS log). A data connection
// that the client closes with a FIN and whose data keeps coming is answered with a reset while
// the server is in CLOSE_WAIT, which is exactly EPIPE for the server's next write. The servers
// capped at a few MB/s below make that the common case: the client always has an empty receive
// buffer when it closes.
#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

#include "protocol/ftp/ftp_test_support.h"
#include "sessions/ftp/ftp_session.h"

namespace zuvex {
namespace {

using namespace ftptest;

struct EarlyCloseCase {
    std::string name;
    Site site;
};

void PrintTo(const EarlyCloseCase& c, std::ostream* out) { *out << c.name; }

class EarlyClose : public ::testing::TestWithParam<EarlyCloseCase> {};

TEST_P(EarlyClose, SessionStaysUsable) {
    const EarlyCloseCase& c = GetParam();
    LogCapture log;
    FtpSession session(c.site, tuning(), log.fn());
    session.connect();
    const std::string dir = RemoteSession::join(session.home, unique_name("early"));
    session.mkdir(dir);
    const std::string file = dir + "/big.bin";
    const std::string data = pattern_bytes(24 << 20, 77);
    upload(session, file, data);

    const int rounds = 12;
    std::vector<char> buffer(16384);
    for (int i = 0; i < rounds; ++i) {
        const std::int64_t offset = static_cast<std::int64_t>(i) * 1000003;
        std::unique_ptr<ReadStream> in = session.open_read(file, {.offset = offset, .end = std::nullopt});
        // Some rounds take only the first bytes, others read for a while first.
        std::size_t want = i % 3 == 0 ? 1 : (i % 3 == 1 ? 70000 : 600000);
        std::string got;
        while (got.size() < want) {
            const std::size_t n = in->readinto(buffer);
            ASSERT_GT(n, 0u);
            got.append(buffer.data(), n);
        }
        if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        in->close();
        ASSERT_TRUE(same_bytes(got.substr(0, want), data.substr(static_cast<std::size_t>(offset), want)));
        ASSERT_FALSE(session.broken) << "round " << i << "\n" << log.dump();
        // The next command meets its own reply.
        if (i % 2 == 0) {
            ASSERT_EQ(session.size(file), static_cast<std::int64_t>(data.size())) << log.dump();
        } else {
            ASSERT_EQ(session.listdir(dir).size(), 1u) << log.dump();
        }
    }
    session.delete_file(file);
    session.rmdir(dir);
    EXPECT_FALSE(session.broken) << log.dump();
}

// The exact sequence that ProFTPD does not survive when the client half-closes: the client has
// read everything sent so far (its receive buffer is empty), closes the data connection while the
// server pauses between two bursts (TransferRate), and the server writes its next burst before
// it reads the client's ABOR (on a long link the ABOR and the data cross; here the ABOR simply
// waits). The server must meet a reset, never a broken pipe.
class PausingServer : public ::testing::TestWithParam<EarlyCloseCase> {};

TEST_P(PausingServer, CloseWhileTheServerPauses) {
    const EarlyCloseCase& c = GetParam();
    LogCapture log;
    FtpSession session(c.site, tuning(), log.fn());
    session.connect();
    const std::string dir = RemoteSession::join(session.home, unique_name("pause"));
    session.mkdir(dir);
    const std::string file = dir + "/big.bin";
    upload(session, file, pattern_bytes(8 << 20, 78));

    for (int round = 0; round < 3; ++round) {
        ZuvexMixin& client = *session.client();
        client.voidcmd("TYPE I");
        DataConnection data = client.ntransfercmd("RETR " + file);
        std::vector<char> buffer(16384);  // one TLS record at most: nothing stays buffered in TLS
        std::size_t got = 0;
        for (;;) {
            const std::size_t n = data.stream->read_some(buffer);
            ASSERT_GT(n, 0u) << "the server never paused";
            got += n;
            pollfd wait{data.stream->native_handle(), POLLIN, 0};
            if (got >= 100000 && ::poll(&wait, 1, 8) == 0) break;  // drained, the server pauses
        }
        client._data_close(std::move(data.stream), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        session.after_abort();
        ASSERT_FALSE(session.broken) << "round " << round << "\n" << log.dump();
        ASSERT_EQ(session.size(file), 8 << 20) << log.dump();
    }
    session.delete_file(file);
    session.rmdir(dir);
}

// ProFTPD 2134 and 2135 send 256 KiB bursts (one write of 16 TLS records) 32 times a second.
INSTANTIATE_TEST_SUITE_P(Ftp, PausingServer,
                         ::testing::Values(EarlyCloseCase{"proftpd_tls13", site_for(2134, "ftps_explicit")},
                                           EarlyCloseCase{"proftpd_tls12", site_for(2135, "ftps_explicit")}),
                         [](const ::testing::TestParamInfo<EarlyCloseCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Ftp, EarlyClose,
                         ::testing::Values(EarlyCloseCase{"proftpd_capped_tls13", site_for(2134, "ftps_explicit")},
                                           EarlyCloseCase{"proftpd_capped_tls12", site_for(2135, "ftps_explicit")},
                                           EarlyCloseCase{"proftpd_tls13", site_for(2131, "ftps_explicit")},
                                           EarlyCloseCase{"proftpd_tls12", site_for(2132, "ftps_explicit")},
                                           EarlyCloseCase{"proftpd_implicit", site_for(9991, "ftps_implicit")},
                                           EarlyCloseCase{"proftpd_clear", site_for(2131)},
                                           EarlyCloseCase{"vsftpd_tls13", site_for(2122, "ftps_explicit")},
                                           EarlyCloseCase{"vsftpd_tls12", site_for(2125, "ftps_explicit")},
                                           EarlyCloseCase{"vsftpd_clear", site_for(2121)},
                                           EarlyCloseCase{"pureftpd_tls", site_for(2141, "ftps_explicit")},
                                           EarlyCloseCase{"pureftpd_clear", site_for(2141)}),
                         [](const ::testing::TestParamInfo<EarlyCloseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zuvex
