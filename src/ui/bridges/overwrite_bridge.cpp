#include "bridges/overwrite_bridge.h"

#include <deque>
#include <mutex>

#include <QWidget>

#include "dialogs/file_exists_dialog.h"

namespace zuvex {

namespace {

// How soon a dialog whose transfer was cancelled closes.
constexpr int WITHDRAWAL_CHECK_MS = 250;

}  // namespace

// Shared by the bridge and every copy of its ask function, so an ask that outlives the bridge
// finds it shut instead of a dangling object.
struct OverwriteBridge::Hub {
    std::mutex lock;
    bool shut = false;
    std::deque<std::shared_ptr<OverwriteQuestion>> waiting;  // not yet shown
    std::shared_ptr<OverwriteQuestion> shown;
    OverwriteBridge* bridge = nullptr;  // null once shut

    // Everything open or waiting is answered absent (the user did not choose); later asks too.
    void close_all() {
        std::deque<std::shared_ptr<OverwriteQuestion>> dropped;
        {
            std::lock_guard guard(lock);
            shut = true;
            bridge = nullptr;
            dropped.swap(waiting);
            if (shown) dropped.push_back(std::exchange(shown, nullptr));
        }
        for (const auto& question : dropped) question->answer(std::nullopt);
    }
};

OverwriteBridge::OverwriteBridge(QWidget* window) : QObject(window), _window(window), _hub(std::make_shared<Hub>()) {
    _hub->bridge = this;
    _withdrawal_check.setInterval(WITHDRAWAL_CHECK_MS);
    connect(&_withdrawal_check, &QTimer::timeout, this, &OverwriteBridge::drop_withdrawn);
}

OverwriteBridge::~OverwriteBridge() {
    shut();
}

void OverwriteBridge::shut() {
    _withdrawal_check.stop();
    _hub->close_all();
    if (_dialog) _dialog->reject();
}

AskOverwriteFn OverwriteBridge::ask_function() const {
    return [hub = _hub](std::shared_ptr<OverwriteQuestion> question) {
        std::unique_lock guard(hub->lock);
        if (hub->shut) {
            guard.unlock();
            question->answer(std::nullopt);
            return;
        }
        hub->waiting.push_back(std::move(question));
        QMetaObject::invokeMethod(hub->bridge, &OverwriteBridge::show_next, Qt::QueuedConnection);
    };
}

void OverwriteBridge::show_next() {
    std::shared_ptr<OverwriteQuestion> question;
    {
        std::lock_guard guard(_hub->lock);
        if (_hub->shown) return;
        // Questions whose transfers were cancelled while they waited are not shown at all.
        while (!_hub->waiting.empty() && _hub->waiting.front()->withdrawn()) _hub->waiting.pop_front();
        if (_hub->waiting.empty()) return;
        question = _hub->shown = _hub->waiting.front();
        _hub->waiting.pop_front();
    }
    auto* dialog = new FileExistsDialog(question->request, _window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &FileExistsDialog::answered, this, [this, question](std::optional<OverwriteDecision> decision) {
        {
            std::lock_guard guard(_hub->lock);
            if (_hub->shown == question) _hub->shown = nullptr;
        }
        question->answer(std::move(decision));
        _withdrawal_check.stop();
        QMetaObject::invokeMethod(this, &OverwriteBridge::show_next, Qt::QueuedConnection);
    });
    _dialog = dialog;
    dialog->open();
    _withdrawal_check.start();
    Q_EMIT dialog_shown(dialog);
}

void OverwriteBridge::drop_withdrawn() {
    bool withdrawn = false;
    {
        std::lock_guard guard(_hub->lock);
        withdrawn = _hub->shown && _hub->shown->withdrawn();
    }
    // The dialog's answer goes to a question nobody waits for any more: it is dropped.
    if (withdrawn && _dialog) _dialog->reject();
}

}  // namespace zuvex
