// libssh's English texts as the user reads them: in French, the server's own words kept.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sessions/ssh/ssh_error_text.h"

namespace zuvex {
namespace {

// Each row pairs a text in libssh's wording with the French sentence expected for it. After
// "Socket error: " a known ending gets a sentence of its own, while "Something new" is kept behind
// "erreur de socket : ". The last two rows fix what an empty text and an unknown one become.
TEST(FrenchSshError, SaysTheTextsMetInPracticeInFrench) {
    const struct {
        // Owned strings, because std::strerror may reuse its buffer on the next call: each result
        // is copied into its row at once.
        std::string libssh;
        std::string french;
    } cases[] = {
        {"Access denied for 'password'. Authentication that can continue: publickey,password",
         "le serveur refuse la méthode password (méthodes encore possibles : publickey,password)"},
        {"Partial success for 'publickey'. Authentication that can continue: password",
         "méthode publickey acceptée, le serveur demande encore : password"},
        {"Socket error: disconnected", "connexion fermée par le serveur"},
        {std::string("Socket error: ") + std::strerror(ECONNRESET), "connexion réinitialisée par le correspondant"},
        {std::string("Socket error: ") + std::strerror(EPIPE), "connexion fermée par le correspondant"},
        {"Socket error: Something new", "erreur de socket : Something new"},
        {"Received SSH_MSG_DISCONNECT: 2:Too many authentication failures",
         "le serveur a mis fin à la connexion (2:Too many authentication failures)"},
        {"Remote channel is closed.", "le serveur a fermé le canal"},
        {"Timeout connecting to 10.0.0.1", "délai d'attente dépassé"},
        {"", "erreur SSH sans explication"},
        {"Something libssh never said before", "erreur SSH : Something libssh never said before"},
    };
    // The input is printed on failure, since one loop covers all the rows.
    for (const auto& c : cases) EXPECT_EQ(french_ssh_error(c.libssh), c.french) << c.libssh;
}

}  // namespace
}  // namespace zuvex
