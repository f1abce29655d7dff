/*
 * Checks the look that the application's style sheet gives to real widgets by rendering them and
 * reading single pixels, instead of parsing the sheet. Each rendering test builds its widget,
 * passes it to shot() and compares colours at chosen points. The sheet must already be set on qApp
 * when the tests run, since they rely on it and never install it.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QImage>
#include <QMainWindow>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui_support.h"
#include "theme/theme.h"

namespace zuvex {
namespace {

// Events run between show and grab so that pending layout and style work is done first. Callers
// use widget coordinates as pixel positions, which holds only at a device pixel ratio of 1.
QImage shot(QWidget* widget) {
    widget->show();
    QApplication::processEvents();
    return widget->grab().toImage();
}

TEST(Theme, IsTheApplicationsStyleSheet) {
    EXPECT_EQ(qApp->styleSheet(), QString::fromUtf8(STYLESHEET));
}

TEST(Theme, DialogsHaveTheGreySurface) {
    QDialog dialog;
    dialog.resize(200, 120);
    EXPECT_EQ(shot(&dialog).pixelColor(100, 60), QColor(0xf3, 0xf4, 0xf6));
}

TEST(Theme, ListsAlternateWhiteAndLightGreyRowsTwentyHigh) {
    QTreeWidget tree;
    tree.setAlternatingRowColors(true);
    tree.setHeaderHidden(true);
    tree.resize(200, 200);
    // Empty texts keep glyphs away from the sampled pixels.
    for (int i = 0; i < 4; ++i) tree.addTopLevelItem(new QTreeWidgetItem(QStringList{QString()}));
    const QImage image = shot(&tree);
    // Rows 2 and 3: the first row may show the hover of a pointer left there by another test.
    const QRect first = tree.visualItemRect(tree.topLevelItem(2));
    const QRect second = tree.visualItemRect(tree.topLevelItem(3));
    EXPECT_EQ(first.height(), 20);
    // Item rectangles are relative to the viewport, while the image covers the whole tree with its
    // frame. With rows 20 high, row 2 spans y 40 to 59 and is sampled at 49 plus this offset.
    const QPoint offset = tree.viewport()->mapTo(&tree, QPoint(0, 0));
    EXPECT_EQ(image.pixelColor(offset + QPoint(150, first.center().y())), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(offset + QPoint(150, second.center().y())), QColor(0xf7, 0xf8, 0xfa));
}

TEST(Theme, CheckedBoostButtonTurnsOrange) {
    QMainWindow window;
    auto* toolbar = window.addToolBar(QStringLiteral("main"));
    toolbar->setObjectName(QStringLiteral("mainToolbar"));
    QAction* boost = toolbar->addAction(QStringLiteral("ZuvexBoost"));
    boost->setCheckable(true);
    auto* button = qobject_cast<QToolButton*>(toolbar->widgetForAction(boost));
    ASSERT_NE(button, nullptr);
    button->setObjectName(QStringLiteral("zuvexButton"));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    window.resize(400, 200);
    window.show();
    // A name set after the first polish takes effect at the next one.
    button->style()->unpolish(button);
    button->style()->polish(button);
    // Close to the left edge at mid-height, to read the background and not the text.
    const QPoint inside(3, button->height() / 2);
    const QColor unchecked = shot(button).pixelColor(inside);
    boost->setChecked(true);
    const QColor checked = shot(button).pixelColor(inside);
    EXPECT_NE(unchecked, checked);
    // Between #ffedd5 and #fed7aa: a light orange.
    EXPECT_GT(checked.red(), 0xf0);
    // Both gradient ends pass: the higher blue is 0xd5, the lower green 0xd7.
    EXPECT_LT(checked.blue(), 0xd6);
    EXPECT_GT(checked.green(), 0xd0);
}

}  // namespace
}  // namespace zuvex
