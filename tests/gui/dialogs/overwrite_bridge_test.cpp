// Transfer threads asking the user through the bridge: the GUI thread keeps running, answers
// travel back, a window that closes mid-question releases every waiting thread, and a question
// its transfer withdrew closes its dialog.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "bridges/overwrite_bridge.h"
#include "dialogs/file_exists_dialog.h"
#include "gui_support.h"
#include "security/errors.h"

namespace zuvex {
namespace {

using namespace gui_testing;
using Answer = std::optional<OverwriteDecision>;

OverwriteRequest request_for(const std::string& name) {
    return {.direction = Direction::download, .name = name, .src_path = "/r/" + name, .dst_path = "/l/" + name, .src_size = 10};
}

// A transfer thread asking: it posts its question and waits for the answer, until `cancel`.
std::future<Answer> ask_on_thread(const AskOverwriteFn& ask, const std::string& name, CancelToken cancel = {}) {
    return std::async(std::launch::async, [ask, name, cancel] {
        auto question = std::make_shared<OverwriteQuestion>(request_for(name));
        ask(question);
        return question->wait(cancel);
    });
}

bool ready(const std::future<Answer>& answer) {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

struct Window {
    QWidget widget;
    OverwriteBridge* bridge = new OverwriteBridge(&widget);
    Window() { widget.show(); }
    FileExistsDialog* dialog() {
        wait_until([&] { return bridge->open_dialog() != nullptr && bridge->open_dialog()->isVisible(); });
        return bridge->open_dialog();
    }
};

TEST(OverwriteBridge, AnswerTravelsBackWhileTheGuiThreadRuns) {
    Window window;
    int heartbeats = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { ++heartbeats; });
    heartbeat.start(5);

    std::future<Answer> answer = ask_on_thread(window.bridge->ask_function(), "a.bin");
    FileExistsDialog* dialog = window.dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isModal());
    const int before = heartbeats;
    wait_until([&] { return heartbeats > before + 3; });
    EXPECT_FALSE(ready(answer));  // the thread waits, the GUI thread does not

    click(child<QRadioButton>(dialog, "action_skip"));
    click(button_with_text<QPushButton>(dialog, QStringLiteral("OK")));
    ASSERT_TRUE(wait_until([&] { return ready(answer); }));
    const Answer decision = answer.get();
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(decision->action, ConflictAction::skip);
}

TEST(OverwriteBridge, QuestionsAreShownOneAfterTheOther) {
    Window window;
    const AskOverwriteFn ask = window.bridge->ask_function();
    std::future<Answer> first = ask_on_thread(ask, "one");
    FileExistsDialog* dialog = window.dialog();
    std::future<Answer> second = ask_on_thread(ask, "two");
    QTest::qWait(50);
    EXPECT_EQ(window.widget.findChildren<FileExistsDialog*>().size(), 1);

    click(button_with_text<QPushButton>(dialog, QStringLiteral("Annuler")));
    ASSERT_TRUE(wait_until([&] { return ready(first); }));
    EXPECT_FALSE(first.get().has_value());

    ASSERT_TRUE(wait_until([&] { return window.bridge->open_dialog() && window.bridge->open_dialog() != dialog; }));
    click(button_with_text<QPushButton>(window.dialog(), QStringLiteral("OK")));
    ASSERT_TRUE(wait_until([&] { return ready(second); }));
    EXPECT_EQ(second.get()->action, ConflictAction::overwrite);
}

TEST(OverwriteBridge, ClosingTheWindowCancelsOpenAndWaitingQuestions) {
    auto window = std::make_unique<Window>();
    const AskOverwriteFn ask = window->bridge->ask_function();
    std::future<Answer> shown = ask_on_thread(ask, "shown");
    ASSERT_NE(window->dialog(), nullptr);
    std::future<Answer> waiting = ask_on_thread(ask, "waiting");
    QTest::qWait(20);

    window.reset();
    ASSERT_EQ(shown.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(shown.get().has_value());
    EXPECT_FALSE(waiting.get().has_value());

    // A thread that asks after the window is gone gets its answer at once.
    auto late = std::make_shared<OverwriteQuestion>(request_for("late"));
    ask(late);
    EXPECT_FALSE(late->wait(CancelToken()).has_value());
}

TEST(OverwriteBridge, ShutClosesTheOpenDialog) {
    Window window;
    std::future<Answer> answer = ask_on_thread(window.bridge->ask_function(), "a");
    FileExistsDialog* dialog = window.dialog();
    ASSERT_NE(dialog, nullptr);
    window.bridge->shut();
    ASSERT_TRUE(wait_until([&] { return ready(answer); }));
    EXPECT_FALSE(answer.get().has_value());
    EXPECT_TRUE(wait_until([&] { return window.bridge->open_dialog() == nullptr; }));
}

TEST(OverwriteBridge, AskingNeverWaitsEvenOnTheGuiThread) {
    Window window;
    auto question = std::make_shared<OverwriteQuestion>(request_for("gui"));
    window.bridge->ask_function()(question);  // returns at once; the dialog comes with the event loop
    ASSERT_NE(window.dialog(), nullptr);
    click(button_with_text<QPushButton>(window.dialog(), QStringLiteral("OK")));
    EXPECT_EQ(question->wait(CancelToken())->action, ConflictAction::overwrite);
}

TEST(OverwriteBridge, AQuestionItsTransferWithdrewClosesItsDialog) {
    Window window;
    CancellationEvent cancel;
    std::future<Answer> answer = ask_on_thread(window.bridge->ask_function(), "a", cancel.token());
    ASSERT_NE(window.dialog(), nullptr);
    cancel.set();  // the transfer is cancelled while the user looks at the question
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_THROW(answer.get(), TransferCancelled);
    EXPECT_TRUE(wait_until([&] { return window.bridge->open_dialog() == nullptr; }));
}

}  // namespace
}  // namespace zuvex
