#pragma once
// Small pieces the dialogs share.
#include <filesystem>

#include <QDialogButtonBox>

class QLabel;

namespace zuvex {

// OK and "Annuler", whatever Qt translations are installed.
QDialogButtonBox* french_ok_cancel();

// A warning band above a form, plain text, hidden until it is given a text.
QLabel* warning_notice(const char* object_name);

// What the user is told when a configuration file could not be loaded: what is shown instead,
// and that the file is kept under another name rather than overwritten.
QString unreadable_file_notice(const std::filesystem::path& file, const QString& shown_instead);


}  // namespace zuvex
