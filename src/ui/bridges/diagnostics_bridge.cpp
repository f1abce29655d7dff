#include "bridges/diagnostics_bridge.h"

#include <mutex>

namespace zuvex {

// Shared by the bridge and one run's thread. The bridge empties it before it goes, under the
// lock, so the thread never posts to a bridge that is being destroyed.
struct DiagnosticsBridge::Mailbox {
    std::mutex lock;
    DiagnosticsBridge* bridge;

    template <class Emit>
    void post(Emit emit) {
        std::lock_guard guard(lock);
        if (bridge != nullptr) QMetaObject::invokeMethod(bridge, [target = bridge, emit] { emit(*target); }, Qt::QueuedConnection);
    }
};

DiagnosticsBridge::DiagnosticsBridge(QObject* parent) : QObject(parent) {}

DiagnosticsBridge::~DiagnosticsBridge() { drop_run(); }

void DiagnosticsBridge::drop_run() {
    if (_mailbox) {
        std::lock_guard guard(_mailbox->lock);
        _mailbox->bridge = nullptr;
    }
    _mailbox.reset();
    _runner.reset();  // cancels; the run ends on its own thread
}

void DiagnosticsBridge::start(ZuvexEngine& engine, const Site& site, DiagnosticRequest request) {
    drop_run();
    _mailbox = std::make_shared<Mailbox>();
    _mailbox->bridge = this;
    DiagnosticRunner::Callbacks callbacks{
        .fragment = [mailbox = _mailbox](const std::string& fragment) {
            mailbox->post([text = QString::fromStdString(fragment)](DiagnosticsBridge& bridge) { Q_EMIT bridge.line(text); });
        },
        .done = [mailbox = _mailbox](DiagnosticOutcome outcome) {
            mailbox->post([outcome](DiagnosticsBridge& bridge) { Q_EMIT bridge.done(outcome); });
        },
    };
    _runner = std::make_unique<DiagnosticRunner>(engine, site, std::move(request), std::move(callbacks));
}

void DiagnosticsBridge::cancel() {
    if (_runner) _runner->cancel();
}

}  // namespace zuvex
