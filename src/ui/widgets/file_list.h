#pragma once
// The flat file list of both panes. It starts drags of the selected names, decides which drops it
// accepts and reports each accepted drop as one `dropped` signal; it never moves, copies or
// transfers anything itself.
//
// Source codes of `dropped`: "local" / "remote" (a drag from the other pane's list), "move" (rows
// of this list dropped on one of its folder rows), "explorer" (local file URLs from the desktop).
// `target` is the name of the folder row under the pointer, or empty for the pane's folder.
#include <functional>

#include <QStringList>
#include <QTreeView>

#include "widgets/file_list_model.h"

namespace zuvex {

class FileList final : public QTreeView {
    Q_OBJECT
public:
    // `kind` is "local" or "remote"; `headers` the column titles.
    FileList(QString kind, QStringList headers, QWidget* parent = nullptr);

    const QString& kind() const { return _kind; }
    FileListModel& file_model() { return *_model; }
    const FileListModel& file_model() const { return *_model; }
    // Name -> absolute local path; set by the local pane so that drags carry file URLs.
    void set_path_resolver(std::function<QString(const QString&)> resolver) { _path_resolver = std::move(resolver); }

    // Replaces the rows and sorts them by the header's current column and direction, unless they
    // come already sorted that way (`sorted_by`).
    void show_rows(std::vector<FileRow> rows, std::optional<SortSpec> sorted_by = std::nullopt);
    // The header's current sort column and direction.
    SortSpec current_sort() const;

    // Names of the selected rows in the view's selection order, without ".." and nameless rows.
    QStringList selected_names() const;
    // The rows behind selected_names(), same order.
    std::vector<const FileRow*> selected_rows() const;
    // The MIME data a drag of the current selection carries (null when nothing is selected).
    QMimeData* drag_mime() const;
    // The folder row under a viewport position, or empty (files, "..", empty space).
    QString target_folder_at(const QPoint& viewport_position) const;

Q_SIGNALS:
    void dropped(const QString& source, const QStringList& names, const QString& target);

protected:
    void startDrag(Qt::DropActions supported_actions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool accepts(const QMimeData& mime, const QPoint& position) const;

    QString _kind;
    FileListModel* _model;
    std::function<QString(const QString&)> _path_resolver;
};

}  // namespace zuvex
