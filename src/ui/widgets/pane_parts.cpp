/*
 * Counts rows into totals and words them for display, and attaches non-blocking dialogs and
 * shortcuts to a pane. The pane is the parent of each dialog and action and the context of each
 * connection, so destroying it removes them and no handler runs afterwards.
 */
#include "widgets/pane_parts.h"

#include <QAction>
#include <QInputDialog>
#include <QMessageBox>
#include <QWidget>

#include "app_constants.h"
#include "widgets/file_rows.h"
#include "widgets/formatting.h"

namespace zuvex {

// Totals accumulate and nothing here resets them, so each count starts from a fresh FolderTotals.
void FolderTotals::add(const FileRow& row) {
    if (row.kind == RowKind::Folder) {
        ++folders;
    } else if (row.kind == RowKind::File) {
        ++files;
        bytes += row.size;
    }
}

QString folder_summary(bool selection, const FolderTotals& totals) {
    return QStringLiteral("%1%2 fichier(s) et %3 dossier(s). Taille totale : %4")
        .arg(selection ? QStringLiteral("Sélection : ") : QString())
        .arg(totals.files)
        .arg(totals.folders)
        .arg(human_size(static_cast<double>(totals.bytes)));
}

void warn_box(QWidget* pane, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(APP_NAME), text, QMessageBox::Ok, pane);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, so the box must live on the heap and delete itself when closed.
    box->open();
}

void ask_text(QWidget* pane, const QString& object_name, const QString& title, const QString& prompt,
              const QString& proposed, std::function<void(const QString&)> then) {
    auto* dialog = new QInputDialog(pane);
    dialog->setObjectName(object_name);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->setLabelText(prompt);
    dialog->setTextValue(proposed);
    // Cancelling does not emit this signal, so `then` is not called.
    QObject::connect(dialog, &QInputDialog::textValueSelected, pane, std::move(then));
    dialog->open();
}

void add_pane_shortcut(QWidget& pane, const QList<QKeySequence>& keys, std::function<void()> handler) {
    auto* action = new QAction(&pane);
    action->setShortcuts(keys);
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(action, &QAction::triggered, &pane, std::move(handler));
    // Being the action's parent is not enough: the shortcut works only once the action is added to
    // the widget.
    pane.addAction(action);
}

}  // namespace zuvex
