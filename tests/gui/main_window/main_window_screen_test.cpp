// The window's first size on a 1280x800 screen (the offscreen platform configured with that screen).
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>

#include "config/config_store.h"
#include "gui/dialogs/gui_support.h"
#include "gui/support/gui_support.h"
#include "main_window/main_window.h"
#include "panes/local_pane.h"
#include "panes/remote_pane.h"
#include "widgets/file_list.h"
#include "widgets/file_rows.h"
#include "unit/config/test_support.h"

namespace zuvex {
namespace {

using testing_support::ScratchFolder;

// The first start, and a saved geometry that cannot be read, size the window to the screen's free
// area, frame included, so that the status bar is never below the screen's edge.
TEST(MainWindowScreen, TheFirstWindowFitsTheScreen) {
    ScratchFolder scratch;
    ASSERT_EQ(QGuiApplication::primaryScreen()->size(), QSize(1280, 800));
    for (const char* saved : {"", "bm90IGEgZ2VvbWV0cnk="}) {
        {
            ConfigStore store(scratch.path() / "config");
            Settings settings = *store.settings();
            settings.window_geometry = saved;
            store.set_settings(std::move(settings));
            store.save_settings();
        }
        MainWindow window(scratch.path() / "config");
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const QRect free_area = window.screen()->availableGeometry();
        EXPECT_TRUE(free_area.contains(window.frameGeometry())) << saved;
        const QStatusBar* bar = window.statusBar();
        EXPECT_TRUE(free_area.contains(QRect(bar->mapToGlobal(QPoint(0, 0)), bar->size()))) << saved;
        EXPECT_GE(window.width(), 1200) << saved;
        EXPECT_GE(window.height(), 700) << saved;
        window.close();
    }
}

// Both file lists of the first window show all their columns: no sideways scrolling, no title
// cut, typical values whole, and what is left goes to the names. Widths the user set are kept
// as they are at the next start, even where they no longer fit.
TEST(MainWindowScreen, TheFileListsFitTheFirstWindow) {
    ScratchFolder scratch;
    {
        MainWindow window(scratch.path() / "config");
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QApplication::processEvents();
        for (FileList* list : {window.local_pane()->file_list(), window.remote_pane()->file_list()}) {
            const std::string kind = list->kind().toStdString();
            QHeaderView* header = list->header();
            EXPECT_LE(header->length(), list->viewport()->width()) << kind;
            EXPECT_FALSE(list->horizontalScrollBar()->isVisible()) << kind;
            for (int column = 0; column < header->count(); ++column) {
                EXPECT_TRUE(guitest::title_shown_whole(header, column)) << kind << " column " << column;
            }
            const QFontMetrics metrics = list->fontMetrics();
            auto fits = [&](int column, const QString& text, int extra = 0) {
                EXPECT_GT(header->sectionSize(column), metrics.horizontalAdvance(text) + extra)
                    << kind << " " << text.toStdString();
            };
            fits(COLUMN_SIZE, QStringLiteral("1023.9 Go"));
            fits(COLUMN_TYPE, QStringLiteral("Dossier de fichiers"));
            fits(COLUMN_MODIFIED, QStringLiteral("28/08/2088 08:08:08"));
            if (list->kind() == QStringLiteral("remote")) {
                fits(COLUMN_PERMISSIONS, QStringLiteral("drwxr-xr-x"));
                fits(COLUMN_OWNER, QStringLiteral("www-data www-data"));
            }
            // The rest goes to the names, which get some eighteen characters; a wider window
            // widens the names only, the last column included keeping its width.
            EXPECT_GE(header->sectionSize(COLUMN_NAME), list->iconSize().width() + 18 * metrics.averageCharWidth()) << kind;
            const int last = header->count() - 1;
            const QString others = list->column_widths().section(QLatin1Char(','), 1);
            const int last_width = header->sectionSize(last);
            const int name = header->sectionSize(COLUMN_NAME);
            const int viewport = list->viewport()->width();
            window.resize(1600, window.height());
            QApplication::processEvents();
            ASSERT_GT(list->viewport()->width(), viewport + 100) << kind;
            EXPECT_EQ(header->sectionSize(COLUMN_NAME), name + list->viewport()->width() - viewport) << kind;
            EXPECT_EQ(list->column_widths().section(QLatin1Char(','), 1), others) << kind;
            EXPECT_EQ(header->sectionSize(last), last_width) << kind;
            window.resize(1264, window.height());
            QApplication::processEvents();
        }
        window.close();
    }

    ConfigStore store(scratch.path() / "config");
    Settings settings = *store.settings();
    settings.remote_columns = "310,90,140,150,95";
    store.set_settings(std::move(settings));
    store.save_settings();
    MainWindow window(scratch.path() / "config");
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::processEvents();
    EXPECT_EQ(window.remote_pane()->file_list()->column_widths(), QStringLiteral("310,90,140,150,95"));
}

}  // namespace
}  // namespace zuvex
