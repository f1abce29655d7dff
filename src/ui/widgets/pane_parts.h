#pragma once
// What both panes share besides their lists: the totals and text of the status line, and the
// pane-wide keyboard shortcuts.
#include <cstdint>
#include <functional>

#include <QKeySequence>
#include <QList>
#include <QString>

class QWidget;

namespace zuvex {

struct FileRow;

struct FolderTotals {
    int files = 0;
    int folders = 0;
    std::int64_t bytes = 0;  // of the files

    // Counts a file or folder row; the parent and hint rows count for nothing.
    void add(const FileRow& row);
};

// "Sélection : 2 fichier(s) et 1 dossier(s). Taille totale : 9 o" (no prefix for the whole folder).
QString folder_summary(bool selection, const FolderTotals& totals);

// A warning box titled with the program's name, not blocking (the pane goes on at once).
void warn_box(QWidget* pane, const QString& text);

// A non-blocking text question; `then` receives the text when the user confirms. The dialog's
// object name is `object_name` (tests find it by that name).
void ask_text(QWidget* pane, const QString& object_name, const QString& title, const QString& prompt,
              const QString& proposed, std::function<void(const QString&)> then);

// A shortcut active anywhere inside `pane` (its lists, its tree, its path field).
void add_pane_shortcut(QWidget& pane, const QList<QKeySequence>& keys, std::function<void()> handler);

}  // namespace zuvex
