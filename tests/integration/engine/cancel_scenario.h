#pragma once
// Stopping stalled transfers against real servers, shared by the cancel tests and the cancel
// benchmark. A transfer through the queue, on FTP, FTPS or SFTP, is stalled by its server (the
// server falls silent in the middle of the data: nothing it sends arrives any more; or its
// replies drip one byte every two seconds through a relay), then stopped by cancelling the
// item, shutting the queue down or shutting the engine down (the window closing). The outcome
// says how long the stop took and what it left.
//
// A silent server is made with a firewall rule in the test's own network namespace rather than
// by stopping its processes: vsftpd's privileged parent takes a stopped child's SIGCHLD for its
// end and deadlocks the session, which no real network fault does.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/config_store.h"
#include "engine/zuvex_engine.h"
#include "queue/queue_manager.h"
#include "real_servers.h"
#include "sessions/factory/session_factory.h"
#include "stall_relay.h"

namespace zuvex::it {

enum class Peer { ftp, ftps, ftps_implicit, sftp };
enum class Stall { silent, dripping };
enum class StopBy { cancel, queue_shutdown, engine_shutdown };
enum class Way { download, upload };

struct CancelCase {
    std::string name;
    Peer peer;
    Stall stall;
    StopBy stop;
    Way way = Way::download;
};

struct CancelOutcome {
    double stop_seconds = -1;      // from the stop until the item reached its final state
    double teardown_seconds = -1;  // from the stop until the queue was gone, every thread joined
    std::optional<TransferState> status;
    bool resume_state = false;     // a resume state (and, for a download, the partial file) was left
    int threads_left = 0;          // threads of the process beyond those before the transfer
    std::string note;              // what went wrong in setting the stall up, if anything
};

inline const char* peer_name(Peer peer) {
    switch (peer) {
    case Peer::ftp: return "FTP";
    case Peer::ftps: return "FTPS";
    case Peer::ftps_implicit: return "FTPS_implicit";
    case Peer::sftp: return "SFTP";
    }
    return "?";
}

inline const char* stop_name(StopBy stop) {
    switch (stop) {
    case StopBy::cancel: return "annulation";
    case StopBy::queue_shutdown: return "arrêt de la file";
    case StopBy::engine_shutdown: return "arrêt du moteur";
    }
    return "?";
}

// While it lives, nothing a server sends from `ports` reaches this machine's sockets (an
// nftables rule in the current network namespace, dropping at input): to its clients the server
// has fallen silent, its connections stay open.
class Silence {
public:
    explicit Silence(const std::string& ports) {
        drop();
        if (!sh("nft add table inet zuvex_silence && nft add chain inet zuvex_silence in "
                "'{ type filter hook input priority 0; }' && nft add rule inet zuvex_silence in tcp sport '{ "
                + ports + " }' drop")) {
            throw std::runtime_error("nft: cannot silence ports " + ports);
        }
    }
    ~Silence() { drop(); }
    Silence(const Silence&) = delete;
    Silence& operator=(const Silence&) = delete;

private:
    static void drop() { sh("nft delete table inet zuvex_silence 2>/dev/null; true"); }
};

inline int thread_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The real servers of a run, each started once: vsftpd in clear, with explicit FTPS forced and
// with implicit FTPS, and OpenSSH with internal-sftp. Ports 2171-2174, passive 30850-30899.
class CancelLab {
public:
    static constexpr std::int64_t FILE_SIZE = 64 * 1048576;
    static constexpr int TIMEOUT_SECONDS = 60;

    CancelLab()
        : _dir(run_dir() / "cancel-lab"),
          _vsftpd("cancel-clear", 2171, 30850, 30869),
          _vsftpd_tls("cancel-tls", 2172, 30870, 30889, tls_lines()),
          _vsftpd_implicit("cancel-implicit", 2174, 30890, 30899, tls_lines(true)),
          _sshd("cancel", 2173, host_key()) {
        fs::create_directories(_dir / "sftp");
        chown_to_tuser(_dir / "sftp");
        for (fs::path d = _dir; d != d.parent_path(); d = d.parent_path()) {
            fs::permissions(d, fs::perms::others_exec, fs::perm_options::add);
        }
        const std::string bytes = pattern_bytes(FILE_SIZE, 42);
        write_file(_vsftpd.root() / "big.bin", bytes);
        write_file(_vsftpd_tls.root() / "big.bin", bytes);
        write_file(_vsftpd_implicit.root() / "big.bin", bytes);
        write_file(_dir / "sftp" / "big.bin", bytes);
        write_file(_dir / "upload-source.bin", bytes);
        _vsftpd.start();
        _vsftpd_tls.start();
        _vsftpd_implicit.start();
        _sshd.start();
    }

