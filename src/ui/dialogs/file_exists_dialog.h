#pragma once
// "Le fichier cible existe déjà": the question a transfer asks when its target exists and the
// conflict rule is "ask". Shown with open() (never exec()): the answer arrives through answered().
#include <optional>
#include <string>

#include <QDialog>

#include "engine/overwrite.h"

class QButtonGroup;
class QCheckBox;
class QInputDialog;

namespace zuvex {

class FileExistsDialog final : public QDialog {
    Q_OBJECT
public:
    explicit FileExistsDialog(OverwriteRequest info, QWidget* parent = nullptr);
    // Unanswered at destruction (its window closed under it): answered() reports a cancellation.
    ~FileExistsDialog() override;

    // Code of the selected action ("overwrite", ..., "skip").
    ConflictAction selected_action() const;
    // The decision record; meaningful once accepted.
    OverwriteDecision result_dict() const;

    void accept() override;
    void done(int result) override;

Q_SIGNALS:
    // Exactly once: the decision when accepted; absent when cancelled, escaped, closed or destroyed.
    void answered(std::optional<zuvex::OverwriteDecision> decision);

private:
    bool is_download() const;
    void build_layout();
    QWidget* build_comparison();
    QWidget* build_actions();
    QWidget* build_memory();
    void on_always_toggled(bool on);
    void ask_new_name();
    void on_new_name(const QString& typed);
    void answer(std::optional<OverwriteDecision> decision);

    OverwriteRequest _info;
    QButtonGroup* _actions = nullptr;
    QCheckBox* _always = nullptr;
    QCheckBox* _queue_only = nullptr;
    QCheckBox* _direction_only = nullptr;
    QInputDialog* _name_prompt = nullptr;
    std::string _custom_name;
    bool _answered = false;
};

}  // namespace zuvex

Q_DECLARE_METATYPE(std::optional<zuvex::OverwriteDecision>)
