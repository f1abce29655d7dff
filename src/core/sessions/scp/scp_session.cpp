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
#include "sessions/ssh/read_ahead.h"
#include "sessions/ssh/ssh_login.h"
#include "util/utf8.h"

namespace zuvex {

namespace {

constexpr std::size_t EXEC_READ_PIECE = 32768;
// GNU dd counting seek= in bytes whatever the block size; status=none as every write uses.
constexpr const char* DD_SEEK_BYTES_PROBE =
    "dd if=/dev/null of=/dev/null bs=1048576 seek=1 oflag=seek_bytes conv=notrunc status=none 2>/dev/null";
constexpr const char* DD_SEEK_BYTES_MARKER = "dd-seek-bytes";
// find -printf: type, type of a link's target, size, mtime, mode text, owner and group, name,
// link target, each ended by a NUL.
constexpr const char* LISTING_FORMAT = "%y\\0%Y\\0%s\\0%T@\\0%M\\0%u %g\\0%f\\0%l\\0";
constexpr std::size_t LISTING_FIELDS = 8;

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

std::vector<std::string> split_lines(const std::string& output) {
    std::vector<std::string> lines;
    std::stringstream stream(output);
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// "1700000000.1234567890" (find's %T@) -> seconds; absent when unreadable.
std::optional<double> seconds_of(std::string_view text) {
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The listing command's own exit statuses for a folder it cannot list.
void raise_for_listing_status(int status, const std::string& path) {
    switch (status) {
    case 3: throw NetError(std::make_error_code(std::errc::no_such_file_or_directory), "Dossier introuvable : " + path);
    case 4: throw NetError(std::make_error_code(std::errc::not_a_directory), "Pas un dossier : " + path);
    case 6: throw NetError(std::make_error_code(std::errc::permission_denied), "Accès refusé au dossier : " + path);
    default: return;
    }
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

// Exit status of the read and write commands when the file to read, or the folder to write
// into, does not exist (as the listing command's 3): cat, tail and dd fail with 1.
constexpr int MISSING_STATUS = 3;

// `missing` when the command found nothing at its path, else the command's failure.
[[noreturn]] void raise_command_failure(int status, const char* command_kind, const char* missing) {
    if (status == MISSING_STATUS) throw NetError(std::make_error_code(std::errc::no_such_file_or_directory), missing);
    throw ZuvexError(fmt::format("Commande {} SCP échouée (code {})", command_kind, status));
}

std::string parent_folder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Output of `cat` / `tail -c`: the channel's standard output as it comes. Closing early simply
// closes the channel; the connection stays usable.
class ScpProcReadStream final : public ReadStream {
public:
    explicit ScpProcReadStream(std::unique_ptr<SshChannel> channel)
        : _channel(std::move(channel)), _reader(std::make_unique<ChannelReader>(*_channel)) {
        _reader->set_window(_read_ahead.bytes());
    }
    ~ScpProcReadStream() override { close(); }

    std::size_t readinto(std::span<char> buffer) override {
        if (!_channel) throw NetError(std::make_error_code(std::errc::bad_file_descriptor), "Flux SCP fermé");
        if (buffer.empty()) return 0;
        if (_reader->data().empty() && !_reader->eof()) _reader->fill(true);
        const auto data = _reader->data();
        if (data.empty()) {
            // End of output: the command for a missing file ends at once with 3, `cat` of an
            // unreadable one with 1; neither may read as an empty file.
            const int status = _channel->exit_status();
            if (status > 0) raise_command_failure(status, "de lecture", "Fichier distant introuvable");
            return 0;
        }
        const std::size_t n = std::min(buffer.size(), data.size());
        std::copy_n(data.data(), n, buffer.data());
        _reader->consume(n);
        _read_ahead.delivered(n, _channel->round_trip());
        _reader->set_window(_read_ahead.bytes());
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
    ReadAhead _read_ahead{SSH_WINDOW};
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
                raise_command_failure(status, "d'écriture", "Dossier distant introuvable");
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
        if (status != 0) raise_command_failure(status, "d'écriture", "Dossier distant introuvable");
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
        _read_home_and_tools();
        log("status", fmt::format("Connecté en SCP/SSH ({})", transport->remote_cipher()));
    } catch (...) {
        close();
        throw;
    }
    return *this;
}

void ScpSession::_read_home_and_tools() {
    // One round trip: whether GNU dd writes at a byte offset with large blocks, then the home
    // folder. pwd prints an absolute path, so the marker line cannot be mistaken for it.
    std::string output = _exec(std::string(DD_SEEK_BYTES_PROBE) + " && echo " + DD_SEEK_BYTES_MARKER + "; pwd");
    const std::string marker = std::string(DD_SEEK_BYTES_MARKER) + "\n";
    _dd_seek_bytes = output.starts_with(marker);
    if (_dd_seek_bytes) output.erase(0, marker.size());
    // Without it a write at an offset costs one system call per byte on the server: such a
    // server gets whole-file uploads, not segmented ones.
    supports_sparse_upload = _dd_seek_bytes;
    if (!_dd_seek_bytes) {
        log("status", "Le serveur n'a pas GNU dd (oflag=seek_bytes) : les uploads SCP s'y font en un seul flux.");
    }
    const std::string directory = trim(output).empty() ? "/" : trim(output);
    home = directory.front() == '/' ? directory : "/";
    cwd = home;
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
    auto [output, status] = _exec_raw(command);
    return {utf8_replace_invalid(output), status};
}

std::pair<std::string, int> ScpSession::_exec_raw(const std::string& command) {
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
    return {std::move(output), status};
}

std::string ScpSession::listdir_command(const std::string& normalised_path) {
    // find and test would read a leading "-" as an option.
    const std::string q = shell_quote(normalised_path.front() == '-' ? "./" + normalised_path : normalised_path);
    // One record per entry, every field ended by a NUL, which no name or link target can hold:
    // a name with a line feed stays one name. %Y is the type a link points to.
    return "if [ ! -e " + q + " ]; then exit 3; elif [ ! -d " + q + " ]; then exit 4; elif [ ! -r " + q + " ] || [ ! -x "
         + q + " ]; then exit 6; fi; LC_ALL=C find -H " + q + " -mindepth 1 -maxdepth 1 -printf '"
         + LISTING_FORMAT + "' 2>/dev/null";
}

std::string ScpSession::fallback_listdir_command(const std::string& normalised_path) {
    // POSIX ls -q shows a line feed in a name as '?': still one line per entry.
    const std::string q = shell_quote(normalised_path.front() == '-' ? "./" + normalised_path : normalised_path);
    return "LC_ALL=C ls -laq " + q;
}

std::string ScpSession::read_command(const std::string& path, std::int64_t offset) {
    const std::string quoted = shell_quote(path);
    const std::string check = fmt::format("[ -e {} ] || exit {}; ", quoted, MISSING_STATUS);
    if (offset <= 0) return check + "cat -- " + quoted;
    return check + fmt::format("tail -c +{} -- {}", offset + 1, quoted);
}

std::string ScpSession::write_command(const std::string& path, std::int64_t offset, bool truncate, bool dd_seek_bytes) {
    const std::string quoted = shell_quote(path);
    const std::string check = fmt::format("[ -d {} ] || exit {}; ", shell_quote(parent_folder(path)), MISSING_STATUS);
    if (offset == 0 && truncate) return check + "cat > " + quoted;
    if (dd_seek_bytes) {
        return check + fmt::format("dd of={} bs={} seek={} oflag=seek_bytes conv=notrunc status=none", quoted, DD_BLOCK,
                                   offset);
    }
    return check + fmt::format("dd of={} bs=1 seek={} conv=notrunc status=none", quoted, offset);
}

std::vector<RemoteEntry> ScpSession::listdir(const std::string& path) {
    std::lock_guard guard(lock);
    validate_no_crlf(path, "SCP path");
    const std::string normalised = normalise_posix_path(path);
    log("command", "LIST " + normalised);
    auto [output, status] = _exec_raw(listdir_command(normalised));
    raise_for_listing_status(status, normalised);
    std::vector<RemoteEntry> entries;
    if (status != 0 && output.empty()) {
        // A find without -printf (BusyBox, BSD): ls, whose links carry no target type.
        std::tie(output, status) = _exec_status(fallback_listdir_command(normalised));
        if (status != 0) {
            throw NetError(std::make_error_code(std::errc::io_error),
                           fmt::format("Listage SCP impossible (code {}) : {}", status, normalised));
        }
        entries = parse_list(split_lines(output));
    } else {
        entries = _parse_listing_records(output);
    }
    cwd = normalised;
    log("response", fmt::format("{} éléments listés", entries.size()));
    return entries;
}

std::vector<RemoteEntry> ScpSession::_parse_listing_records(const std::string& output) {
    std::vector<RemoteEntry> entries;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t nul = output.find('\0'); nul != std::string::npos; nul = output.find('\0', start)) {
        fields.emplace_back(output.data() + start, nul - start);
        start = nul + 1;
        if (fields.size() < LISTING_FIELDS) continue;
        if (std::optional<RemoteEntry> entry = _entry_of_record(fields)) entries.push_back(std::move(*entry));
        fields.clear();
    }
    return entries;
}

std::optional<RemoteEntry> ScpSession::_entry_of_record(const std::vector<std::string_view>& f) {
    // f: type, type of the link's target, size, mtime, mode text, "owner group", name, link target
    const std::string_view name = f[6];
    if (!is_valid_utf8(name)) {
        log("error", fmt::format("Entrée SCP ignorée : « {} » n'est pas un nom UTF-8 valide.",
                                 utf8_replace_invalid(std::string(name))));
        return std::nullopt;
    }
    try {
        if (!validate_entry_name(name)) return std::nullopt;
    } catch (const SecurityError& error) {
        log("error", std::string("Entrée SCP malveillante ignorée : ") + error.what());
        return std::nullopt;
    }
    RemoteEntry entry;
    entry.name = std::string(name);
    entry.is_link = f[0] == "l";
    entry.is_dir = f[1] == "d";
    entry.size = all_digits(std::string(f[2])) && f[2].size() <= 18 ? std::stoll(std::string(f[2])) : 0;
    entry.mtime = seconds_of(f[3]);
    entry.perms = utf8_replace_invalid(std::string(f[4]));
    entry.owner = utf8_replace_invalid(std::string(f[5]));
    if (entry.is_link) entry.link_target = utf8_replace_invalid(std::string(f[7]));
    return entry;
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
    const std::string command = write_command(path, options.offset, options.truncate, _dd_seek_bytes);
    channel->exec(command);
    return std::make_unique<ScpProcWriteStream>(std::move(channel));
}

}  // namespace zuvex
