/*
 * Drives FileExistsDialog as a user would, and checks both what it shows and the decision it
 * emits. Tests build an Asked around a request, click through its helpers, then read how many
 * answers came and what the last one was. A filled optional is the answer to OK, an empty one
 * means the dialog was dismissed. Since the signal arrives during the click or key press, the
 * counters can be read right after it. The last test connects to the dialog itself, because it
 * watches what destruction emits.
 */
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "dialogs/file_exists_dialog.h"
#include "gui_support.h"

namespace zuvex {
namespace {

using namespace gui_testing;

// The edge values are deliberate inputs for the labels: an empty target file and a source without
// a date. Tests that need something else change one field of the returned copy.
OverwriteRequest download_request() {
    return {
        .direction = Direction::download,
        .name = "rapport.pdf",
        .src_path = "/pub/rapport.pdf",
        .dst_path = "/home/u/rapport.pdf",
        .src_size = 1234567,
        .dst_size = 0,
        .src_mtime = std::nullopt,
        .dst_mtime = 1709644029.0,
    };
}

// A dialog on screen that records what it answers.
struct Asked {
    // The lambda keeps a pointer to this object, so an Asked has to stay where it was built: after
    // a move, answers would go to the old address.
    explicit Asked(OverwriteRequest request = download_request())
        : dialog(std::make_unique<FileExistsDialog>(std::move(request))) {
        QObject::connect(dialog.get(), &FileExistsDialog::answered,
                         [this](std::optional<OverwriteDecision> decision) {
                             ++answers;
                             answer = std::move(decision);
                         });
        // open() returns at once, where exec() would block in its own event loop and leave the
        // test unable to click.
        dialog->open();
    }
    // The code is the suffix of the button's object name: choose("rename") clicks "action_rename".
    // As click() insists on an enabled button, choosing a disabled action fails the test.
    void choose(const char* code) { click(child<QRadioButton>(dialog.get(), (std::string("action_") + code).c_str())); }
    void tick(const char* box) { click(child<QCheckBox>(dialog.get(), box)); }
    void ok() { click(button_with_text<QPushButton>(dialog.get(), QStringLiteral("OK"))); }
    // Gives null when no prompt is visible. Prompts closed earlier are passed over even if they
    // are still children of the dialog.
    QInputDialog* prompt() { return open_dialog<QInputDialog>(dialog.get()); }

