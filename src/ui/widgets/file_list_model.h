#pragma once
// The model behind both file lists: a flat table of FileRow values that sorts itself by the rules
// of file_rows.h. Built for folders of 100,000 entries: a listing replaces the rows in one reset,
// cells are formatted only when the view paints them, and sorting uses precomputed keys.
#include <functional>
#include <vector>

#include <QAbstractTableModel>
#include <QIcon>
#include <QStringList>

#include "widgets/file_rows.h"

namespace zuvex {

struct RowIcons {
    QIcon parent;
    QIcon folder;
    QIcon file;
    QIcon folder_link;
    QIcon file_link;
};

class FileListModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    FileListModel(QStringList headers, QObject* parent = nullptr);

    // Replaces every row in one reset, in the given order.
    void set_rows(std::vector<FileRow> rows);
    const std::vector<FileRow>& rows() const { return _rows; }
    const FileRow* row_at(int row) const;
    void set_icons(RowIcons icons) { _icons = std::move(icons); }
    // Icon of a file or folder row instead of the standard ones (the local pane's system icons).
    void set_icon_provider(std::function<QIcon(const FileRow&)> provider) { _icon_provider = std::move(provider); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    QStringList mimeTypes() const override;
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction | Qt::MoveAction; }

private:
    QVariant display(const FileRow& row, int column) const;
    QVariant decoration(const FileRow& row) const;

    QStringList _headers;
    std::vector<FileRow> _rows;
    RowIcons _icons;
    std::function<QIcon(const FileRow&)> _icon_provider;
};

}  // namespace zuvex