    CancelOutcome run(const CancelCase& c) {
        const fs::path work = _dir / ("run-" + std::to_string(++_runs));
        fs::remove_all(work);
        fs::create_directories(work / "config");
        fs::create_directories(work / "local");
        ConfigStore store(work / "config");
        Settings settings = *store.settings();
        settings.timeout = TIMEOUT_SECONDS;
        settings.overwrite_action = "overwrite";
        settings.zuvex_max_segments = 4;
        // A few seconds for the whole file: the stall always comes in the middle of the data.
        settings.speed_limit_down_kbs = 8192;
        settings.speed_limit_up_kbs = 8192;
        store.set_settings(settings);
        ZuvexEngine engine(store, &create_session);

        std::optional<StallRelay> relay;
        if (c.stall == Stall::dripping) relay.emplace(server_port(c.peer), StallRelay::Mode::drip);
        Site site = site_for(c.peer, relay ? relay->port() : server_port(c.peer));
        const std::string remote = c.way == Way::download ? remote_source(c.peer) : remote_target(c.peer, _runs);
        const fs::path local = c.way == Way::download ? work / "local" / "big.bin" : _dir / "upload-source.bin";
        auto item = std::make_shared<QueueItem>(
            TransferRequest{.site = site, .direction = c.way == Way::download ? Direction::download : Direction::upload,
                            .local_path = local, .remote_path = remote});

        CancelOutcome outcome;
        const int threads_before = thread_count();
        auto queue = std::make_unique<QueueManager>(engine, LogFn{});
        queue->add({item});
        std::optional<Silence> silence;
        if (c.stall == Stall::silent) {
            outcome.note = silence_mid_transfer(c.peer, *item, silence);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // stuck in the greeting
        }

        const auto stop_at = std::chrono::steady_clock::now();
        switch (c.stop) {
        case StopBy::cancel: queue->cancel({item->id}); break;
        case StopBy::queue_shutdown: queue->shutdown(); break;
        case StopBy::engine_shutdown: engine.shutdown(); break;
        }
        const auto limit = stop_at + std::chrono::seconds(2 * TIMEOUT_SECONDS);
        while (!is_final(item->state()) && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        outcome.stop_seconds = seconds_since(stop_at);
        if (is_final(item->state())) outcome.status = item->state();
        queue.reset();
        outcome.teardown_seconds = seconds_since(stop_at);
        outcome.threads_left = thread_count() - threads_before;
        silence.reset();
        relay.reset();

        const bool has_state = fs::exists(work / "config" / "states") && !fs::is_empty(work / "config" / "states");
        outcome.resume_state =
            has_state && (c.way == Way::upload || fs::exists(local.string() + ".zuvexpart"));
        return outcome;
    }

    int server_port(Peer peer) const {
        switch (peer) {
        case Peer::ftp: return _vsftpd.port();
        case Peer::ftps: return _vsftpd_tls.port();
        case Peer::ftps_implicit: return _vsftpd_implicit.port();
        case Peer::sftp: return _sshd.port();
        }
        return 0;
    }

    static Site site_for(Peer peer, int port) {
        Site site;
        site.name = "cancel";
        site.host = "127.0.0.1";
        site.port = port;
        site.protocol = peer == Peer::sftp            ? "sftp"
                        : peer == Peer::ftps          ? "ftps_explicit"
                        : peer == Peer::ftps_implicit ? "ftps_implicit"
                                                      : "ftp";
        site.encryption = peer == Peer::ftp ? "plain" : "auto";
        site.user = "tuser";
        site.password = "tpass";
        return site;
    }

private:
    static double seconds_since(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    static std::vector<std::string> tls_lines(bool implicit = false) {
        const fs::path pki = testing_support::run_dir() / "pki";
        std::vector<std::string> lines = {"ssl_enable=YES", "force_local_logins_ssl=YES", "force_local_data_ssl=YES",
                                          "require_ssl_reuse=YES", "ssl_ciphers=HIGH",
                                          "rsa_cert_file=" + (pki / "cert.pem").string(),
                                          "rsa_private_key_file=" + (pki / "key.pem").string()};
        if (implicit) lines.push_back("implicit_ssl=YES");
        return lines;
    }

    // A host key of the lab's own, so it needs no other peer.
    static fs::path host_key() {
        const fs::path key = run_dir() / "cancel-lab-host-key";
        if (!fs::exists(key)) {
            fs::create_directories(key.parent_path());
            if (!sh("ssh-keygen -q -t ed25519 -N '' -f " + key.string())) throw std::runtime_error("ssh-keygen");
        }
        return key;
    }

    std::string remote_source(Peer peer) const {
        return peer == Peer::sftp ? (_dir / "sftp" / "big.bin").string() : "/big.bin";
    }

    std::string remote_target(Peer peer, int run) const {
        const std::string name = "up-" + std::to_string(run) + ".bin";
        return peer == Peer::sftp ? (_dir / "sftp" / name).string() : "/" + name;
    }

    // The server's port and passive range, as an nftables set.
    std::string ports_of(Peer peer) const {
        switch (peer) {
        case Peer::ftp: return "2171, 30850-30869";
        case Peer::ftps: return "2172, 30870-30889";
        case Peer::ftps_implicit: return "2174, 30890-30899";
        case Peer::sftp: return "2173";
        }
        return {};
    }

    // Waits for the data to flow, silences the server, then waits until the client has taken
    // everything that was already on its way: from then on every connection waits on a socket.
    std::string silence_mid_transfer(Peer peer, const QueueItem& item, std::optional<Silence>& silence) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (item.snapshot()->done < 2 * 1048576 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (item.snapshot()->done < 2 * 1048576) return "the data never started";
        silence.emplace(ports_of(peer));
        std::int64_t seen = item.snapshot()->done;
        auto still_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - still_since < std::chrono::seconds(1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (item.snapshot()->done != seen) {
                seen = item.snapshot()->done;
                still_since = std::chrono::steady_clock::now();
            }
            if (std::chrono::steady_clock::now() > limit) return "the data never stopped";
        }
        if (seen >= FILE_SIZE) return "the transfer ended before the stall";
        return {};
    }

    fs::path _dir;
    PrivateVsftpd _vsftpd;
    PrivateVsftpd _vsftpd_tls;
    PrivateVsftpd _vsftpd_implicit;
    PrivateSshd _sshd;
    int _runs = 0;
};

}  // namespace zuvex::it
