/*
 * Turns a refused certificate or SSH host key into a question that takes two deliberate clicks to
 * accept. key_change_of() recovers both fingerprints from the exception of a failed connection,
 * show_key_change() displays them, and its trust button leads to confirm_trust(), whose own trust
 * button runs the caller's callback. Neither box waits for its answer, so each step continues from
 * a buttonClicked handler holding copies of what it needs.
 */
#include "dialogs/key_change_boxes.h"

#include <QMessageBox>
#include <QPushButton>

#include "app_constants.h"
#include "dialogs/message_boxes.h"
#include "security/errors.h"

namespace zuvex {

namespace {

// The prefix of the trust key picks the wording: "ssh:nas:22" gives the SSH host key, and a key
// without "ssh:" is worded as a TLS certificate.
QString kind_text(const KeyChange& change) {
    return change.trust_key.starts_with("ssh:") ? QStringLiteral("La clé d'hôte SSH")
                                                : QStringLiteral("Le certificat TLS");
}

QMessageBox* named_box(QWidget* parent, const char* name, QMessageBox::Icon icon, const QString& text) {
    QMessageBox* box = new_message_box(parent, icon, QString::fromUtf8(APP_NAME), text);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

void confirm_trust(QWidget* parent, const QString& host, const KeyChange& change, std::function<void()> on_trust) {
    QMessageBox* box = named_box(
        parent, "trustNewKeyBox", QMessageBox::Warning,
        QStringLiteral("Remplacer l'empreinte connue de %1 par celle-ci ?\n\n%2\n\n"
                       "Ne le faites que si l'administrateur du serveur vous a confirmé cette nouvelle empreinte.")
            .arg(host, QString::fromStdString(change.presented)));
    QPushButton* trust = box->addButton(QStringLiteral("Remplacer et se connecter"), QMessageBox::AcceptRole);
    trust->setObjectName(QStringLiteral("trustButton"));
    QPushButton* cancel = box->addButton(QStringLiteral("Annuler"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Both buttons are custom ones, so the answer is recognised by comparing pointers; Annuler
    // simply lets the box close.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [trust, on_trust = std::move(on_trust)](QAbstractButton* b) {
        if (b == trust) on_trust();
    });
    box->open();
}

}  // namespace

std::optional<KeyChange> key_change_of(std::exception_ptr error) {
    // Rethrowing a null exception_ptr is undefined, so "no error" must leave before the try.
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const CertificateMismatch& mismatch) {
        return KeyChange{mismatch.trust_key(), mismatch.pinned(), mismatch.presented()};
    } catch (...) {
        // Another kind of failure is no key change; it is swallowed here and the caller still
        // holds it in `error`.
        return std::nullopt;
    }
}

void show_key_change(QWidget* parent, const QString& host, const KeyChange& change, std::function<void()> on_trust) {
    QMessageBox* box = named_box(
        parent, "keyChangedBox", QMessageBox::Critical,
        QStringLiteral("%1 de %2 a changé depuis la dernière connexion.\n\n"
                       "Empreinte connue : %3\nEmpreinte reçue : %4\n\n"
                       "La connexion a été refusée avant l'envoi de tout mot de passe. Si ce changement ne vous a pas "
                       "été annoncé, quelqu'un intercepte peut-être la connexion (attaque MITM).")
            .arg(kind_text(change), host, QString::fromStdString(change.pinned),
                 QString::fromStdString(change.presented)));
    QPushButton* close = box->addButton(QStringLiteral("Fermer"), QMessageBox::RejectRole);
    close->setObjectName(QStringLiteral("closeButton"));
    QPushButton* trust = box->addButton(QStringLiteral("Faire confiance à la nouvelle empreinte..."),
                                        QMessageBox::AcceptRole);
    trust->setObjectName(QStringLiteral("trustButton"));
    box->setDefaultButton(close);
    box->setEscapeButton(close);
    // open() returns at once, so the host, the change and the callback are captured by value;
    // `mutable` lets the callback be moved on to the second box.
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [parent, host, change, trust, on_trust = std::move(on_trust)](QAbstractButton* b) mutable {
                         // The second box is attached to `parent`, not to this box, which deletes
                         // itself on closing.
                         if (b == trust) confirm_trust(parent, host, change, std::move(on_trust));
                     });
    box->open();
}

}  // namespace zuvex
