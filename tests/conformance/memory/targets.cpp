// Two in-memory servers: one that can do everything, one that declares little and marks itself
// broken after an early close, so that both sides of every capability check run.
#include <cstdlib>
#include <stdexcept>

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
        // The direct entry has no peer, so it is skipped. The other five each register one, with
        // socks5h folded into socks5: the variants socks5 and socks5h therefore both pass the kind
        // "socks5" with port 1080 and no credentials.
        if (variant.proxy_type == "none") continue;
        server->add_proxy({variant.proxy_type == "http" ? "http" : "socks5", variant.port, variant.user, variant.password});
    }
    return server;
}

// ZUVEX_MEMORY_DEFECT names one fault of the fake to switch on in the "memory" target: the suite's
// self-test (tests/conformance/selftest) checks that each one is caught.
zuvex::fakes::MemoryDefects defects_from_environment() {
    using zuvex::fakes::MemoryDefects;
    // Maps each accepted value of the variable to a flag through a pointer to member. The strings
    // must stay equal to the defect names in the self-test's DETECTIONS table.
    static const std::pair<const char*, bool MemoryDefects::*> NAMES[] = {
        {"no_crlf_guard", &MemoryDefects::no_crlf_guard},
        {"dot_entries", &MemoryDefects::dot_entries},
        {"listdir_keeps_cwd", &MemoryDefects::listdir_keeps_cwd},
        {"strip_trailing_blanks", &MemoryDefects::strip_trailing_blanks},
        {"ignore_read_offset", &MemoryDefects::ignore_read_offset},
        {"drop_last_byte", &MemoryDefects::drop_last_byte},
        {"stale_bytes_after_early_close", &MemoryDefects::stale_bytes_after_early_close},
        {"truncate_on_offset_write", &MemoryDefects::truncate_on_offset_write},
        {"silent_upload_failure", &MemoryDefects::silent_upload_failure},
        {"size_of_missing_is_zero", &MemoryDefects::size_of_missing_is_zero},
        {"set_mtime_lies", &MemoryDefects::set_mtime_lies},
        {"wrong_password_retryable", &MemoryDefects::wrong_password_retryable},
        {"refused_is_permanent", &MemoryDefects::refused_is_permanent},
        {"skip_key_check", &MemoryDefects::skip_key_check},
        {"ignore_proxy", &MemoryDefects::ignore_proxy},
        {"leak_password", &MemoryDefects::leak_password},
        {"leak_proxy_credentials", &MemoryDefects::leak_proxy_credentials},
    };
    MemoryDefects defects;
    const char* wanted = std::getenv("ZUVEX_MEMORY_DEFECT");
    // Unset and empty both mean no defect. The self-test relies on the empty form for its run
    // without a fault.
    if (wanted == nullptr || *wanted == '\0') return defects;
    for (const auto& [name, flag] : NAMES) {
        if (std::string(name) == wanted) {
            // At most one flag is ever set, so a failing case can be traced to a single fault.
            defects.*flag = true;
            return defects;
        }
    }
    // A misspelt name stops the executable while it builds its targets, before any test runs,
    // rather than passing as a run without defects.
    throw std::invalid_argument(std::string("unknown ZUVEX_MEMORY_DEFECT: ") + wanted);
}

// `twin`, when given, is another server on the simulated network (another port, another key).
ConformanceTarget target_for(std::string name, std::shared_ptr<MemoryServer> server,
                             std::shared_ptr<MemoryServer> twin = nullptr) {
    ConformanceTarget target;
    target.name = std::move(name);
    target.site = server->site();
    if (twin) target.changed_key_site = twin->site();
    // The lambda holds both servers by shared_ptr, so they live as long as any copy of the target
    // and keep their files between sessions.
    target.construct = [server, twin](const zuvex::Site& site, const ConformanceEnv& env) {
        // The port alone picks the server: with a twin on 2102, a site with port 2102 reaches the
        // twin and any other port goes to the main server. The two must therefore differ in port.
        const auto& reached = twin && site.port == twin->options().port ? twin : server;
        return std::make_unique<zuvex::fakes::MemorySession>(site, env.tuning, env.log, env.trust, reached);
    };
    // Arms the main server only; uploads to the twin are unaffected.
    target.fail_next_upload_after = [server](std::int64_t bytes) { server->fail_next_upload_after(bytes); };
    return target;
}

}  // namespace

ZUVEX_CONFORMANCE_TARGETS() {
    MemoryServerOptions everything;
    everything.defects = defects_from_environment();
    // Copied after the defects are set, so the twin has the same fault as the main server and
    // differs only in port and key.
    MemoryServerOptions other_key = everything;
    other_key.port = 2102;
    other_key.server_key = "SHA256:bWVtb3J5LXNlcnZlci1rZXktMg";
    ConformanceTarget full = target_for("memory", server_with_proxies(everything), server_with_proxies(other_key));
    full.caps.sparse_upload = true;
    full.caps.parallel_write = true;
    full.caps.set_mtime = true;
    full.caps.chmod = true;
    full.caps.rename_over_existing = true;
    full.caps.server_key = "ssh";
    // Round trips then use 32767, 32768 and 32769 bytes.
    full.caps.block_size = 32768;

    // Starts from fresh options, so a defect named in the environment never reaches this target.
    MemoryServerOptions plain;
    plain.port = 2101;
    plain.password = "another-Secret";
    plain.key_kind = "";
    plain.sparse_upload = false;
    plain.declare_sparse_upload = false;
    plain.set_mtime = false;
    plain.honor_read_end = true;
    plain.break_on_early_close = true;
    // Without a twin, changed_key_site stays unset. The capabilities not assigned here keep their
    // defaults, so sparse_upload, parallel_write, set_mtime and chmod remain undeclared.
    ConformanceTarget limited = target_for("memory_limited", server_with_proxies(plain));
    limited.caps.block_size = 8192;

    return {full, limited};
}
