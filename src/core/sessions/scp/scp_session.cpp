#include "sessions/scp/scp_session.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "net/net_error.h"
#include "security/errors.h"
#include "security/guards.h"
#include "sessions/listparse/listparse.h"
#include "sessions/scp/shell_quote.h"
#include "sessions/ssh/ssh_login.h"

namespace zuvex {

namespace {

constexpr std::size_t EXEC_READ_PIECE = 32768;

std::string strip_blanks(const std::string& text) {
    std::string result;
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) result += c;
    }
    return result;
}

bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Invalid UTF-8 sequences become U+FFFD, as a lenient decoder would show them.
std::string utf8_replace_invalid(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (valid && length == 2) valid = c >= 0xC2;
        if (valid && length == 3) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (valid && length == 4) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            valid = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (valid) {
            out.append(bytes, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Output of `cat` / `tail -c`: the channel's standard output as it comes. Closing early simply
// closes the channel; the connection stays usable.
class ScpProcReadStream final : public ReadStream {
public:
    explicit ScpProcReadStream(std::unique_ptr<SshChannel> channel)
        : _channel(std::move(channel)), _reader(std::make_unique<ChannelReader>(*_channel)) {}
    ~ScpProcReadStream() override { close(); }

    std::size_t readinto(std::span<char> buffer) override {
        if (!_channel) throw NetError(std::make_error_code(std::errc::bad_file_descriptor), "Flux SCP fermé");
        if (buffer.empty()) return 0;
        if (_reader->data().empty() && !_reader->eof()) _reader->fill(true);
        const auto data = _reader->data();
        if (data.empty()) {
            // End of output: `cat` of a missing or unreadable file ends at once with status 1;
            // that must not read as an empty file.
            const int status = _channel->exit_status();
            if (status > 0) throw ZuvexError(fmt::format("Commande de lecture SCP échouée (code {})", status));
            return 0;
        }
        const std::size_t n = std::min(buffer.size(), data.size());
        std::copy_n(data.data(), n, buffer.data());
        _reader->consume(n);
        return n;
    }

    void close() override {
        _reader.reset();
        if (_channel) _channel->close();
        _channel.reset();
    }

private:
    std::unique_ptr<SshChannel> _channel;
    std::unique_ptr<ChannelReader> _reader;
};

// Input of `cat >` / `dd`: close() sends end of input and waits for the command's verdict.
class ScpProcWriteStream final : public WriteStream {
public:
    explicit ScpProcWriteStream(std::unique_ptr<SshChannel> channel) : _channel(std::move(channel)) {}
    ~ScpProcWriteStream() override { abort(); }

    void write(std::span<const char> data) override {
        if (!_channel) throw NetError(std::make_error_code(std::errc::bad_file_descriptor), "Flux SCP fermé");
        if (data.empty()) return;
        try {
            _channel->write(data);
        } catch (const std::system_error&) {
            // The command stopped taking input (full disk, refused file, missing folder): its
            // exit status is the better report.
            const int status = _channel->exit_status();
            if (status > 0) {
                abort();
                throw ZuvexError(fmt::format("Commande d'écriture SCP échouée (code {})", status));
            }
            throw;
        }
    }

    void close() override {
        if (!_channel) return;
        const std::unique_ptr<SshChannel> channel = std::move(_channel);
        try {
            channel->send_eof();
        } catch (const std::exception&) {
            // The exit status below tells whether the command got everything.
        }
        const int status = channel->exit_status();
        channel->close();
        if (status != 0) throw ZuvexError(fmt::format("Commande d'écriture SCP échouée (code {})", status));
    }

    void abort() override {
        if (_channel) _channel->close();
        _channel.reset();
    }

private:
    std::unique_ptr<SshChannel> _channel;
};

}  // namespace

std::string normalise_posix_path(const std::string& path) {
    if (path.empty()) return "/";
    const bool absolute = path.front() == '/';
    std::vector<std::string> parts;
    std::stringstream stream(path);
    std::string piece;
    while (std::getline(stream, piece, '/')) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(piece);
            }
            continue;
        }
        parts.push_back(piece);
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) result += '/';
        result += parts[i];
    }
    return result.empty() ? "." : result;
}

ScpSession::ScpSession(Site site_, NetTuning tuning_, LogFn log_, TrustStore* trust_)
    : RemoteSession(std::move(site_), std::move(tuning_), std::move(log_), trust_) {
    protocol = "scp";
    secure = true;
    supports_sparse_upload = true;
    features = {"SCP", "SSH_EXEC", "REST_STREAM"};
    feat_lines = {"SCP / SSH Exec Canal Chiffré", "Segmentation parallèle par flux SSH"};
}

ScpSession::~ScpSession() { close(); }

ScpSession& ScpSession::connect() {
    transport = ssh_connect_and_login(
        *this, {.protocol = "SCP", .connecting = "Connexion SCP/SSH à", .user_field = "SCP user"});
    try {
        const std::string output = trim(_exec("pwd"));
        const std::string directory = output.empty() ? "/" : output;
        home = directory.front() == '/' ? directory : "/";
        cwd = home;
        log("status", fmt::format("Connecté en SCP/SSH ({})", transport->remote_cipher()));
    } catch (...) {
        close();
        throw;
    }
    return *this;
}

void ScpSession::close() noexcept { transport.reset(); }

SshTransport& ScpSession::require_transport() {
    if (!transport) throw NetError(std::make_error_code(std::errc::not_connected), "Session SCP non connectée");
    return *transport;
}

