#pragma once
// Private server processes for the engine's fault tests. These tests kill and restart their
// servers, so they never touch the shared peers: every instance here has its own ports, its own
// passive range and its own process group (killing the group also kills the per-connection
// children vsftpd forks).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/pattern_bytes.h"
#include "support/run_folder.h"
#include "util/digest.h"

extern char** environ;

namespace zuvex::it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This suite's part of the run folder.
inline fs::path run_dir() { return testing_support::run_dir() / "engine-it"; }

inline bool port_open(int port, const std::string& host = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

inline void wait_port(int port, bool open, std::chrono::seconds limit = 15s, const std::string& host = "127.0.0.1") {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (port_open(port, host) != open) {
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("port " + std::to_string(port) + " did not change");
        std::this_thread::sleep_for(20ms);
    }
}

// Every process below `root` (children, their children...), read from /proc.
inline std::vector<pid_t> descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;  // parent -> child
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending = {root};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

// A child process in its own process group.
class Process {
public:
    Process() = default;
    explicit Process(const std::vector<std::string>& argv, const fs::path& output = "/dev/null") { start(argv, output); }
    ~Process() { kill_group(SIGKILL); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void start(const std::vector<std::string>& argv, const fs::path& output = "/dev/null") {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawn(&_pid, args[0], &actions, &attributes, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    // Sends `signal` to the leader, its group and every descendant (vsftpd and sshd put each
    // session in a session of its own, out of the group), then reaps the leader.
    void kill_group(int signal) {
        if (_pid <= 0) return;
        for (const pid_t child : descendants(_pid)) ::kill(child, signal);
        ::kill(-_pid, signal);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
    }
    // Sends `signal` to every descendant and spares the leader: a server's sessions die, its
    // listener lives on.
    void kill_descendants(int signal) {
        if (_pid <= 0) return;
        for (const pid_t child : descendants(_pid)) ::kill(child, signal);
    }
    // Exit status of the leader (waits).
    int wait() {
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid() const { return _pid; }

private:
    pid_t _pid = -1;
};

inline void chown_to_tuser(const fs::path& path) {
    if (const passwd* user = ::getpwnam("tuser")) {
        if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown " + path.string());
    }
}

class PrivateVsftpd {
public:
    // `address` is where it listens; `netns` runs it inside that network namespace.
    PrivateVsftpd(const std::string& name, int port, int pasv_min, int pasv_max, std::vector<std::string> extra = {},
                  std::string address = "127.0.0.1", std::string netns = {})
        : _port(port), _address(std::move(address)), _netns(std::move(netns)) {
        _dir = run_dir() / ("vsftpd-" + name);
        _root = _dir / "root";
        fs::create_directories(_root);
        fs::create_directories("/var/run/vsftpd/empty");
        chown_to_tuser(_root);
        for (fs::path d = _dir; d != d.parent_path(); d = d.parent_path()) fs::permissions(d, fs::perms::others_exec, fs::perm_options::add);
        std::ofstream conf(_dir / "vsftpd.conf");
        conf << "listen=YES\nlisten_address=" << _address << "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\n"
             << "write_enable=YES\nlocal_umask=022\nlocal_root=" << _root.string() << "\nchroot_local_user=YES\n"
             << "allow_writeable_chroot=YES\npasv_enable=YES\npasv_address=" << _address << "\nmax_clients=200\n"
             << "pam_service_name=vsftpd\nsecure_chroot_dir=/var/run/vsftpd/empty\nseccomp_sandbox=NO\n"
             << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
             << "vsftpd_log_file=" << (_dir / "vsftpd.log").string() << "\n"
             << "listen_port=" << port << "\npasv_min_port=" << pasv_min << "\npasv_max_port=" << pasv_max << "\n";
        bool capped = false;
        for (const auto& line : extra) {
            conf << line << "\n";
            capped = capped || line.starts_with("max_per_ip=");
        }
        if (!capped) conf << "max_per_ip=0\n";
    }
    ~PrivateVsftpd() { stop(); }

    void start() {
        std::vector<std::string> argv = {"/usr/sbin/vsftpd", (_dir / "vsftpd.conf").string()};
        if (!_netns.empty()) argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", _netns});
        _process.start(argv, _dir / "stdout.log");
        wait_port(_port, true, 15s, _address);
    }
    // Kills the listener and every session process at once, like a crash of the server host.
    void stop() {
        _process.kill_group(SIGKILL);
        if (port_open(_port, _address)) wait_port(_port, false, 15s, _address);
    }
    // Kills every session process and keeps the listener: the connections drop, new ones are taken.
    void kill_sessions() { _process.kill_descendants(SIGKILL); }
    const fs::path& root() const { return _root; }
    int port() const { return _port; }

private:
    int _port;
    std::string _address;
    std::string _netns;
    fs::path _dir;
    fs::path _root;
    Process _process;
};

// A private OpenSSH server for the SFTP fault tests, with the host key of the shared test sshd
// (so its fingerprint is the one the test PKI already made) and internal-sftp for tuser.
class PrivateSshd {
public:
    // `host_key` defaults to the shared test sshd's key.
    PrivateSshd(const std::string& name, int port, fs::path host_key = {}) : _port(port) {
        _dir = run_dir() / ("sshd-" + name);
        fs::create_directories(_dir);
        fs::create_directories("/run/sshd");
        if (host_key.empty()) host_key = testing_support::run_dir() / "openssh" / "host_a_ed25519";
        std::ofstream conf(_dir / "sshd.conf");
        conf << "Port " << port << "\nListenAddress 127.0.0.1\nAddressFamily inet\n"
             << "HostKey " << host_key.string() << "\n"
             << "PidFile " << (_dir / "sshd.pid").string() << "\n"
             << "UsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
             << "StrictModes no\nPermitRootLogin no\nAllowUsers tuser\nSubsystem sftp internal-sftp\n"
             << "MaxStartups 200:30:400\nPerSourceMaxStartups none\nMaxSessions 64\nUseDNS no\nLogLevel VERBOSE\n";
    }
    ~PrivateSshd() { stop(); }

    void start() {
        _process.start({"/usr/sbin/sshd", "-D", "-e", "-f", (_dir / "sshd.conf").string()}, _dir / "sshd.log");
        wait_port(_port, true);
    }
    // Kills the listener and every connection's process at once.
    void stop() {
        _process.kill_group(SIGKILL);
        if (port_open(_port)) wait_port(_port, false);
    }
    // Kills every connection's process and keeps the listener.
    void kill_sessions() { _process.kill_descendants(SIGKILL); }
    int port() const { return _port; }

private:
    int _port;
    fs::path _dir;
    Process _process;
};

// A small tmpfs mounted for the life of the object (a full disk on demand), owned by tuser.
class SmallTmpfs {
public:
    // `flags`: MS_RDONLY for a read-only one.
    SmallTmpfs(fs::path mount_point, const std::string& size, unsigned long flags = 0) : _path(std::move(mount_point)) {
        fs::create_directories(_path);
        ::umount2(_path.c_str(), MNT_DETACH);
        std::string options = "size=" + size + ",mode=0755";
        if (const passwd* user = ::getpwnam("tuser")) {
            options += ",uid=" + std::to_string(user->pw_uid) + ",gid=" + std::to_string(user->pw_gid);
        }
        mounted = ::mount("tmpfs", _path.c_str(), "tmpfs", flags, options.c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted) ::umount2(_path.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    const fs::path& path() const { return _path; }

    bool mounted = false;

private:
    fs::path _path;
};

// Runs a command line of our own (fixed text, no outside input); true when it exited with 0.
inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// A network namespace joined to this one by a veth pair: 10.202.0.1 here, 10.202.0.2 inside.
// The link can be taken down and up again to cut every connection without a reset.
class VethNamespace {
public:
    static constexpr const char* NAME = "zxit-srv";
    static constexpr const char* HOST_DEV = "zxit-h";
    static constexpr const char* INSIDE = "10.202.0.2";

    VethNamespace() {
        remove();
        ok = sh("ip netns add zxit-srv && ip link add zxit-h type veth peer name zxit-s"
                " && ip link set zxit-s netns zxit-srv && ip addr add 10.202.0.1/24 dev zxit-h && ip link set zxit-h up"
                " && ip -n zxit-srv addr add 10.202.0.2/24 dev zxit-s && ip -n zxit-srv link set zxit-s up"
                " && ip -n zxit-srv link set lo up");
    }
    ~VethNamespace() { remove(); }
    void link(bool up) { sh(std::string("ip link set zxit-h ") + (up ? "up" : "down")); }

    bool ok = false;

private:
    static void remove() { sh("ip netns del zxit-srv 2>/dev/null; ip link del zxit-h 2>/dev/null; true"); }
};

using testing_support::pattern_bytes;

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    chown_to_tuser(path);
}

inline std::string sha256_of_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return to_hex(sha256(std::string_view(bytes)));
}

inline std::string sha256_of(const std::string& bytes) { return to_hex(sha256(std::string_view(bytes))); }

}  // namespace zuvex::it
