#pragma once
// The folder field at the top of a pane: a label ("Site local :", "Site distant :") and an
// editable combo box holding the history. Return in the field, or choosing an item, asks to open
// that text once; typed text is never inserted by the combo itself.
#include <QWidget>

class QComboBox;

namespace zuvex {

class PathRow final : public QWidget {
    Q_OBJECT
public:
    explicit PathRow(const QString& label, QWidget* parent = nullptr);

    QComboBox* box() const { return _box; }
    // Shows `path` in the field and makes it the current item, adding it at the top of the
    // history when no item has exactly that text.
    void remember(const QString& path);

Q_SIGNALS:
    void open_requested(const QString& text);

private:
    QComboBox* _box;
};

}  // namespace zuvex
