#pragma once
// Lets transfer threads ask the user about an existing file. The asking thread blocks on its own
// question; the GUI thread receives it through a queued call, shows the file-exists dialog with
// open() over the window and answers when the dialog ends. The GUI thread never waits.
#include <memory>

#include <QObject>
#include <QPointer>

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

    // The engine's ask function. Callable from any thread but the GUI thread; it blocks until the
    // user answers, and answers absent at once once the bridge is gone or shut.
    AskOverwriteFn ask_function() const;
    // Window closing: closes an open dialog as cancelled and refuses later questions.
    void shut();

    // The dialog on screen, if any (for the window and tests).
    FileExistsDialog* open_dialog() const { return _dialog; }

Q_SIGNALS:
    void dialog_shown(zuvex::FileExistsDialog* dialog);

private:
    struct Hub;
    struct Question;
    void show_next();

    QWidget* _window;
    std::shared_ptr<Hub> _hub;
    QPointer<FileExistsDialog> _dialog;
};

}  // namespace zuvex
