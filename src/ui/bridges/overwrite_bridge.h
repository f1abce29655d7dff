#pragma once
// Lets transfer threads ask the user about an existing file. The asking thread posts its question
// and waits on it in the core; the GUI thread receives it through a queued call, shows the
// file-exists dialog with open() over the window and answers when the dialog ends. The GUI thread
// never waits; a question the transfer withdrew (cancelled meanwhile) closes its dialog.
#include <memory>

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "engine/overwrite.h"

class QWidget;

namespace zuvex {

class FileExistsDialog;

class OverwriteBridge final : public QObject {
    Q_OBJECT
public:
    // Dialogs open over `window`.
    explicit OverwriteBridge(QWidget* window);
    // Every question still open or waiting is answered as cancelled (the transfer skips its file).
    ~OverwriteBridge() override;

    // The engine's ask function. Callable from any thread; it never blocks. Once the bridge is
    // gone or shut, questions are answered absent at once.
    AskOverwriteFn ask_function() const;
    // Window closing: closes an open dialog as cancelled and refuses later questions.
    void shut();

    // The dialog on screen, if any (for the window and tests).
    FileExistsDialog* open_dialog() const { return _dialog; }

Q_SIGNALS:
    void dialog_shown(zuvex::FileExistsDialog* dialog);

private:
    struct Hub;
    void show_next();
    // Closes the dialog of a question the transfer no longer waits for.
    void drop_withdrawn();

    QWidget* _window;
    std::shared_ptr<Hub> _hub;
    QPointer<FileExistsDialog> _dialog;
    QTimer _withdrawal_check;
};

}  // namespace zuvex
