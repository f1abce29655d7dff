// The factory table and the contract's shared helpers.
#include <gtest/gtest.h>

#include <typeinfo>

#include "security/errors.h"
#include "sessions/factory/session_factory.h"
#include "sessions/ftp/ftp_session.h"
#include "sessions/scp/scp_session.h"
#include "sessions/sftp/sftp_session.h"

namespace zuvex {
namespace {

Site site_with(std::string protocol) {
    Site site;
    site.host = "127.0.0.1";
    site.protocol = std::move(protocol);
    return site;
}

TEST(SessionFactory, PicksTheClassOfEveryProtocol) {
    struct Case {
        std::string protocol;
        const std::type_info& type;
    };
    const Case cases[] = {
        {"ftp", typeid(FtpSession)},      {"ftps_explicit", typeid(FtpSession)},
        {"ftps_implicit", typeid(FtpSession)}, {"", typeid(FtpSession)},
        {"gopher", typeid(FtpSession)},   {"sftp", typeid(SftpSession)},
        {"scp", typeid(ScpSession)},
    };
    for (const Case& c : cases) {
        const auto session = make_session(site_with(c.protocol), NetTuning{});
        ASSERT_NE(session, nullptr) << c.protocol;
        EXPECT_EQ(typeid(*session), c.type) << c.protocol;
    }
}

TEST(SessionFactory, ProtocolsNotBuiltYetFailClearly) {
    for (const char* protocol : {"webdav", "webdavs", "s3", "azure", "smb"}) {
        try {
            (void)make_session(site_with(protocol), NetTuning{});
            ADD_FAILURE() << protocol << " made a session";
        } catch (const ZuvexError& error) {
            EXPECT_NE(std::string(error.what()).find("pas encore disponible"), std::string::npos) << protocol;
            EXPECT_FALSE(is_permanent(error));
        }
    }
}

TEST(SessionFactory, RefusedConnectionReachesTheCallerAsRetryable) {
    Site site = site_with("ftp");
    site.port = 1;  // nothing listens on port 1 of loopback
    NetTuning tuning;
    tuning.timeout = 5;
    try {
        (void)create_session(site, tuning);
        FAIL() << "connected to a closed port";
    } catch (const std::exception& error) {
        EXPECT_FALSE(is_permanent(error)) << error.what();
    }
}

TEST(RemoteSessionJoin, JoinsByPosixRules) {
    struct Case {
        const char* base;
        const char* name;
        const char* joined;
    };
    const Case cases[] = {
        {"", "a", "/a"}, {"/", "a", "/a"}, {"/x", "a", "/x/a"}, {"/x/", "a", "/x/a"}, {"/x", "/abs", "/abs"},
    };
    for (const Case& c : cases) EXPECT_EQ(RemoteSession::join(c.base, c.name), c.joined) << c.base << " + " << c.name;
}

}  // namespace
}  // namespace zuvex
