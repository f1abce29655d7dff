#pragma once
// The flat file list of both panes. It starts drags of the selected names, decides which drops it
// accepts and reports each accepted drop as one `dropped` signal; it never moves, copies or
// transfers anything itself.
//
// Source codes of `dropped`: "local" / "remote" (a drag from the other pane's list), "move" (rows
// of this list dropped on one of its folder rows), "explorer" (local file URLs from the desktop).
// `target` is the name of the folder row under the pointer, or empty for the pane's folder.
#include <functional>
#include <string>
#include <vector>

#include <QStringList>
#include <QTreeView>

#include "widgets/file_list_model.h"

namespace zuvex {

class ConfigStore;
struct Settings;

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

    // Gives each column the width of its title (with the sort arrow where it is shown) or of its
    // widest `typical` text (one list per column) in the list's own font, whichever is wider,
    // with the margins: nothing typical is cut, whatever the font. The name column then takes
    // what the others leave of the view, as long as the user has not sized the columns.
    void fit_columns(const QList<QStringList>& typical);
    // The width that shows every column at its fitted width, the typical name whole, and a
    // vertical scroll bar: what the window gives each pane its share by.
    int natural_width() const;
    // The widths of the columns a user sizes (all but the last, which fills the rest) as
    // "230,80,110", for the settings; restore_column_widths takes that text back and ignores
    // (false) a text that does not match the columns.
    QString column_widths() const;
    bool restore_column_widths(const QString& text);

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
    // The user resized a column (not emitted for fit_columns or restore_column_widths).
    void column_widths_changed();

protected:
    void changeEvent(QEvent* event) override;
    void startDrag(Qt::DropActions supported_actions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    bool accepts(const QMimeData& mime, const QPoint& position) const;
    int title_width(int column) const;
    void give_name_the_rest();

    QString _kind;
    bool _sizing_columns = false;
    bool _widths_from_user = false;  // restored or dragged: never re-fitted
    QList<QStringList> _typical;       // what fit_columns was last given
    std::vector<int> _natural;         // the fitted width of each column
    int _name_floor = 0;               // the name column's title
    FileListModel* _model;
    std::function<QString(const QString&)> _path_resolver;
};

// Restores the widths the user last gave `list`'s columns from the setting `field` and keeps
// them there as the user changes them (published to `store`, written with the other settings).
void keep_column_widths(FileList& list, ConfigStore& store, std::string Settings::*field);

}  // namespace zuvex
