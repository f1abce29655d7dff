/*
 * Builds the button box, the warning label and the message about an unreadable file. Both widgets
 * are returned without a parent, so the caller must place them in a layout or own them.
 */
#include "dialogs/dialog_parts.h"

#include <QLabel>
#include <QPushButton>

namespace zuvex {

QDialogButtonBox* french_ok_cancel() {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Plain buttons, like every other button of the program.
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("OK"));
    buttons->button(QDialogButtonBox::Ok)->setIcon(QIcon());
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Annuler"));
    buttons->button(QDialogButtonBox::Cancel)->setIcon(QIcon());
    return buttons;
}

QLabel* warning_notice(const char* object_name) {
    auto* notice = new QLabel;
    notice->setObjectName(QString::fromLatin1(object_name));
    notice->setTextFormat(Qt::PlainText);
    notice->setWordWrap(true);
    notice->setStyleSheet(QStringLiteral("color: #9a3412; background: #fff7ed; border: 1px solid #fdba74; padding: 4px;"));
    // An explicit hide() keeps the label out of sight even when its parent is shown.
    notice->hide();
    return notice;
}

QString unreadable_file_notice(const std::filesystem::path& file, const QString& shown_instead) {
    const QString name = QString::fromStdString(file.filename().string());
    // The three-argument arg() replaces in one pass, so a "%2" inside a file name stays as it is.
    return QStringLiteral("Le fichier « %1 » n'a pas pu être lu : %2. Il est conservé à part sous le nom "
                          "« %1.bad-<date> » dans %3.")
        .arg(name, shown_instead, QString::fromStdString(file.parent_path().string()));
}

}  // namespace zuvex
