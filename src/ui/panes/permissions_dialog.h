#pragma once
// "Modifier les droits d'accès": nine boxes for the Unix permission bits and the mode in octal.
// Opened without blocking (open()); `accepted()` then `value()` give the chosen mode.
#include <array>

#include <QDialog>
#include <QString>

class QCheckBox;
class QLineEdit;

namespace zuvex {

// The mode shown first for a permissions text: digits are read as octal ("0755" -> 0755;
// invalid -> 0644), anything else by its last nine characters, each one other than "-" setting
// its bit ("drwxr-x---" -> 0750, MLSD "elradfmw" -> 0644); not nine characters -> 0644.
int mode_from_permissions(const QString& text);
// Octal with at least three digits ("644", "0", "4755").
QString octal_text(int mode);

class PermissionsDialog final : public QDialog {
    Q_OBJECT
public:
    // `name`: the entry's name, or "{n} éléments"; `permissions`: the first entry's text.
    PermissionsDialog(const QString& name, const QString& permissions, QWidget* parent = nullptr);

    // The numeric field as an octal number; 0644 when it is not one.
    int value() const;
    QCheckBox* box(int bit) const;  // bit 8 (owner read) ... 0 (others execute)
    QLineEdit* numeric_field() const { return _numeric; }

private:
    void _boxes_changed();
    void _numeric_edited(const QString& text);
    void _show_mode(int mode);

    std::array<QCheckBox*, 9> _boxes{};  // index = bit
    QLineEdit* _numeric = nullptr;
    bool _updating = false;
};

}  // namespace zuvex
