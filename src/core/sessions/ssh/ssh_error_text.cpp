/*
 * Turns a libssh error text into a French sentence by matching its fixed English beginning and
 * carrying over the variable part. The tests run in order and the first match wins; a text that
 * fits none is quoted whole after a general lead.
 */
#include "sessions/ssh/ssh_error_text.h"

#include <cerrno>
#include <cstring>

#include "net/net_error.h"

namespace zuvex {

namespace {

// "{lead}{first}{middle}{second}" -> the two parts, when `text` has that shape.
bool split_two(std::string_view text, std::string_view lead, std::string_view middle, std::string_view& first,
               std::string_view& second) {
    // On failure the two outputs are left untouched. On success they are views into `text`.
    // "Access denied for 'none'. Authentication that can continue: publickey,password" gives
    // "none" and "publickey,password".
    if (!text.starts_with(lead)) return false;
    text.remove_prefix(lead.size());
    const std::size_t at = text.find(middle);
    if (at == std::string_view::npos) return false;
    first = text.substr(0, at);
    second = text.substr(at + middle.size());
    return true;
}

// libssh writes the system's English text for errno: the same reason in French.
std::string socket_reason(std::string_view english) {
    if (english == "disconnected") return "connexion fermée par le serveur";
    // The error number is not in the text, so each candidate's own strerror() text is compared
    // with it. This works only while both were produced in the same locale.
    for (const int code : {ECONNRESET, EPIPE, ECONNREFUSED, ECONNABORTED, ETIMEDOUT, ENETUNREACH, EHOSTUNREACH,
                           ENETDOWN, ENOTCONN, EBADF, EIO}) {
        if (english == std::strerror(code)) {
            if (code == EBADF || code == ENOTCONN) return "connexion fermée";
            if (code == EIO) return "erreur d'entrée-sortie";
            return french_reason(code);
        }
    }
    return "erreur de socket : " + std::string(english);
}

}  // namespace

std::string french_ssh_error(std::string_view text) {
    std::string_view first;
    std::string_view second;
    if (text.empty()) return "erreur SSH sans explication";
    // 14 is the length of "Socket error: ".
    if (text.starts_with("Socket error: ")) return socket_reason(text.substr(14));
    if (split_two(text, "Access denied for '", "'. Authentication that can continue: ", first, second))
        return "le serveur refuse la méthode " + std::string(first) + " (méthodes encore possibles : " +
               std::string(second) + ")";
    if (split_two(text, "Partial success for '", "'. Authentication that can continue: ", first, second))
        return "méthode " + std::string(first) + " acceptée, le serveur demande encore : " + std::string(second);
    // The two forms differ in the colon, and what follows is kept as the server's reason.
    for (const std::string_view lead : {"Received SSH_MSG_DISCONNECT: ", "Received SSH_MSG_DISCONNECT "})
        if (text.starts_with(lead)) return "le serveur a mis fin à la connexion (" + std::string(text.substr(lead.size())) + ")";
    if (text.starts_with("Remote channel is closed")) return "le serveur a fermé le canal";
    if (text.starts_with("Timeout")) return "délai d'attente dépassé";
    return "erreur SSH : " + std::string(text);
}

}  // namespace zuvex
