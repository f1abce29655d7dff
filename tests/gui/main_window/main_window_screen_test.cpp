// The window's first size on a 1280x800 screen (the offscreen platform configured with that screen).
#include <gtest/gtest.h>

#include <QScreen>
#include <QStatusBar>

#include "config/config_store.h"
#include "gui/dialogs/gui_support.h"
#include "main_window/main_window.h"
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

}  // namespace
}  // namespace zuvex
