// One QApplication for every test of the executable, themed as the program is.
#include <gtest/gtest.h>

#include <QApplication>

#include "theme/theme.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    zuvex::apply_theme(app);
    return RUN_ALL_TESTS();
}
