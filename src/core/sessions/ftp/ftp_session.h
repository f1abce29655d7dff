#pragma once
// FtpSession: the session contract over FTP, FTPS with explicit TLS (AUTH TLS, with a fallback to
// clear FTP where the site allows it) and FTPS with implicit TLS.
//
// Streams are built for segmented transfers: a download may be closed long before the end of the
// file; the control connection is then resynchronised with NOOP (after_abort) instead of being
// dropped, so the same connection serves the next segment. TYPE and MODE are sent only when they
// change, so a segment costs REST + RETR/STOR only.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sessions/ftp/ftp_client.h"
#include "sessions/remote_session.h"

namespace zuvex {

class FtpSession final : public RemoteSession {
public:
    FtpSession(Site site, NetTuning tuning, LogFn log = {}, TrustStore* trust = nullptr);
    ~FtpSession() override;

    RemoteSession& connect() override;
    void close() noexcept override;
    std::string pwd() override;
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

    // Resynchronises the control connection after a data connection was closed early: ABOR and,
    // after its first reply, NOOP; then up to 6 replies until NOOP's 200. Sets `broken` when that
    // fails (15 s per reply at most). Never raises.
    void after_abort() noexcept;

    bool has_mlsd() const { return features.count("MLST") > 0 || features.count("MLSD") > 0; }
    // The client object once connected; null after close().
    ZuvexMixin* client() const { return ftp.get(); }

    std::unique_ptr<ZuvexMixin> ftp;
    std::string current_mode = "S";
    std::optional<std::string> current_type;

private:
    friend class FtpReadStream;
    friend class FtpWriteStream;

    std::unique_ptr<ZuvexMixin> _make_client() const;
    void _connect_client(ZuvexMixin& client, const std::string& host, int port);
    // Step of connect() for explicit TLS; false when the caller must reconnect in clear.
    bool _negotiate_explicit_tls(ZuvexFTPS& client);
    void _login(ZuvexMixin& client);
    void _read_features();
    void _set_type(const std::string& type);
    void _set_mode(const std::string& mode);
    ZuvexMixin& _client();
    // The listing's lines; lines that cannot be read are logged and left out.
    std::vector<std::string> _retrieve(const std::string& cmd);
    void _log_skipped_line(SkippedLine why, std::string_view raw);
    std::chrono::milliseconds _timeout() const { return std::chrono::seconds(tuning.timeout); }
};

}  // namespace zuvex
