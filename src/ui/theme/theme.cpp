/*
 * Holds the application's style sheet and installs it over a fixed base style. Rules with a #
 * match a widget's objectName at run time, so renaming such an object drops its styling without
 * any build error. The paddings of siteManagerButton depend on each other: its 22px on the right
 * are the 16px of the menu button plus the 6px used on the left, so a wider menu part needs a
 * larger right padding.
 */
#include "theme/theme.h"

#include <QApplication>
#include <QStyleFactory>

namespace zuvex {

// Gradients run from the top (stop 0) to the bottom (stop 1) of the widget.
const char* const STYLESHEET = R"css(
QMainWindow, QDialog { background: #f3f4f6; }

QToolBar#mainToolbar {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fdfdfd, stop:1 #e9ebee);
    border-bottom: 1px solid #c9ccd1;
    spacing: 2px;
    padding: 2px;
}
QToolBar QToolButton { padding: 3px; border-radius: 3px; }
QToolBar QToolButton:hover { background: #dfe6f0; }
QToolButton#siteManagerButton { padding: 3px 22px 3px 6px; min-width: 24px; }
QToolButton#siteManagerButton::menu-button {
    width: 16px;
    border-left: 1px solid #d0d4dc;
    border-top-right-radius: 3px;
    border-bottom-right-radius: 3px;
}
QToolButton#zuvexButton { color: #c2410c; font-weight: bold; padding: 3px 8px; }
QToolButton#zuvexButton:checked {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffedd5, stop:1 #fed7aa);
    border: 1px solid #fb923c;
}

QWidget#quickconnect { background: #eceef1; border-bottom: 1px solid #d0d3d8; }
QPushButton#qcButton {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ff7a3d, stop:1 #e04a12);
    color: white;
    font-weight: bold;
    border: 1px solid #c2410c;
    border-radius: 3px;
    padding: 4px 12px;
}
QPushButton#qcButton:hover { background: #ff6a2a; }

QPlainTextEdit#messageLog {
    background: white;
    font-family: Consolas, "Courier New";
    font-size: 9pt;
    border: 1px solid #c9ccd1;
}

QTreeWidget, QTreeView {
    background: white;
    alternate-background-color: #f7f8fa;
    border: 1px solid #c9ccd1;
    selection-background-color: #cfe3ff;
    selection-color: black;
}
QTreeWidget::item, QTreeView::item { height: 20px; }
QHeaderView::section {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fafafa, stop:1 #e8e9ec);
    border: none;
    border-right: 1px solid #d3d5d9;
    border-bottom: 1px solid #c9ccd1;
    padding: 3px 6px;
}

QLabel#paneStatus {
    color: #333;
    padding: 2px 4px;
    background: #eceef1;
    border: 1px solid #d0d3d8;
}

QTabWidget::pane { border: 1px solid #c9ccd1; background: white; }
QTabBar::tab {
    background: #e6e8eb;
    border: 1px solid #c9ccd1;
    padding: 4px 12px;
    margin-right: 1px;
}
QTabBar::tab:selected { background: white; border-bottom-color: white; }

QStatusBar { background: #eceef1; border-top: 1px solid #c9ccd1; }
QStatusBar QLabel { padding: 0px 8px; }

QSplitter::handle { background: #dfe1e5; }
QSplitter::handle:horizontal { width: 4px; }
QSplitter::handle:vertical { height: 4px; }

QGroupBox {
    font-weight: bold;
    border: 1px solid #c9ccd1;
    border-radius: 4px;
    margin-top: 10px;
    padding-top: 6px;
}
QGroupBox::title {
    subcontrol-origin: margin;
    subcontrol-position: top left;
    left: 8px;
    padding: 0px 4px;
}
)css";

// The sheet is set on the application, not on a window, so it also reaches widgets and dialogs
// created after this call. A style sheet set on a single widget still wins over it where the two
// conflict.
void apply_theme(QApplication& app) {
    // The factory returns a new style object, and the application takes ownership of it. Fusion is
    // drawn by Qt itself rather than by the platform's theme, so the colours and borders of the
    // sheet rest on the same base on every desktop.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // This replaces the application's whole sheet rather than adding to it. The text is parsed
    // only now, at run time, so a syntax error in it shows up as a Qt warning and missing styling,
    // not as a failed build.
    app.setStyleSheet(QString::fromUtf8(STYLESHEET));
}

}  // namespace zuvex
