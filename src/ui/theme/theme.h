#pragma once
// The program's look: grey surfaces, white lists, orange accents. One style sheet for the whole
// application, on top of Qt's Fusion style.
class QApplication;

namespace zuvex {

// Widget kinds in general, and by object name: mainToolbar, siteManagerButton, zuvexButton,
// quickconnect, qcButton, messageLog, paneStatus. Lists alternate their rows only where the view
// has alternatingRowColors set.
extern const char* const STYLESHEET;

// Fusion style and STYLESHEET for the whole application.
void apply_theme(QApplication& app);

}  // namespace zuvex
