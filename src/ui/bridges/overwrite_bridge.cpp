#include "bridges/overwrite_bridge.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <QThread>
#include <QWidget>

#include "dialogs/file_exists_dialog.h"

namespace zuvex {

struct OverwriteBridge::Question {
    OverwriteRequest request;
    std::optional<OverwriteDecision> answer;
    bool answered = false;  // guarded by Hub::lock
};

// Shared by the bridge and every copy of its ask function, so an ask that outlives the bridge
// finds it shut instead of a dangling object.
struct OverwriteBridge::Hub {
    std::mutex lock;
    std::condition_variable answered;
    bool shut = false;
    std::deque<std::shared_ptr<Question>> waiting;  // not yet shown
    std::shared_ptr<Question> shown;
    OverwriteBridge* bridge = nullptr;  // null once shut

    void answer(const std::shared_ptr<Question>& question, std::optional<OverwriteDecision> decision) {
        {
            std::lock_guard guard(lock);
            if (question->answered) return;
            question->answer = std::move(decision);
            question->answered = true;
        }
        answered.notify_all();
    }

    // Everything open or waiting ends as cancelled; later asks return at once.
    void close_all() {
        std::deque<std::shared_ptr<Question>> dropped;
        {
            std::lock_guard guard(lock);
            shut = true;
            bridge = nullptr;
            dropped.swap(waiting);
            if (shown) dropped.push_back(std::exchange(shown, nullptr));
        }
        for (const auto& question : dropped) answer(question, std::nullopt);
    }
};

OverwriteBridge::OverwriteBridge(QWidget* window) : QObject(window), _window(window), _hub(std::make_shared<Hub>()) {
    _hub->bridge = this;
}

OverwriteBridge::~OverwriteBridge() {
    shut();
}

void OverwriteBridge::shut() {
    _hub->close_all();
    if (_dialog) _dialog->reject();
}

AskOverwriteFn OverwriteBridge::ask_function() const {
    return [hub = _hub](const OverwriteRequest& request) -> std::optional<OverwriteDecision> {
        auto question = std::make_shared<Question>(Question{.request = request});
        std::unique_lock guard(hub->lock);
        // Asked on the GUI thread, the wait below could never end.
        if (hub->shut || hub->bridge->thread() == QThread::currentThread()) return std::nullopt;
        hub->waiting.push_back(question);
        QMetaObject::invokeMethod(hub->bridge, &OverwriteBridge::show_next, Qt::QueuedConnection);
        hub->answered.wait(guard, [&] { return question->answered; });
        return question->answer;
    };
}

void OverwriteBridge::show_next() {
    std::shared_ptr<Question> question;
    {
        std::lock_guard guard(_hub->lock);
        if (_hub->shown || _hub->waiting.empty()) return;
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
        _hub->answer(question, std::move(decision));
        QMetaObject::invokeMethod(this, &OverwriteBridge::show_next, Qt::QueuedConnection);
    });
    _dialog = dialog;
    dialog->open();
    Q_EMIT dialog_shown(dialog);
}

}  // namespace zuvex
