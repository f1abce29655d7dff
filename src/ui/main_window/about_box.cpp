/*
 * Builds the French HTML of the about box and shows it. The sentence on password protection is
 * chosen from what is known of the key's holder, then set in the page beside the program's name,
 * version and platform. The first display and a later answer both go through update_about, so the
 * two texts cannot drift apart.
 */
#include "main_window/about_box.h"

#include <QMessageBox>
#include <QSysInfo>

#include "app_constants.h"
#include "config/secure_store.h"

namespace zuvex {

// The order of the tests matters: while `known` is false an empty `holder` means nothing yet, and
// must not be reported as a missing key store. A holder other than "Secret Service" is taken to be
// the key file.
QString password_protection_text(bool known, const std::optional<std::string>& holder) {
    if (!known)
        return QStringLiteral("Mots de passe chiffrés (AES-256-GCM) par une clé gardée par le service de secrets "
                              "du bureau, ou à défaut dans un fichier de clé réservé à votre compte.");
    if (!holder)
        return QStringLiteral("Aucun coffre de clés ne répond : les mots de passe ne peuvent pas être enregistrés.");
    if (*holder == "Secret Service")
        return QStringLiteral("Mots de passe chiffrés (AES-256-GCM) par une clé gardée par le service de secrets "
                              "du bureau (Secret Service).");
    // The path is escaped because the sentence ends up in rich text: a folder named "a&b" must
    // show as typed.
    return QStringLiteral("Mots de passe chiffrés (AES-256-GCM) par une clé gardée dans un fichier réservé à votre "
                          "compte (%1).")
        .arg(QString::fromStdString(default_key_file().string()).toHtmlEscaped());
}

// `protection` goes into the HTML as it is, so its maker escapes what it inserts; `platform` is
// escaped here. The four values are replaced in one pass, so a "%1" inside one of them stays as
// text.
QString about_text(const QString& platform, const QString& protection) {
    return QStringLiteral(
               "<h2>⚡ %1 %2</h2>"
               "<p>Client multi-protocoles haute performance pour %3 :<br>"
               "<b>FTP • FTPS (Explicite/Implicite) • SFTP • SCP • WebDAV/WebDAVS (HTTPS 443) • Amazon S3 / R2 / "
               "MinIO • SMB/CIFS • Azure Blob Storage + Proxy SOCKS5/HTTP</b></p>"
               "<p><b>Moteur ZuvexBoost :</b><br>"
               "• Transferts segmentés multi-connexions (jusqu'à 32 flux par fichier)<br>"
               "• Vol de travail dynamique et mise à l'échelle adaptative<br>"
               "• Upload segmenté parallèle avec détection automatique<br>"
               "• Reprise persistante segment par segment<br>"
               "• FTPS &amp; WebDAVS Anti-DPI + Tunneling Proxy SOCKS5 / HTTP CONNECT<br>"
               "• Buffers TCP pré-connexion, keep-alive natif, MODE Z<br></p>"
               "<p>%4</p>")
        .arg(QString::fromUtf8(APP_NAME), QString::fromUtf8(APP_VERSION), platform.toHtmlEscaped(), protection);
}

// `parent` must not be null, since its icon is read. The box deletes itself on closing, so a plain
// pointer to it must not be used after that.
QMessageBox* show_about(QWidget* parent, const QString& protection) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("À propos de %1").arg(QString::fromUtf8(APP_NAME)));
    box->setTextFormat(Qt::RichText);
    update_about(box, protection);
    box->setIconPixmap(parent->windowIcon().pixmap(64, 64));
    box->setObjectName(QStringLiteral("aboutBox"));
    box->open();
    return box;
}

void update_about(QMessageBox* box, const QString& protection) {
    box->setText(about_text(QSysInfo::prettyProductName(), protection));
}

}  // namespace zuvex
