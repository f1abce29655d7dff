/*
 * Shows the existing target file beside the source and lets the user pick what happens to it. The
 * constructor builds the layout from the request; the radio buttons index a table of actions, and
 * the check boxes say how far the choice extends. OK closes the dialog at once or, for a single
 * rename, first opens a name prompt whose valid result closes it. The answered signal then carries
 * the decision from done(), or nothing after a cancel; the destructor sends nothing chosen if no
 * answer went out before.
 */
#include "dialogs/file_exists_dialog.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include "dialogs/message_boxes.h"
#include "dialogs/dialog_parts.h"
#include "security/guards.h"
#include "widgets/formatting.h"

namespace zuvex {
namespace {

// One radio button: the action it selects and its UTF-8 label. Its index in the table below is
// also its button id.
struct ActionChoice {
    ConflictAction action;
    const char* label;
};

// Offered in this order; the first is selected when the dialog opens.
constexpr std::array<ActionChoice, 7> ACTIONS{{
    {ConflictAction::overwrite, "Écraser"},
    {ConflictAction::overwrite_newer, "Écraser le fichier si la source est plus récente"},
    {ConflictAction::overwrite_diff, "Écraser si la taille est différente"},
    {ConflictAction::overwrite_diff_or_newer, "Écraser si la taille diffère ou si la source est plus récente"},
    {ConflictAction::resume, "Reprendre le transfert"},
    {ConflictAction::rename, "Renommer"},
    {ConflictAction::skip, "Ignorer"},
}};

// 1234567 -> "1 234 567"
QString grouped_digits(std::int64_t value) {
    const QString digits = QString::number(value < 0 ? -value : value);
    QString out;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        // A space goes in where the digits left are a multiple of three: in 1234567, before index
        // 1 (6 left) and index 4 (3 left). The test on i keeps 123456 from starting with a space.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += QLatin1Char(' ');
        out += digits[i];
    }
    return value < 0 ? QStringLiteral("-") + out : out;
}

QString size_line(std::int64_t size, std::optional<double> mtime) {
    QString modified = fmt_time(mtime);
    // An empty time text is replaced, so the line never ends in a bare colon.
    if (modified.isEmpty()) modified = QStringLiteral("inconnu");
    return QStringLiteral("Taille : <b>%1</b> (%2 octets) — Modifié : %3")
        .arg(human_size(static_cast<double>(size)).toHtmlEscaped(), grouped_digits(size), modified.toHtmlEscaped());
}

// Lines of at most this many characters: paths are shown in a fixed-width font, broken after a
// "/" where one falls in the line, so that a deep path never widens the dialog beyond reason.
constexpr qsizetype PATH_LINE_LENGTH = 64;

QStringList path_lines(const QString& path) {
    QStringList lines;
    QString rest = path;
    while (rest.size() > PATH_LINE_LENGTH) {
        // The search runs backwards from index 63, so the slash itself still fits on the line: one
        // at index 40 gives a cut of 41. A slash at index 0 is passed over, as it would make a
        // line of its own; with no other, the cut falls at 64.
        const qsizetype slash = rest.lastIndexOf(QLatin1Char('/'), PATH_LINE_LENGTH - 1);
        const qsizetype cut = slash > 0 ? slash + 1 : PATH_LINE_LENGTH;
        lines << rest.left(cut);
        rest = rest.mid(cut);
    }
    // What is left, at most 64 characters, is the last line. An empty path gives one empty line.
    lines << rest;
    return lines;
}

QString path_line(const std::string& path) {
    // The path is split before it is escaped, so the limit counts the characters shown and no
    // entity such as "&amp;" is cut in two.
    QStringList lines = path_lines(QString::fromStdString(path));
    for (QString& line : lines) line = line.toHtmlEscaped();
    return QStringLiteral("Chemin : <code>%1</code>").arg(lines.join(QStringLiteral("<br>")));
}

// One name inside the target folder: no folder parts, no control characters, not "." or "..".
bool is_plain_file_name(const QString& name) {
    if (name == QStringLiteral(".") || name == QStringLiteral("..")) return false;
    // An empty name passes this test, so on_new_name() turns it away first.
    return std::none_of(name.begin(), name.end(), [](QChar c) {
        return c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control;
    });
}

QLabel* rich_label(const QString& html) {
    auto* label = new QLabel(html);
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The label shows the path broken into lines, the tooltip shows it whole.
QLabel* path_label(const QString& html, const std::string& path) {
    auto* label = new QLabel(html);
    label->setTextFormat(Qt::RichText);
    // Markup, so that Qt takes the escaped text as rich text and shows the path literally.
    label->setToolTip(QStringLiteral("<code>%1</code>").arg(QString::fromStdString(path).toHtmlEscaped()));
    return label;
}

}  // namespace

FileExistsDialog::FileExistsDialog(OverwriteRequest info, QWidget* parent) : QDialog(parent), _info(std::move(info)) {
    setWindowTitle(QStringLiteral("Le fichier cible existe déjà"));
    build_layout();
    // At least 560 pixels wide, through the contents: a minimum set on the dialog itself would
    // stop its layout from making room for long paths.
    layout()->activate();
    const QMargins margins = layout()->contentsMargins();
    // The name must match the one build_layout() gives the header, or findChild() returns null.
    // With margins of 11 on each side the header gets 538 pixels, which makes 560 in all.
    findChild<QLabel*>(QStringLiteral("fileExistsHeader"))->setMinimumWidth(560 - margins.left() - margins.right());
    // The wrapped header makes Qt size the window by height-for-width, which squeezes the
    // multi-line path labels; the layout's own preferred size leaves every line room.
    resize(sizeHint());
}

FileExistsDialog::~FileExistsDialog() {
    // The connections still stand while this destructor runs, so whoever waits for the answer gets
    // one even if the dialog is deleted without being closed.
    if (!_answered) answer(std::nullopt);
}

bool FileExistsDialog::is_download() const {
    // Every direction other than upload is worded as a download.
    return _info.direction != Direction::upload;
}

void FileExistsDialog::build_layout() {
    auto* layout = new QVBoxLayout(this);
    const QString direction = is_download() ? QStringLiteral("Téléchargement (Serveur → Local)")
                                            : QStringLiteral("Envoi (Local → Serveur)");
    auto* header = rich_label(
        QStringLiteral("<b>Le fichier cible existe déjà. Veuillez choisir une action (%1) :</b>").arg(direction));
    header->setObjectName(QStringLiteral("fileExistsHeader"));
    header->setWordWrap(true);
    layout->addWidget(header);
    layout->addWidget(build_comparison());
    layout->addWidget(build_actions());
    layout->addWidget(build_memory());
    auto* buttons = french_ok_cancel();
    connect(buttons, &QDialogButtonBox::accepted, this, &FileExistsDialog::accept);
    // Escape and the window's close button also go through QDialog's reject(), and so reach
    // done().
    connect(buttons, &QDialogButtonBox::rejected, this, &FileExistsDialog::reject);
    layout->addWidget(buttons);
}

QWidget* FileExistsDialog::build_comparison() {
    auto* group = new QGroupBox(QStringLiteral("Comparaison des fichiers"));
    auto* grid = new QGridLayout(group);
    // Column 0 is an indent of 16 pixels: the headings span both columns, the details sit in
    // column 1, which takes the spare width.
    grid->setColumnMinimumWidth(0, 16);
    grid->setColumnStretch(1, 1);
    grid->addWidget(rich_label(QStringLiteral("<b>Fichier cible (existant) :</b>")), 0, 0, 1, 2);
    auto* target_path = path_label(path_line(_info.dst_path), _info.dst_path);
    target_path->setObjectName(QStringLiteral("targetPath"));
    grid->addWidget(target_path, 1, 1);
    auto* target_size = rich_label(size_line(_info.dst_size, _info.dst_mtime));
    target_size->setObjectName(QStringLiteral("targetSize"));
    grid->addWidget(target_size, 2, 1);
    grid->addWidget(rich_label(QStringLiteral("<b>Fichier source :</b>")), 3, 0, 1, 2);
    auto* source_path = path_label(path_line(_info.src_path), _info.src_path);
    source_path->setObjectName(QStringLiteral("sourcePath"));
    grid->addWidget(source_path, 4, 1);
    auto* source_size = rich_label(size_line(_info.src_size, _info.src_mtime));
    source_size->setObjectName(QStringLiteral("sourceSize"));
    grid->addWidget(source_size, 5, 1);
    return group;
}

QWidget* FileExistsDialog::build_actions() {
    auto* group = new QGroupBox(QStringLiteral("Action"));
    auto* column = new QVBoxLayout(group);
    _actions = new QButtonGroup(this);
    for (int id = 0; id < static_cast<int>(ACTIONS.size()); ++id) {
        auto* radio = new QRadioButton(QString::fromUtf8(ACTIONS[id].label));
        const std::string code(conflict_action_name(ACTIONS[id].action));
        radio->setObjectName(QStringLiteral("action_%1").arg(QString::fromStdString(code)));
        // The id is the index in ACTIONS, which selected_action() uses to find the action again.
        _actions->addButton(radio, id);
        column->addWidget(radio);
    }
    _actions->button(0)->setChecked(true);
    return group;
}

QWidget* FileExistsDialog::build_memory() {
    auto* group = new QGroupBox(QStringLiteral("Mémorisation"));
    auto* column = new QVBoxLayout(group);
    _always = new QCheckBox(QStringLiteral("Toujours utiliser cette action"));
    _always->setObjectName(QStringLiteral("alwaysBox"));
    _queue_only = new QCheckBox(QStringLiteral("Appliquer uniquement à la file d'attente actuelle"));
    _queue_only->setObjectName(QStringLiteral("queueOnlyBox"));
    _direction_only = new QCheckBox(is_download() ? QStringLiteral("Appliquer uniquement aux téléchargements")
                                                  : QStringLiteral("Appliquer uniquement aux envois (uploads)"));
    _direction_only->setObjectName(QStringLiteral("directionOnlyBox"));
    // Both start disabled to match the unticked box above: the slot runs only when that box
    // changes.
    _queue_only->setEnabled(false);
    _direction_only->setEnabled(false);
    connect(_always, &QCheckBox::toggled, this, &FileExistsDialog::on_always_toggled);
    column->addWidget(_always);
    column->addWidget(_queue_only);
    column->addWidget(_direction_only);
    return group;
}

void FileExistsDialog::on_always_toggled(bool on) {
    _queue_only->setEnabled(on);
    _direction_only->setEnabled(on);
    // The direction box keeps its tick: the engine reads both restrictions only with `always`.
    _queue_only->setChecked(on);
}

ConflictAction FileExistsDialog::selected_action() const {
    const int id = _actions->checkedId();
    // checkedId() is -1 when no button is checked.
    return id < 0 ? ConflictAction::overwrite : ACTIONS[id].action;
}

// Reads the widgets as they stand. The direction box may be ticked while `always` is false, and
// the name is empty except after a single rename.
OverwriteDecision FileExistsDialog::result_dict() const {
    return {
        .action = selected_action(),
        .always = _always->isChecked(),
        .queue_only = _queue_only->isChecked(),
        .direction_only = _direction_only->isChecked(),
        .custom_name = _custom_name,
    };
}

void FileExistsDialog::accept() {
    _custom_name.clear();
    // A lasting rename applies to more than this file, so one typed name could not serve: it is
    // accepted with an empty name.
    if (selected_action() == ConflictAction::rename && !_always->isChecked()) {
        ask_new_name();
        return;
    }
    QDialog::accept();
}

void FileExistsDialog::ask_new_name() {
    // The prompt is created once and reused, so its signal is connected once; a second connection
    // would handle each name twice.
    if (!_name_prompt) {
        _name_prompt = new QInputDialog(this);
        _name_prompt->setObjectName(QStringLiteral("renamePrompt"));
        _name_prompt->setWindowTitle(QStringLiteral("Renommer le fichier"));
        _name_prompt->setLabelText(QStringLiteral("Veuillez saisir le nouveau nom du fichier :"));
        _name_prompt->setOkButtonText(QStringLiteral("OK"));
        _name_prompt->setCancelButtonText(QStringLiteral("Annuler"));
        // Sent only when the prompt is accepted: cancelling it leaves this dialog open, with
        // nothing answered.
        connect(_name_prompt, &QInputDialog::textValueSelected, this, &FileExistsDialog::on_new_name);
    }
    // Each opening starts again from the file's own name, not from what was typed before.
    _name_prompt->setTextValue(_info.name.empty() ? QStringLiteral("fichier") : QString::fromStdString(_info.name));
    // open() returns at once, so accept() ends with this dialog still on screen and the name comes
    // later through the signal.
    _name_prompt->open();
}

void FileExistsDialog::on_new_name(const QString& typed) {
    const QString name = typed.trimmed();
    // Nothing but blanks was typed: the prompt is gone, but this dialog stays open for another
    // choice.
    if (name.isEmpty()) return;
    if (!is_plain_file_name(name)) {
        show_warning(this, QStringLiteral("Nom de fichier invalide : %1\nUn nom ne contient ni « / », ni « \\ », "
                                          "ni caractère de contrôle.")
                               .arg(QString::fromStdString(quoted(name.toStdString()))));
        return;
    }
    _custom_name = name.toStdString();
    // The base class is called directly, because this class's accept() would clear the name and
    // open the prompt again.
    QDialog::accept();
}

void FileExistsDialog::done(int result) {
    QDialog::done(result);
    // The flag keeps a second call, or the destructor afterwards, from sending another answer.
    if (!_answered) answer(result == QDialog::Accepted ? std::optional(result_dict()) : std::nullopt);
}

void FileExistsDialog::answer(std::optional<OverwriteDecision> decision) {
    // Set before the signal, so a slot that closes the dialog again cannot cause a second answer.
    _answered = true;
    Q_EMIT answered(std::move(decision));
}

}  // namespace zuvex
