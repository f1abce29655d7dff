/*
 * Keeps two views of one Unix mode in step: nine checkboxes and an octal field. The opening
 * permissions text is turned into a mode that fills both. After that, a toggled box rewrites the
 * field, and typing in the field sets the boxes. The field has the last word, since the result is
 * read from it and not from the boxes.
 */
#include "panes/permissions_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace zuvex {

namespace {

constexpr int DEFAULT_MODE = 0644;

// Empty text, a digit 8 or 9, or a negative number gives nullopt, so each caller picks its own
// fallback.
std::optional<int> parse_octal(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    bool ok = false;
    const int mode = text.toInt(&ok, 8);
    if (!ok || mode < 0) return std::nullopt;
    return mode;
}

}  // namespace

int mode_from_permissions(const QString& text) {
    const bool digits_only = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
    if (digits_only) {
        const std::optional<int> mode = parse_octal(text);
        // The mask keeps the nine bits that have a box: "4755" becomes 0755.
        return mode ? (*mode & 0777) : DEFAULT_MODE;
    }
    if (text.size() < 9) return DEFAULT_MODE;
    const QString bits = text.right(9);
    int mode = 0;
    for (int i = 0; i < 9; ++i) {
        // The leftmost character is bit 8. In "rwxr-x---", index 0 sets 0400 and index 5 sets bit
        // 3, which is 010.
        if (bits[i] != QLatin1Char('-')) mode |= 1 << (8 - i);
    }
    return mode;
}

// Three is a minimum width: 5 gives "005", while a four-digit mode is not cut.
QString octal_text(int mode) { return QStringLiteral("%1").arg(mode, 3, 8, QLatin1Char('0')); }

PermissionsDialog::PermissionsDialog(const QString& name, const QString& permissions, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("permissionsDialog"));
    setWindowTitle(QStringLiteral("Modifier les droits d'accès"));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral("Veuillez choisir les nouveaux droits pour « %1 » :").arg(name));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    static constexpr std::array<const char*, 3> ROLES{"Propriétaire", "Groupe", "Public"};
    static constexpr std::array<const char*, 3> RIGHTS{"Lecture", "Écriture", "Exécution"};
    for (int role = 0; role < 3; ++role) {
        auto* group = new QGroupBox(QStringLiteral("Droits ") + QString::fromUtf8(ROLES[role]).toLower());
        auto* row = new QHBoxLayout(group);
        for (int right = 0; right < 3; ++right) {
            auto* box = new QCheckBox(QString::fromUtf8(RIGHTS[right]));
            // Group write, for example, is role 1 and right 1: 1 + 3 = bit 4, or 020.
            const int bit = (2 - right) + 3 * (2 - role);  // read 4, write 2, execute 1; shifted 6/3/0
            _boxes[static_cast<std::size_t>(bit)] = box;
            row->addWidget(box);
            connect(box, &QCheckBox::toggled, this, &PermissionsDialog::_boxes_changed);
        }
        layout->addWidget(group);
    }

    auto* numeric_row = new QHBoxLayout;
    numeric_row->addWidget(new QLabel(QStringLiteral("Valeur numérique :")));
    _numeric = new QLineEdit;
    _numeric->setMaxLength(4);
    numeric_row->addWidget(_numeric);
    numeric_row->addStretch(1);
    layout->addLayout(numeric_row);
    // textEdited fires only for the user's typing, so the setText() in _boxes_changed() does not
    // come back here.
    connect(_numeric, &QLineEdit::textEdited, this, &PermissionsDialog::_numeric_edited);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    _show_mode(mode_from_permissions(permissions));
    // Filled separately because _show_mode() silences the boxes' own update of the field.
    _numeric->setText(octal_text(mode_from_permissions(permissions)));
}

QCheckBox* PermissionsDialog::box(int bit) const { return bit >= 0 && bit < 9 ? _boxes[static_cast<std::size_t>(bit)] : nullptr; }

// A typed fourth digit is kept: "4755" returns 04755, though the boxes show only 755.
int PermissionsDialog::value() const { return parse_octal(_numeric->text()).value_or(DEFAULT_MODE); }

// setChecked() emits toggled for each box that changes. Without the flag, typing "7" would be
// rewritten as "007" or a half-set mode while the user is still typing.
void PermissionsDialog::_show_mode(int mode) {
    _updating = true;
    for (int bit = 0; bit < 9; ++bit) _boxes[static_cast<std::size_t>(bit)]->setChecked((mode >> bit) & 1);
    _updating = false;
}

void PermissionsDialog::_boxes_changed() {
    if (_updating) return;
    int mode = 0;
    for (int bit = 0; bit < 9; ++bit) {
        if (_boxes[static_cast<std::size_t>(bit)]->isChecked()) mode |= 1 << bit;
    }
    _numeric->setText(octal_text(mode));
}

void PermissionsDialog::_numeric_edited(const QString& text) {
    // Text that is not octal, or an empty field, leaves the boxes as they were.
    if (const std::optional<int> mode = parse_octal(text)) _show_mode(*mode);
}

}  // namespace zuvex
