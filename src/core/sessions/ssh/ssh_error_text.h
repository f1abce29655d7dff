#pragma once
// libssh explains its failures in English, for developers; the user reads them in French. The
// texts met in practice (a refused log-in, a socket error, a connection the server closed) are
// said again in French, keeping the server's own words (a method list, a disconnection reason);
// any other text keeps libssh's words after a French lead.
#include <string>
#include <string_view>

namespace zuvex {

std::string french_ssh_error(std::string_view libssh_text);

}  // namespace zuvex