    std::unique_ptr<FileExistsDialog> dialog;
    int answers = 0;
    std::optional<OverwriteDecision> answer;
};

QString label_text(QWidget* root, const char* name) {
    return child<QLabel>(root, name)->text();
}

TEST(FileExistsDialog, ShowsBothFilesAndTheDirection) {
    Asked asked;
    FileExistsDialog& dialog = *asked.dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Le fichier cible existe déjà"));
    EXPECT_GE(dialog.minimumWidth(), 560);
    EXPECT_TRUE(label_text(&dialog, "fileExistsHeader").contains(QStringLiteral("(Téléchargement (Serveur → Local)) :")));
    // The date needs the Paris time zone: 1709644029 is 13:07:09 UTC. startsWith leaves room for
    // more text after the date.
    EXPECT_TRUE(label_text(&dialog, "targetSize").startsWith(QStringLiteral("Taille : <b>0 o</b> (0 octets) — Modifié : 05/03/2024 14:07:09")));
    // 1234567 / 1048576 is 1.18, shown as 1.2, with the exact byte count beside it.
    EXPECT_EQ(label_text(&dialog, "sourceSize"), QStringLiteral("Taille : <b>1.2 Mo</b> (1 234 567 octets) — Modifié : inconnu"));
    EXPECT_TRUE(child<QRadioButton>(&dialog, "action_overwrite")->isChecked());
    // The direction box stays disabled as long as "alwaysBox" is not ticked; its wording follows
    // the direction of the transfer, as the upload below shows.
    EXPECT_EQ(button_with_text<QCheckBox>(&dialog, QStringLiteral("Appliquer uniquement aux téléchargements"))->isEnabled(), false);

    OverwriteRequest upload = download_request();
    upload.direction = Direction::upload;
    Asked up(upload);
    EXPECT_TRUE(label_text(up.dialog.get(), "fileExistsHeader").contains(QStringLiteral("(Envoi (Local → Serveur)) :")));
    EXPECT_NE(button_with_text<QCheckBox>(up.dialog.get(), QStringLiteral("Appliquer uniquement aux envois (uploads)")), nullptr);
}

TEST(FileExistsDialog, ShowsMarkupInNamesLiterally) {
    OverwriteRequest request = download_request();
    request.src_path = "/pub/<b>gras</b> & \"cités\".txt";
    Asked asked(request);
    QLabel* path = child<QLabel>(asked.dialog.get(), "sourcePath");
    EXPECT_EQ(path->textFormat(), Qt::RichText);
    // The label is rich text, so the path has to be escaped. Rendering it back to plain text shows
    // what a user sees: an unescaped <b> would vanish from the result.
    QTextDocument shown;
    shown.setHtml(path->text());
    EXPECT_EQ(shown.toPlainText(), QStringLiteral("Chemin : /pub/<b>gras</b> & \"cités\".txt"));
}

TEST(FileExistsDialog, LongPathsBreakAfterASlashAndKeepEveryCharacter) {
    OverwriteRequest request = download_request();
    // The path has 166 characters, so lines of at most 64 need at least three. Its last name alone
    // has 84, which forces a break where there is no slash.
    const std::string deep = "/srv/partage/projets/2024/clients/societe-exemple-international/livrables/"
                             "phase-3/" + std::string(80, 'x') + ".pdf";
    request.src_path = deep;
    Asked asked(request);
    QLabel* path = child<QLabel>(asked.dialog.get(), "sourcePath");
    QTextDocument shown;
    shown.setHtml(path->text());
    const QStringList lines = shown.toPlainText().split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith(QLatin1Char('/')));
    // The first line is left out of the limit because it also carries the "Chemin : " prefix.
    for (const QString& line : lines.mid(1)) EXPECT_LE(line.size(), 64);
    // Joining the lines with nothing between them must give the path back, so a break may neither
    // drop nor add a character.
    EXPECT_EQ(lines.join(QString()), QStringLiteral("Chemin : ") + QString::fromStdString(deep));
    EXPECT_TRUE(path->toolTip().contains(QString::fromStdString(deep)));
    EXPECT_LT(asked.dialog->sizeHint().width(), 800);
}

TEST(FileExistsDialog, EachChoiceGivesItsDecisionRecord) {
    struct Case {
        const char* code;
        bool always;
        bool direction;  // ticked after "always"
        OverwriteDecision expected;
    };
    const Case cases[] = {
        {"overwrite", false, false, {.action = ConflictAction::overwrite}},
        {"overwrite_newer", false, false, {.action = ConflictAction::overwrite_newer}},
        {"overwrite_diff", true, false,
         {.action = ConflictAction::overwrite_diff, .always = true, .queue_only = true}},
        {"overwrite_diff_or_newer", true, true,
         {.action = ConflictAction::overwrite_diff_or_newer, .always = true, .queue_only = true,
          .direction_only = true}},
        {"resume", false, false, {.action = ConflictAction::resume}},
        {"rename", true, false,
         {.action = ConflictAction::rename, .always = true, .queue_only = true, .custom_name = ""}},
        {"skip", true, true,
         {.action = ConflictAction::skip, .always = true, .queue_only = true, .direction_only = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Asked asked;
        asked.choose(c.code);
        // This tick must come first: it enables the direction box, and click() refuses a disabled
        // one. It also ticks "queueOnlyBox" by itself, which is why each row with always expects
        // queue_only too.
        if (c.always) asked.tick("alwaysBox");
        if (c.direction) asked.tick("directionOnlyBox");
        // For rename with always, OK answers at once with an empty custom_name, since one typed
        // name could not serve several files. Without always it would open the name prompt
        // instead, so that case has its own test.
        asked.ok();
        ASSERT_EQ(asked.answers, 1);
        ASSERT_TRUE(asked.answer.has_value());
        EXPECT_EQ(asked.answer->action, c.expected.action);
        EXPECT_EQ(asked.answer->always, c.expected.always);
        EXPECT_EQ(asked.answer->queue_only, c.expected.queue_only);
        EXPECT_EQ(asked.answer->direction_only, c.expected.direction_only);
        EXPECT_EQ(asked.answer->custom_name, c.expected.custom_name);
        EXPECT_EQ(asked.dialog->result(), QDialog::Accepted);
    }
}

TEST(FileExistsDialog, UntickingAlwaysKeepsOnlyTheDirectionTick) {
    Asked asked;
    asked.tick("alwaysBox");
    EXPECT_TRUE(child<QCheckBox>(asked.dialog.get(), "queueOnlyBox")->isChecked());
    asked.tick("directionOnlyBox");
    // The second click unticks the box. Both dependent boxes become disabled, yet only the queue
    // tick is lost: direction_only still comes out true in the decision.
    asked.tick("alwaysBox");
    EXPECT_FALSE(child<QCheckBox>(asked.dialog.get(), "queueOnlyBox")->isEnabled());
    EXPECT_FALSE(child<QCheckBox>(asked.dialog.get(), "directionOnlyBox")->isEnabled());
    asked.ok();
    ASSERT_TRUE(asked.answer.has_value());
    EXPECT_FALSE(asked.answer->always);
    EXPECT_FALSE(asked.answer->queue_only);
    EXPECT_TRUE(asked.answer->direction_only);
}

TEST(FileExistsDialog, RenameAsksForTheNewName) {
    Asked asked;
    asked.choose("rename");
    asked.ok();
    QInputDialog* prompt = asked.prompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->windowTitle(), QStringLiteral("Renommer le fichier"));
    EXPECT_EQ(prompt->labelText(), QStringLiteral("Veuillez saisir le nouveau nom du fichier :"));
    EXPECT_EQ(prompt->textValue(), QStringLiteral("rapport.pdf"));
    QLineEdit* field = prompt->findChild<QLineEdit*>();
    // The prompt opens with the current name, so the field is emptied to make the typed text the
    // whole value. The spaces typed around the name are trimmed from the answer.
    field->clear();
    type_text(field, QStringLiteral("  rapport (2).pdf "));
    press_key(field, Qt::Key_Return);
    ASSERT_EQ(asked.answers, 1);
    ASSERT_TRUE(asked.answer.has_value());
    EXPECT_EQ(asked.answer->action, ConflictAction::rename);
    EXPECT_EQ(asked.answer->custom_name, "rapport (2).pdf");
}

TEST(FileExistsDialog, RenameCancelledBlankOrWithAFolderStaysOpen) {
    Asked asked;
    asked.choose("rename");
    asked.ok();
    ASSERT_NE(asked.prompt(), nullptr);
    press_key(asked.prompt(), Qt::Key_Escape);  // the prompt only
    EXPECT_TRUE(asked.dialog->isVisible());
    EXPECT_TRUE(child<QRadioButton>(asked.dialog.get(), "action_rename")->isChecked());

    // One name of blanks, then names with a slash, the parent folder, and a control character.
    const QString refused[] = {QStringLiteral("   "), QStringLiteral("../evil"), QStringLiteral("a/b"),
                               QStringLiteral(".."), QStringLiteral("a\tb")};
    for (const QString& name : refused) {
        SCOPED_TRACE(name.toStdString());
        // The rename choice survives each refusal, so pressing OK again opens a new prompt.
        asked.ok();
        QInputDialog* prompt = asked.prompt();
        ASSERT_NE(prompt, nullptr);
        prompt->setTextValue(name);
        press_key(prompt->findChild<QLineEdit*>(), Qt::Key_Return);
        // A blank name closes the prompt without a message; the others are refused with a message
        // box, which must be dismissed before the dialog can be clicked again.
        if (!name.trimmed().isEmpty()) {
            QMessageBox* box = wait_for_message_box(asked.dialog.get());
            ASSERT_NE(box, nullptr);
            EXPECT_TRUE(box->text().startsWith(QStringLiteral("Nom de fichier invalide : ")));
            box->accept();
        }
        EXPECT_TRUE(asked.dialog->isVisible());
        EXPECT_EQ(asked.answers, 0);
    }
}

// Each way out must report exactly once. The count matters as much as the empty answer, since
// closing a dialog can pass through more than one handler.
TEST(FileExistsDialog, CancelEscapeAndCloseAnswerNothing) {
    {
        Asked asked;
        click(button_with_text<QPushButton>(asked.dialog.get(), QStringLiteral("Annuler")));
        EXPECT_EQ(asked.answers, 1);
        EXPECT_FALSE(asked.answer.has_value());
    }
    {
        Asked asked;
        press_key(asked.dialog.get(), Qt::Key_Escape);
        EXPECT_FALSE(asked.dialog->isVisible());
        EXPECT_EQ(asked.answers, 1);
        EXPECT_FALSE(asked.answer.has_value());
    }
    {
        Asked asked;
        asked.dialog->close();
        EXPECT_EQ(asked.answers, 1);
        EXPECT_FALSE(asked.answer.has_value());
    }
}

TEST(FileExistsDialog, DestroyedWhileOpenAnswersCancelledOnce) {
    int answers = 0;
    // Starts filled, so that finding it empty at the end proves the signal arrived. Both locals
    // live outside the inner scope because the dialog's destructor writes to them.
    std::optional<OverwriteDecision> answer = OverwriteDecision{};
    {
        FileExistsDialog dialog(download_request());
        QObject::connect(&dialog, &FileExistsDialog::answered, [&](std::optional<OverwriteDecision> decision) {
            ++answers;
            answer = decision;
        });
        dialog.open();
    }
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(answer.has_value());
}

}  // namespace
}  // namespace zuvex
