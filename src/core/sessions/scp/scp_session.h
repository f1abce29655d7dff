#pragma once
// The session for protocol "scp": every operation is one POSIX shell command on the server, run
// through its own SSH exec channel; file contents travel as the raw output of `cat` / `tail -c`
// or the input of `cat >` / `dd`, so reads start and writes land at any offset. Every path is
// quoted (shell_quote.h) so the remote shell never interprets it.
//
// Errors: PermissionDeniedError (refused log-in), CertificateMismatch (changed host key),
// SecurityError (CR/LF/NUL), ZuvexError "Commande d'écriture SCP échouée (code N)" from a write
// stream's close, NetError for the connection and for a folder that cannot be listed
// (errc::no_such_file_or_directory, not_a_directory, permission_denied).
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "sessions/remote_session.h"
#include "sessions/ssh/ssh_transport.h"

namespace zuvex {

class ScpSession final : public RemoteSession {
public:
    ScpSession(Site site, NetTuning tuning, LogFn log = {}, TrustStore* trust = nullptr);
    ~ScpSession() override;

    ScpSession& connect() override;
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

    // Runs one command and returns its standard output (UTF-8, bad bytes replaced). Neither the
    // exit status nor standard error is looked at.
    std::string _exec(const std::string& command);
    // Same, and the command's exit status (-1 when the server sent none).
    std::pair<std::string, int> _exec_status(const std::string& command);
    // Same, the output as the bytes it is.
    std::pair<std::string, int> _exec_raw(const std::string& command);

    // The exact command lines, for tests and for the operations above. A write at an offset
    // uses large blocks where the server's dd counts seek= in bytes (`dd_seek_bytes`).
    static std::string listdir_command(const std::string& normalised_path);
    static std::string fallback_listdir_command(const std::string& normalised_path);
    static std::string read_command(const std::string& path, std::int64_t offset);
    static std::string write_command(const std::string& path, std::int64_t offset, bool truncate, bool dd_seek_bytes);
    static constexpr int DD_BLOCK = 1048576;

    std::shared_ptr<SshTransport> transport;  // absent before connect and after close

private:
    // Sets home and cwd, and whether offset writes run at full speed (supports_sparse_upload).
    void _read_home_and_tools();
    std::vector<RemoteEntry> _parse_listing_records(const std::string& output);
    std::optional<RemoteEntry> _entry_of_record(const std::vector<std::string_view>& fields);

    bool _dd_seek_bytes = false;
    SshTransport& require_transport();
    std::unique_ptr<SshChannel> start_command(const std::string& command);
    // Runs a command whose failure the caller must hear about (rename, rmdir, chmod, ...).
    void _run_checked(const std::string& command);
};

// "/a//b/./c/" -> "/a/b/c", "a/../b" -> "b": POSIX normalisation without a leading "/" added.
std::string normalise_posix_path(const std::string& path);

}  // namespace zuvex
