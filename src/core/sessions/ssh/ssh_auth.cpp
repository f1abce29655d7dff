/*
 * Logs a user in over an SSH transport by trying the site's credentials one method after another
 * until one succeeds or none is left. The "none" request comes first and fills the list of offered
 * methods. The loop in run() then picks a step, attempt() runs it, and judge() turns libssh's
 * return code into a result, refreshing that list and the last refusal on the way. Failures that
 * leave room for another method are collected as reasons, which refused() joins into the final
 * error. A lost connection or a cancelled log-in leaves by exception instead.
 */
#include "sessions/ssh/ssh_auth.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/net_error.h"
#include "security/errors.h"
#include "sessions/ssh/ssh_agent.h"
#include "sessions/ssh/ssh_error_text.h"
#include "sessions/ssh/ssh_key_file.h"
#include "util/cancellation.h"

namespace zuvex {

namespace {

// A server that keeps asking keyboard-interactive questions is left after this many rounds
// (PAM stacks with a one-time code ask two or three).
constexpr int MAX_QUESTION_ROUNDS = 8;
// In bytes, not characters. The ellipsis comes on top, so a shortened prompt is at most 163 bytes
// long in UTF-8.
constexpr std::size_t MAX_PROMPT_SHOWN = 160;

// The values also index the `tried` array in run(), so they must stay contiguous from 0 and each
// must be listed once in STEPS.
enum class Step { key_file, agent, keyboard_interactive, password };
// Order of preference: every search in run() starts again from the front.
constexpr std::array STEPS = {Step::key_file, Step::agent, Step::keyboard_interactive, Step::password};

// The key file and the agent share one bit, so a server that offers publickey opens both steps.
// The final 0 matches no offered method.
int method_of(Step step) {
    switch (step) {
    case Step::key_file:
    case Step::agent:
        return SSH_AUTH_METHOD_PUBLICKEY;
    case Step::keyboard_interactive:
        return SSH_AUTH_METHOD_INTERACTIVE;
    case Step::password:
        return SSH_AUTH_METHOD_PASSWORD;
    }
    return 0;
}

// Bits without an entry in the table are left out, and "aucune" stands for a mask with no known
// bit. The order is the table's: a mask of password and publickey gives "publickey, password".
std::string method_names(int methods) {
    static constexpr std::pair<int, const char*> NAMES[] = {
        {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},     {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
        {SSH_AUTH_METHOD_PASSWORD, "password"},       {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
        {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"}};
    std::string names;
    for (const auto& [bit, name] : NAMES) {
        if ((methods & bit) == 0) continue;
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names.empty() ? "aucune" : names;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes of accented letters have where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// judge() uses this twice: to turn a "denied" result into a lost connection, and to keep a
// disconnect message that speaks of a broken stream from passing as a refusal.
bool mentions_lost_connection(std::string_view text) {
    const std::string lower = lower_ascii(text);
    return lower.find("eof") != std::string::npos || lower.find("shut down") != std::string::npos;
}

// A keyboard-interactive prompt that asks for the account's password ("Password: ",
// "bob@host's password: ", "Mot de passe : ", ...). One-time codes, "Verification code:" and
// the like are other questions: the site's password is never sent to them.
bool asks_for_password(std::string_view prompt) {
    const std::string lower = lower_ascii(prompt);
    // A request to choose a new password must not receive the current one. "New password: "
    // contains "new " and is rejected here, before the word list below would accept it.
    if (lower.find("new ") != std::string::npos || lower.find("nouveau") != std::string::npos) return false;
    // "contrase" stops before the "ñ" of the Spanish word, so the match does not depend on how
    // that letter is encoded.
    for (const std::string_view word : {"password", "passwort", "mot de passe", "contrase", "senha", "wachtwoord"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// A server's prompt as we show it: one line, bounded, cut on a character boundary.
std::string shown_prompt(std::string_view prompt) {
    std::string line;
    // Control characters become spaces, so a server cannot break the log line or send terminal
    // escapes. The cast keeps UTF-8 bytes of 0x80 and above out of the "< 0x20" test where char is
    // signed.
    for (const char c : prompt) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    const auto first = line.find_first_not_of(' ');
    line = first == std::string::npos ? "" : line.substr(first, line.find_last_not_of(' ') - first + 1);
    if (line.size() > MAX_PROMPT_SHOWN) {
        // If a two-byte "é" fills bytes 159 and 160, byte 160 is a continuation byte, so the cut
        // moves back to 159 and the whole letter is dropped.
        std::size_t cut = MAX_PROMPT_SHOWN;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line = line.substr(0, cut) + "…";
    }
    return line;
}

// The state of one log-in. It is built for a single run() and keeps what the server offered and
// every reason gathered so far.
class Authenticator {
public:
    // Only references and a view are kept, so all four arguments must outlive run().
    Authenticator(SshTransport& transport, const Site& site, const LogFn& log, std::string_view protocol)
        : _transport(transport), _site(site), _log(log), _protocol(protocol) {}

    // Returns on success and throws otherwise. An anonymous site stops after "none", whatever else
    // the server offers.
    void run() {
        if (_site.anonymous) {
            if (none() != Result::success) refused();
            return;
        }
        // "none" first: its refusal lists the methods the server accepts (RFC 4252 section 5.2).
        if (none() == Result::success) {
            _log("status", "Authentifié sans justificatif (le serveur n'en demande pas)");
            return;
        }
        _log("status", "Méthodes d'authentification acceptées par le serveur : " + method_names(_offered));
        std::array<bool, STEPS.size()> tried{};
        for (;;) {
            // The offer is read again on each pass because judge() may have replaced it. If a key
            // earns a partial success and the server then asks only for "password",
            // keyboard-interactive is passed over and the password step is next.
            const auto next = std::find_if(STEPS.begin(), STEPS.end(), [&](Step step) {
                return !tried[static_cast<std::size_t>(step)] && usable(step) && (_offered & method_of(step)) != 0;
            });
            if (next == STEPS.end()) break;
            // Marked before the attempt, so a refused step is not picked again and the loop ends
            // after at most four passes.
            tried[static_cast<std::size_t>(*next)] = true;
            if (attempt(*next) == Result::success) return;
        }
        refused();
    }

private:
    // A partial success counts as `refused` too: the log-in is not finished and the loop must go
    // on with the new offer.
    enum class Result { success, refused };

    ssh_session session() const { return _transport.native(); }

    // Whether the site holds what the step needs.
    bool usable(Step step) const {
        switch (step) {
        case Step::key_file:
            return !_site.ssh_key_file.empty();
        case Step::agent:
            // With neither key file nor password set, this step and the two below are all usable.
            return _site.ssh_agent || (_site.ssh_key_file.empty() && _site.password.empty());
        case Step::keyboard_interactive:
        case Step::password:
            // A key-only site never sends an empty password.
            return !_site.password.empty() || _site.ssh_key_file.empty();
        }
        return false;
    }

    // The flag is set even if the step fails before it reaches the server, for example on an
    // unreadable key file. refused() then leaves out its "no usable method" reason.
    Result attempt(Step step) {
        _attempted = true;
        switch (step) {
        case Step::key_file:
            return key_file();
        case Step::agent:
            return agent();
        case Step::keyboard_interactive:
            return keyboard_interactive();
        case Step::password:
            return password();
        }
        return Result::refused;
    }

    // A refusal here is the normal case: judge() stores the server's method list in `_offered`, on
    // which the choice of steps depends.
    Result none() {
        auto guard = _transport.lock();
        return judge(ssh_userauth_none(session(), nullptr), "");
    }

    Result key_file() {
        // Optional, so that the key can be loaded inside the try block and still be alive for the
        // signature below.
        std::optional<SshPrivateKey> key;
        try {
            key.emplace(load_private_key(_site.ssh_key_file, _site.ssh_key_passphrase));
        } catch (const KeyFileError& error) {
            // A key that cannot be loaded does not end the log-in: the reason is kept and the next
            // method gets its turn.
            note(error.what());
            return Result::refused;
        }
        const std::string file = expand_home(_site.ssh_key_file);
        _log("status", fmt::format("Authentification par clé publique ({}) : {}", key->type_name(), file));
        int rc;
        {
            auto guard = _transport.lock();
            rc = ssh_userauth_publickey(session(), nullptr, key->native());
        }
        const Result result = judge(rc, "Signature impossible avec la clé " + file);
        // judge() returns `refused` for several codes, so `rc` is tested as well. Only a plain
        // denial means the server turned this key down; a partial success accepted it, and a local
        // failure was already noted by judge().
        if (result != Result::success && rc == SSH_AUTH_DENIED) refused_by_server("clé " + file + " non acceptée par le serveur");
        return result;
    }

    Result agent() {
        const char* path = std::getenv("SSH_AUTH_SOCK");
        if (path == nullptr || *path == '\0') {
            // Without an explicit request the agent is only a default, so its absence is passed
            // over in silence.
            if (_site.ssh_agent) note("Agent SSH demandé, mais aucun agent n'est joignable (SSH_AUTH_SOCK n'est pas défini)");
            return Result::refused;
        }
        int fd = -1;
        try {
            fd = connect_agent_socket(path);
        } catch (const AgentUnavailable& error) {
            note(error.what());
            return Result::refused;
        }
        _log("status", fmt::format("Authentification par l'agent SSH ({})", path));
        // At least one second, so a time-out of 0 does not shut the agent's socket down at once.
        const long seconds = std::max(1L, _transport.timeout_seconds());
        int rc;
        bool silent;
        {
            auto guard = _transport.lock();
            // libssh owns the descriptor from here and closes it with the connection.
            if (ssh_set_agent_socket(session(), fd) != SSH_OK) {
                ::close(fd);
                note("Agent SSH inutilisable : " + french_ssh_error(ssh_get_error(session())));
                return Result::refused;
            }
            // These guards are destroyed in reverse order: the cancel callback goes first, then
            // the watchdog is joined, and only then does SIGPIPE get its old mask back, so it
            // stays blocked as long as either of them can shut the socket down.
            const SigpipeBlocked no_sigpipe;
            const AgentDeadline deadline(fd, std::chrono::seconds(seconds));
            // A cancelled transfer must not wait for a silent agent either.
            const CancelCallback on_cancel(_transport.cancel_token(), [fd] { ::shutdown(fd, SHUT_RDWR); });
            rc = ssh_userauth_agent(session(), nullptr);
            // Read inside the block, because `deadline` no longer exists after it.
            silent = deadline.expired();
        }
        if (silent) note(fmt::format("L'agent SSH ({}) n'a pas répondu en {} s", path, seconds));
        // A silent agent was reported just above. The empty context keeps judge() from adding a
        // second reason for the same failure.
        const Result result = judge(rc, silent ? "" : "Agent SSH");
        if (result != Result::success && rc == SSH_AUTH_DENIED && !silent)
            refused_by_server("aucune clé de l'agent SSH n'est acceptée par le serveur");
        return result;
    }

    Result keyboard_interactive() {
        _log("status", "Authentification clavier-interactif");
        std::vector<std::string> unanswered;
        int rc;
        {
            auto guard = _transport.lock();
            // Declared outside the loop, so the password is given once per exchange and not once
            // per round. A server that asks again after a wrong password gets an empty answer.
            bool password_given = false;
            rc = ssh_userauth_kbdint(session(), nullptr, nullptr);
            for (int round = 0; rc == SSH_AUTH_INFO; ++round) {
                // Rounds 0 to 7 are answered and a ninth request throws. The exception ends the
                // whole log-in, so the password step does not follow.
                if (round == MAX_QUESTION_ROUNDS) {
                    throw PermissionDeniedError(fmt::format(
                        "Authentification {} refusée : le serveur pose plus de {} séries de questions d'authentification",
                        _protocol, MAX_QUESTION_ROUNDS));
                }
                // A negative count is treated as 0. A round without prompts is legal in the
                // protocol and still needs the reply sent after the loop.
                const int count = std::max(0, ssh_userauth_kbdint_getnprompts(session()));
                for (int i = 0; i < count; ++i) {
                    char echo = 0;
                    const char* prompt = ssh_userauth_kbdint_getprompt(session(), static_cast<unsigned>(i), &echo);
                    const std::string_view text = prompt != nullptr ? prompt : "";
                    // Hidden input only: a prompt that echoes would show the password.
                    const bool with_password = !password_given && echo == 0 && asks_for_password(text);
                    ssh_userauth_kbdint_setanswer(session(), static_cast<unsigned>(i),
                                                  with_password ? _site.password.c_str() : "");
                    if (with_password) {
                        password_given = true;
                    } else {
                        unanswered.push_back(shown_prompt(text));
                    }
                }
                // Sends the answers set above and fetches the verdict or the next round of
                // questions.
                rc = ssh_userauth_kbdint(session(), nullptr, nullptr);
            }
        }
        for (const std::string& prompt : unanswered) {
            note(fmt::format("Question d'authentification sans réponse : « {} » (seule la demande du mot de passe reçoit "
                             "une réponse)",
                             prompt));
        }
        return judge(rc, "Authentification clavier-interactif");
    }

    Result password() {
        _log("status", "Authentification par mot de passe");
        auto guard = _transport.lock();
        return judge(ssh_userauth_password(session(), nullptr, _site.password.c_str()), "");
    }

    // Both tests are needed: the session may still count as connected while its status already
    // carries a closed flag.
    bool still_connected() const {
        return ssh_is_connected(session()) != 0 && (ssh_get_status(session()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
    }

    // The server's answer to one attempt. A failure of our own side (a signature the agent or
    // the key could not make) is noted under `local_context` and the next method follows; a
    // lost connection ends the log-in.
    Result judge(int rc, const std::string& local_context) {
        // A cancelled log-in fails because its socket was shut down: it ends as cancelled.
        if (rc != SSH_AUTH_SUCCESS) _transport.check_cancelled();
        // Copied now, because later libssh calls on the session may overwrite its error buffer.
        const std::string text = ssh_get_error(session());
        switch (rc) {
        case SSH_AUTH_SUCCESS:
            return Result::success;
        case SSH_AUTH_PARTIAL:
            // The server's remaining methods replace the old offer, which is what lets run()
            // continue with the second factor.
            _offered = ssh_userauth_list(session(), nullptr);
            _refusal = "authentification incomplète, le serveur demande encore : " + method_names(_offered);
            _log("status", "Authentification partielle : le serveur demande encore " + method_names(_offered));
            return Result::refused;
        case SSH_AUTH_DENIED:
            // lost() throws, so a broken connection is neither recorded as a refusal nor followed
            // by another method.
            if (mentions_lost_connection(text)) lost(text);
            // Each denial overwrites the one before, so the final message quotes only the last.
            _refusal = text.empty() ? "accès refusé" : french_ssh_error(text);
            _offered = ssh_userauth_list(session(), nullptr);
            return Result::refused;
        default:
            break;
        }
        if (!still_connected()) {
            // OpenSSH disconnects after MaxAuthTries refusals: a refusal, not a network failure
            // (retrying would only be refused again).
            if (text.find("SSH_MSG_DISCONNECT") != std::string::npos && !mentions_lost_connection(text)) {
                _refusal = french_ssh_error(text);
                // Throws from here, since no further method can be tried on a closed connection.
                refused();
            }
            lost(text);
        }
        if (!local_context.empty()) note(local_context + " : " + french_ssh_error(text));
        return Result::refused;
    }

    // Being noreturn, it can be called in the middle of a case in judge() without a return after
    // it.
    [[noreturn]] void lost(const std::string& text) const {
        throw NetError(std::make_error_code(std::errc::connection_reset),
                       fmt::format("Connexion {} interrompue pendant l'authentification : {}", _protocol,
                                   french_ssh_error(text)));
    }

    // A credential the server turned down: the log goes on with the next method.
    void refused_by_server(std::string what) {
        _log("status", "Refusé : " + what);
        _problems.push_back(std::move(what));
    }

    // A reason of ours, shown at once and repeated in the final refusal.
    void note(std::string problem) {
        _log("error", problem);
        _problems.push_back(std::move(problem));
    }

    // Joins the reasons in the order they arose, with the server's last refusal at the end,
    // separated by " ; ".
    [[noreturn]] void refused() const {
        std::vector<std::string> reasons = _problems;
        if (!_attempted && !_site.anonymous) {
            // True when publickey is the only bit set. With publickey and password offered, the
            // second test leaves the password bit and the general message is used.
            if ((_offered & SSH_AUTH_METHOD_PUBLICKEY) != 0 && (_offered & ~SSH_AUTH_METHOD_PUBLICKEY) == 0) {
                reasons.push_back("le serveur n'accepte que les clés (publickey) : indiquez un fichier de clé privée ou "
                                  "l'agent SSH dans le site");
            } else {
                reasons.push_back("aucune méthode utilisable avec ce site parmi celles du serveur (" + method_names(_offered) + ")");
            }
        }
        if (!_refusal.empty()) reasons.push_back(_refusal);
        std::string joined;
        for (const std::string& reason : reasons) joined += (joined.empty() ? "" : " ; ") + reason;
        throw PermissionDeniedError(fmt::format("Authentification {} refusée : {}", _protocol, joined));
    }

    SshTransport& _transport;
    const Site& _site;
    const LogFn& _log;
    std::string_view _protocol;
    // Bit mask of SSH_AUTH_METHOD_* values from the server's latest list; 0 until an answer has
    // brought one.
    int _offered = 0;
    bool _attempted = false;
    // Reasons from earlier steps. They are dropped if a later step succeeds, since only refused()
    // reads them.
    std::vector<std::string> _problems;
    std::string _refusal;
};

}  // namespace

// Returning normally means the user is logged in. The temporary object ensures that no offer or
// reason carries over to another call.
void ssh_authenticate(SshTransport& transport, const Site& site, const LogFn& log, std::string_view protocol) {
    Authenticator(transport, site, log, protocol).run();
}

}  // namespace zuvex
