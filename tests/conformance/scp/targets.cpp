// SCP (shell commands over SSH exec channels) against OpenSSH's sshd (testservers/openssh).
#include <cstdlib>

#include "conformance/conformance.h"
#include "conformance/ssh_logins.h"
#include "sessions/scp/scp_session.h"
#include "support/run_folder.h"

ZUVEX_CONFORMANCE_TARGETS() {
    zuvex::conformance::ConformanceTarget openssh;
    openssh.name = "openssh";
    openssh.site.protocol = "scp";
    openssh.site.host = "127.0.0.1";
    openssh.site.port = 2222;
    openssh.site.user = "tuser";
    openssh.site.password = "tpass";
    openssh.construct = [](const zuvex::Site& site, const zuvex::conformance::ConformanceEnv& env) {
        return std::make_unique<zuvex::ScpSession>(site, env.tuning, env.log, env.trust);
    };
    openssh.caps.sparse_upload = true;   // dd seek= past the end
    openssh.caps.parallel_write = true;  // dd conv=notrunc on disjoint ranges
    openssh.caps.set_mtime = true;
    openssh.caps.chmod = true;
    openssh.caps.rename_over_existing = true;
    openssh.caps.server_key = "ssh";
    openssh.caps.block_size = 32768;
    // The command is `touch -d @N -- path`, which creates a missing file (and then reports success).
    openssh.known_failures["Mtime"] = "set_mtime on a missing file: touch creates it and succeeds";
    // The second sshd of testservers/openssh: same accounts, another host key.
    zuvex::Site other_key = openssh.site;
    other_key.port = 2223;
    openssh.changed_key_site = other_key;
    openssh.base_dir = (zuvex::testing_support::run_dir() / "openssh" / "data").string();
    // Key files, the agent and keyboard-interactive on the accounts tkey and tkbd.
    openssh.other_logins = zuvex::conformance::ssh_other_logins("scp");
    openssh.secrets = zuvex::conformance::ssh_key_secrets();
    return {openssh};
}
