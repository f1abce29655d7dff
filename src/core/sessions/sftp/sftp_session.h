#pragma once
// The session for protocol "sftp": one SSH connection through the tuned (maybe proxied) socket,
// the server's host key pinned on first use before any credential is sent, then our pipelined
// SFTP client (sftp_client.h) on one channel.
//
// Errors: PermissionDeniedError (refused log-in, read or write), StorageQuotaError (space or
// quota at open), CertificateMismatch (changed host key), SecurityError (CR/LF/NUL in a path or
// user), NetError for everything of the connection and the server's other refusals.
#include <memory>

#include "sessions/remote_session.h"
#include "sessions/sftp/sftp_client.h"
#include "sessions/ssh/ssh_transport.h"

namespace zuvex {

class SftpSession final : public RemoteSession {
public:
    static constexpr std::uint32_t WINDOW = SSH_WINDOW;

    SftpSession(Site site, NetTuning tuning, LogFn log = {}, TrustStore* trust = nullptr);
    ~SftpSession() override;

    SftpSession& connect() override;
    void close() noexcept override;
    std::vector<RemoteEntry> listdir(const std::string& path) override;
    void mkdir(const std::string& path) override;
    void rmdir(const std::string& path) override;
    void delete_file(const std::string& path) override;
    void rename(const std::string& from, const std::string& to) override;
    void chmod(const std::string& path, int mode) override;
    std::optional<std::int64_t> size(const std::string& path) override;
    std::optional<double> mtime(const std::string& path) override;
    bool set_mtime(const std::string& path, double seconds) override;
    void noop() override;
    [[nodiscard]] std::unique_ptr<ReadStream> open_read(const std::string& path, ReadOptions options = {}) override;
    [[nodiscard]] std::unique_ptr<WriteStream> open_write(const std::string& path, WriteOptions options = {}) override;

    std::shared_ptr<SshTransport> client;           // absent until connected
    std::shared_ptr<sftp::SftpClient> sftp;         // shared with the open streams

private:
    sftp::SftpClient& require_sftp();
    static RemoteEntry make_entry(const sftp::NameEntry& name);
    // Target and folder-ness of every link among `entries`, asked for all at once.
    void resolve_links(const std::string& directory, std::vector<RemoteEntry>& entries);
};

}  // namespace zuvex
