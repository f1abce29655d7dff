#include "widgets/path_row.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>

namespace zuvex {

PathRow::PathRow(const QString& label, QWidget* parent) : QWidget(parent), _box(new QComboBox) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(label));
    _box->setEditable(true);
    _box->setInsertPolicy(QComboBox::NoInsert);
    // With duplicates "allowed", Return never selects an item by itself: only our handler acts.
    _box->setDuplicatesEnabled(true);
    _box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // History is in the drop-down; a completer would also "activate" an item on Return.
    _box->setCompleter(nullptr);
    layout->addWidget(_box, 1);
    connect(_box->lineEdit(), &QLineEdit::returnPressed, this, [this] {
        // The combo "activates" a matching item when editing finishes unless it is already the
        // current one: make it current so that one Return gives one opening.
        const QString text = _box->lineEdit()->text();
        const int known = _box->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (known >= 0) _box->setCurrentIndex(known);
        Q_EMIT open_requested(text);
    });
    connect(_box, &QComboBox::activated, this, [this](int index) { Q_EMIT open_requested(_box->itemText(index)); });
}

void PathRow::remember(const QString& path) {
    int index = _box->findText(path, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        _box->insertItem(0, path);
        index = 0;
    }
    _box->setCurrentIndex(index);
    _box->setEditText(path);
}

}  // namespace zuvex
