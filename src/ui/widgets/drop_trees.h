#pragma once
// The two folder trees. Each accepts drags of the program's own items and file URLs, works out the
// folder under the pointer and reports an accepted drop as `dropped_on_dir(source, names, dir)`;
// a tree never turns a drop into "move". Neither transfers nor moves anything itself.
#include <functional>
#include <optional>

#include <QString>
#include <QStringList>
#include <QTreeView>
#include <QTreeWidget>

class QFileSystemModel;
class QMimeData;

namespace zuvex {

// What a tree does with a drop on folder `dir`: emits the payload's own kind with its names, or
// "explorer" with the local file paths. False when the drop carries nothing usable.
struct TreeDrop {
    QString source;
    QStringList names;
};
std::optional<TreeDrop> tree_drop_of(const QMimeData& mime);
bool tree_accepts(const QMimeData& mime);

// The local folder tree over a file-system model that lists only folders and drives.
class DropTreeView final : public QTreeView {
    Q_OBJECT
public:
    DropTreeView(QFileSystemModel* model, std::function<QString()> current_dir, QWidget* parent = nullptr);

    // The absolute folder a drop at `viewport_position` goes to; empty when there is none.
    QString destination_at(const QPoint& viewport_position) const;

Q_SIGNALS:
    void dropped_on_dir(const QString& source, const QStringList& names, const QString& dest_dir);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QFileSystemModel* _fs_model;
    std::function<QString()> _current_dir;
};

// The remote folder tree: each node holds its absolute path in column 0 ROLE_DATA.
class DropRemoteTreeWidget final : public QTreeWidget {
    Q_OBJECT
public:
    explicit DropRemoteTreeWidget(std::function<QString()> current_dir, QWidget* parent = nullptr);

    QString destination_at(const QPoint& viewport_position) const;

Q_SIGNALS:
    void dropped_on_dir(const QString& source, const QStringList& names, const QString& dest_dir);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    std::function<QString()> _current_dir;
};

}  // namespace zuvex
