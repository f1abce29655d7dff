#pragma once
// The session factory: picks the session class from the site's protocol and connects it.
#include <memory>
#include <string_view>
#include <vector>

#include "sessions/remote_session.h"

namespace zuvex {

// Constructs the session for site.protocol ("ftp", "ftps_explicit", "ftps_implicit", any unknown
// value -> FTP; "sftp"; "scp"; ...), connects it and returns it. If connecting fails the error
// reaches the caller and the half-built session is released with its connection.
std::unique_ptr<RemoteSession> create_session(Site site, NetTuning tuning, LogFn log = {}, TrustStore* trust = nullptr);

// Constructs without connecting (tests of the factory table; every class of the table).
std::unique_ptr<RemoteSession> make_session(Site site, NetTuning tuning, LogFn log = {}, TrustStore* trust = nullptr);

// Protocol keys whose session class is built into this program.
const std::vector<std::string_view>& implemented_protocols();

}  // namespace zuvex