std::unique_ptr<SshChannel> ScpSession::start_command(const std::string& command) {
    auto channel = require_transport().open_session_channel(std::chrono::seconds(tuning.timeout));
    channel->exec(command);
    return channel;
}

std::string ScpSession::_exec(const std::string& command) { return _exec_status(command).first; }

void ScpSession::_run_checked(const std::string& command) {
    // A refused mv, rmdir or chmod must not pass for a success (a transfer would report a file
    // in place that is not there), so the exit status is looked at.
    const int status = _exec_status(command).second;
    if (status != 0) throw ZuvexError(fmt::format("Commande SCP échouée (code {}) : {}", status, command));
}

std::pair<std::string, int> ScpSession::_exec_status(const std::string& command) {
    validate_no_crlf(command, "SCP command");
    const std::unique_ptr<SshChannel> channel = start_command(command);
    std::string output;
    char piece[EXEC_READ_PIECE];
    for (;;) {
        const std::size_t n = channel->read(piece);
        if (n == 0) break;
        output.append(piece, n);
    }
    const int status = channel->exit_status();
    return {utf8_replace_invalid(output), status};
}

std::string ScpSession::listdir_command(const std::string& normalised_path) {
    const std::string q = shell_quote(normalised_path);
    return "LC_ALL=C ls -la -- " + q + " 2>/dev/null || ls -la " + q;
}

std::string ScpSession::read_command(const std::string& path, std::int64_t offset) {
    if (offset <= 0) return "cat -- " + shell_quote(path);
    return fmt::format("tail -c +{} -- {}", offset + 1, shell_quote(path));
}

std::string ScpSession::write_command(const std::string& path, std::int64_t offset, bool truncate) {
    if (offset == 0 && truncate) return "cat > " + shell_quote(path);
    return fmt::format("dd of={} bs=1 seek={} conv=notrunc status=none", shell_quote(path), offset);
}

std::vector<RemoteEntry> ScpSession::listdir(const std::string& path) {
    std::lock_guard guard(lock);
    validate_no_crlf(path, "SCP path");
    const std::string normalised = normalise_posix_path(path);
    log("command", "SSH ls -la " + normalised);
    const std::string output = _exec(listdir_command(normalised));
    cwd = normalised;
    std::vector<std::string> lines;
    std::stringstream stream(output);
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return parse_list(lines);
}

void ScpSession::mkdir(const std::string& path) {
    validate_no_crlf(path, "SCP path");
    _run_checked("mkdir -p -- " + shell_quote(path));
}

void ScpSession::rmdir(const std::string& path) {
    validate_no_crlf(path, "SCP path");
    _run_checked("rmdir -- " + shell_quote(path));
}

void ScpSession::delete_file(const std::string& path) {
    validate_no_crlf(path, "SCP path");
    // `rm -f`, not `rm -rf`: deleting a *file* must never wipe a whole folder that happens to
    // sit at that path (folders go through rmdir, one empty level at a time).
    _run_checked("rm -f -- " + shell_quote(path));
}

void ScpSession::rename(const std::string& from, const std::string& to) {
    validate_no_crlf(from, "SCP src");
    validate_no_crlf(to, "SCP dst");
    _run_checked("mv -f -- " + shell_quote(from) + " " + shell_quote(to));
}

void ScpSession::chmod(const std::string& path, int mode) {
    validate_no_crlf(path, "SCP path");
    _run_checked(fmt::format("chmod {:o} -- {}", mode, shell_quote(path)));
}

std::optional<std::int64_t> ScpSession::size(const std::string& path) {
    validate_no_crlf(path, "SCP path");
    const std::string q = shell_quote(path);
    const std::string output = strip_blanks(_exec("stat -c %s -- " + q + " 2>/dev/null || wc -c < " + q + " 2>/dev/null"));
    if (!all_digits(output) || output.size() > 18) return std::nullopt;
    return std::stoll(output);
}

std::optional<double> ScpSession::mtime(const std::string& path) {
    validate_no_crlf(path, "SCP path");
    const std::string output = strip_blanks(_exec("stat -c %Y -- " + shell_quote(path) + " 2>/dev/null"));
    if (!all_digits(output) || output.size() > 18) return std::nullopt;
    return static_cast<double>(std::stoll(output));
}

bool ScpSession::set_mtime(const std::string& path, double seconds) {
    validate_no_crlf(path, "SCP path");
    // True only when touch succeeded: a time that was not applied is not reported as applied.
    return _exec_status(fmt::format("touch -d @{} -- {} 2>/dev/null", static_cast<long long>(std::trunc(seconds)),
                                    shell_quote(path)))
               .second == 0;
}

void ScpSession::noop() { (void)_exec("true"); }

std::unique_ptr<ReadStream> ScpSession::open_read(const std::string& path, ReadOptions options) {
    validate_no_crlf(path, "SCP path");
    return std::make_unique<ScpProcReadStream>(start_command(read_command(path, options.offset)));
}

std::unique_ptr<WriteStream> ScpSession::open_write(const std::string& path, WriteOptions options) {
    validate_no_crlf(path, "SCP path");
    auto channel = require_transport().open_session_channel(std::chrono::seconds(tuning.timeout));
    const std::string command = write_command(path, options.offset, options.truncate);
    channel->exec(command);
    return std::make_unique<ScpProcWriteStream>(std::move(channel));
}

}  // namespace zuvex
