// SFTP against OpenSSH's sshd (testservers/openssh, port 2222), directly and through the proxies.
#include <cstdlib>

#include "conformance/conformance.h"
#include "conformance/ssh_logins.h"
#include "sessions/sftp/sftp_session.h"
#include "support/run_folder.h"

ZUVEX_CONFORMANCE_TARGETS() {
    zuvex::conformance::ConformanceTarget openssh;
    openssh.name = "openssh";
    openssh.site.protocol = "sftp";
    openssh.site.host = "127.0.0.1";
    openssh.site.port = 2222;
    openssh.site.user = "tuser";
    openssh.site.password = "tpass";
    openssh.construct = [](const zuvex::Site& site, const zuvex::conformance::ConformanceEnv& env) {
        return std::make_unique<zuvex::SftpSession>(site, env.tuning, env.log, env.trust);
    };
    openssh.caps.sparse_upload = true;
    openssh.caps.parallel_write = true;
    openssh.caps.set_mtime = true;
    openssh.caps.chmod = true;
    openssh.caps.rename_over_existing = true;
    openssh.caps.server_key = "ssh";
    // OpenSSH's limits@openssh.com: 255 KiB per READ / WRITE request.
    openssh.caps.block_size = 261120;
    // Only the head of a file (offset 0, truncate) creates it: a write at an offset opens without
    // CREAT so a late segment never recreates a file that was deleted meanwhile. This case starts
    // with "def"@3 on a missing file; "def"@3 after the head is covered by the integration tests.
    openssh.known_failures["SparseUpload"] = "open_write at an offset never creates the file (the head at 0 does)";
    // The second sshd of testservers/openssh: same accounts, another host key.
    zuvex::Site other_key = openssh.site;
    other_key.port = 2223;
    openssh.changed_key_site = other_key;
    openssh.base_dir = (zuvex::testing_support::run_dir() / "openssh" / "data").string();
    // Key files, the agent and keyboard-interactive on the accounts tkey and tkbd.
    openssh.other_logins = zuvex::conformance::ssh_other_logins("sftp");
    openssh.secrets = zuvex::conformance::ssh_key_secrets();
    return {openssh};
}
