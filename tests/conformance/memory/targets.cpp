// Two in-memory servers: one that can do everything, one that declares little and marks itself
// broken after an early close, so that both sides of every capability check run.
#include "conformance/conformance.h"
#include "fakes/memory_session.h"

namespace {

using zuvex::conformance::ConformanceEnv;
using zuvex::conformance::ConformanceTarget;
using zuvex::fakes::MemoryServer;
using zuvex::fakes::MemoryServerOptions;

// The simulated network carries the suite's proxies on the ports of the real ones.
std::shared_ptr<MemoryServer> server_with_proxies(MemoryServerOptions options) {
    auto server = std::make_shared<MemoryServer>(std::move(options));
    for (const auto& variant : zuvex::conformance::proxy_variants()) {
        if (variant.proxy_type == "none") continue;
        server->add_proxy({variant.proxy_type == "http" ? "http" : "socks5", variant.port, variant.user, variant.password});
    }
    return server;
}

ConformanceTarget target_for(std::string name, std::shared_ptr<MemoryServer> server) {
    ConformanceTarget target;
    target.name = std::move(name);
    target.site = server->site();
    target.construct = [server](const zuvex::Site& site, const ConformanceEnv& env) {
        return std::make_unique<zuvex::fakes::MemorySession>(site, env.tuning, env.log, env.trust, server);
    };
    target.fail_next_upload_after = [server](std::int64_t bytes) { server->fail_next_upload_after(bytes); };
    return target;
}

}  // namespace

ZUVEX_CONFORMANCE_TARGETS() {
    ConformanceTarget full = target_for("memory", server_with_proxies({}));
    full.caps.sparse_upload = true;
    full.caps.parallel_write = true;
    full.caps.set_mtime = true;
    full.caps.chmod = true;
    full.caps.rename_over_existing = true;
    full.caps.server_key = "ssh";
    full.caps.block_size = 32768;

    MemoryServerOptions plain;
    plain.port = 2101;
    plain.password = "another-Secret";
    plain.key_kind = "";
    plain.sparse_upload = false;
    plain.declare_sparse_upload = false;
    plain.set_mtime = false;
    plain.honor_read_end = true;
    plain.break_on_early_close = true;
    ConformanceTarget limited = target_for("memory_limited", server_with_proxies(plain));
    limited.caps.block_size = 8192;

    return {full, limited};
}
