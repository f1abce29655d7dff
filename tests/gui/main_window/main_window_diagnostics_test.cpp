// The window's diagnostics entry against the suite's vsftpd (explicit FTPS): disabled until a
// connection is open, then it opens the diagnostics window for the connected site, with the
// benchmark file taken from the remote pane's selection or, without one, its listing.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QPushButton>

#include "dialogs/diagnostics_dialog.h"
#include "gui/dialogs/gui_support.h"
#include "main_window/main_window.h"
#include "main_window/quick_connect_bar.h"
#include "panes/remote_pane.h"
#include "support/run_folder.h"
#include "unit/config/test_support.h"
#include "widgets/file_list.h"
#include "widgets/file_list_model.h"

namespace zuvex {
namespace {

namespace fs = std::filesystem;
using namespace gui_testing;
using testing_support::ScratchFolder;

void write_bytes(const fs::path& file, std::size_t size) {
    std::ofstream(file, std::ios::binary) << std::string(size, 'z');
}

class WindowDiagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder of its own in the server's root: two large files and a small one.
        folder = "diag-" + std::to_string(std::random_device()());
        served = testing_support::run_dir() / "ftproot" / "vsftpd" / folder;
        fs::create_directories(served);
        write_bytes(served / "petit.txt", 1000);
        write_bytes(served / "moyen.bin", 6u << 20);
        write_bytes(served / "grand.bin", 9u << 20);
        write_bytes(served / "presque grand.bin", 8u << 20);
        fs::permissions(served, fs::perms::all);

        window = std::make_unique<MainWindow>(scratch.path() / "config");
        window->show();
    }
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget != window.get() && widget->isVisible()) widget->close();
        window.reset();
        std::error_code ignored;
        fs::remove_all(served, ignored);
    }

    void connect_to_folder() {
        QuickConnectBar* bar = window->quick_connect_bar();
        type_text(bar->host_field(), QString::fromStdString("127.0.0.1/" + folder));
        type_text(bar->user_field(), QStringLiteral("tuser"));
        type_text(bar->password_field(), QStringLiteral("tpass"));
        type_number(bar->port_box(), QStringLiteral("2122"));
        choose(bar->protocol_box(), QStringLiteral("FTPS explicite"));
        click(bar->connect_button());
        ASSERT_TRUE(wait_until([&] { return window->remote_pane()->entries().size() == 4; }, std::chrono::seconds(30)))
            << window->remote_pane()->status_label()->text().toStdString();
    }

    void select_row(const QString& name) {
        FileList* list = window->remote_pane()->file_list();
        for (int row = 0; row < list->file_model().rowCount(); ++row) {
            const QModelIndex index = list->file_model().index(row, 0);
            if (index.data().toString() != name) continue;
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
            return;
        }
        ADD_FAILURE() << "no row " << name.toStdString();
    }

    // The introduction of the diagnostics window the action opened; the window is closed after.
    QString open_diagnostics_and_read() {
        QAction* action = window->action(QStringLiteral("diagnosticsAction"));
        EXPECT_TRUE(action->isEnabled());
        action->trigger();
        DiagnosticsDialog* dialog = nullptr;
        EXPECT_TRUE(wait_until([&] { return (dialog = open_dialog<DiagnosticsDialog>(window.get())) != nullptr; }));
        if (!dialog) return {};
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Diagnostic ZuvexBoost - 127.0.0.1"));
        EXPECT_TRUE(dialog->isModal());
        const QString intro = child<QLabel>(dialog, "introduction")->text();
        QTest::keyClick(dialog, Qt::Key_Escape);  // Escape closes it
        EXPECT_TRUE(wait_until([&] { return open_dialog<DiagnosticsDialog>(window.get()) == nullptr; }));
        return intro;
    }

    ScratchFolder scratch;
    std::string folder;
    fs::path served;
    std::unique_ptr<MainWindow> window;
};

TEST_F(WindowDiagnostics, OpensForTheConnectedSiteWithTheChosenOrLargestFile) {
    QAction* action = window->action(QStringLiteral("diagnosticsAction"));
    EXPECT_FALSE(action->isEnabled());
    window->open_diagnostics();  // no site: nothing opens
    EXPECT_EQ(open_dialog<DiagnosticsDialog>(window.get()), nullptr);

    connect_to_folder();
    const QString bench = QStringLiteral("<br>Banc d'essai sur : <b>/%1/%2</b>");
    const QString name = QString::fromStdString(folder);
    // Nothing selected: the largest file.
    EXPECT_TRUE(open_diagnostics_and_read().endsWith(bench.arg(name, QStringLiteral("grand.bin"))));
    // A selected large file wins over larger ones.
    select_row(QStringLiteral("moyen.bin"));
    EXPECT_TRUE(open_diagnostics_and_read().endsWith(bench.arg(name, QStringLiteral("moyen.bin"))));
    // A selected small file does not count.
    select_row(QStringLiteral("petit.txt"));
    EXPECT_TRUE(open_diagnostics_and_read().endsWith(bench.arg(name, QStringLiteral("grand.bin"))));

    window->disconnect();
    EXPECT_FALSE(action->isEnabled());
}

TEST_F(WindowDiagnostics, WithoutALargeFileTheWindowGivesTheHint) {
    write_bytes(served / "grand.bin", 5u << 20);  // exactly 5 MiB: not larger
    write_bytes(served / "presque grand.bin", 10);
    write_bytes(served / "moyen.bin", 10);
    connect_to_folder();
    EXPECT_TRUE(open_diagnostics_and_read().contains(QStringLiteral("<i>Astuce : sélectionnez un gros fichier")));
}

}  // namespace
}  // namespace zuvex
