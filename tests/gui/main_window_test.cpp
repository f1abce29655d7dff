/*
 * Checks the exact title of a main window that is built but not shown.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include "main_window/main_window.h"

namespace {

// QApplication holds argc by reference, so these must outlive it.
int argc = 1;
char arg0[] = "gui_tests";
char* argv[] = {arg0, nullptr};

TEST(MainWindow, ShowsNameAndVersionInTitle) {
    QApplication app(argc, argv);
    zuvex::MainWindow window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("ZuvexFTP 1.0.0"));
}

}  // namespace
