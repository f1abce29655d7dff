/*
 * Runs remote tasks on a BrowseWorker and hands each outcome back in this object's own thread. The
 * handlers of a call travel with its result or error in a BrowseOutcome, which the finished signal
 * queues to _deliver(), where one of them is called.
 */
#include "panes/remote_browser.h"

#include "engine/zuvex_engine.h"
#include "security/redact.h"

namespace zuvex {

RemoteBrowser::RemoteBrowser(ZuvexEngine& engine, LogFn log, QObject* parent) : QObject(parent), _engine(engine) {
    // A queued connection stores a copy of its argument, so the type has to be known to Qt before
    // the first emit.
    qRegisterMetaType<zuvex::BrowseOutcome>();
    QObject::connect(this, &RemoteBrowser::finished, this, &RemoteBrowser::_deliver, Qt::QueuedConnection);
    // The engine is captured by reference and must outlive the worker.
    SessionOpener opener = [&engine](const Site& site, LogFn session_log, const CancelToken& cancel) {
        return engine.new_session(site, std::move(session_log), cancel);
    };
    _worker = std::make_unique<BrowseWorker>(std::move(opener), std::move(log));
}

// The worker goes first: once it is gone no outcome can be emitted on a half-destroyed object.
RemoteBrowser::~RemoteBrowser() { _worker.reset(); }

void RemoteBrowser::run(Task task, OnOk on_ok, OnErr on_err, bool reconnect) {
    // Shared pointers let the callback and the queued copies of the outcome refer to one handler
    // instead of copying its captures.
    auto ok = std::make_shared<const OnOk>(std::move(on_ok));
    auto err = std::make_shared<const OnErr>(std::move(on_err));
    _worker->run(std::move(task), [this, ok, err](std::any result, std::exception_ptr error) {
        Q_EMIT finished(BrowseOutcome{ok, err, std::move(result), error});
    }, reconnect);
}

void RemoteBrowser::connect_to(Site site, OnOk on_ok, OnErr on_err) {
    // Taken before the site is moved into the worker. It stays until the next connect_to(), so
    // describe() can also redact it from later errors.
    _connect_password = site.password;
    auto ok = std::make_shared<const OnOk>(std::move(on_ok));
    auto err = std::make_shared<const OnErr>(std::move(on_err));
    _worker->connect(std::move(site), [this, ok, err](std::any result, std::exception_ptr error) {
        Q_EMIT finished(BrowseOutcome{ok, err, std::move(result), error});
    });
}

void RemoteBrowser::disconnect_from_server() { _worker->disconnect(); }

void RemoteBrowser::keepalive() { _worker->keepalive(); }

QString RemoteBrowser::describe(std::exception_ptr error) const {
    std::vector<std::string> secrets = _engine.secrets();
    if (!_connect_password.empty()) secrets.push_back(_connect_password);
    return QString::fromStdString(redact_secrets(error_message(error), secrets));
}

void RemoteBrowser::_deliver(const BrowseOutcome& outcome) {
    if (outcome.error) {
        // An error takes precedence over a result, and an empty handler is skipped, so callers may
        // leave either one out.
        if (outcome.on_err && *outcome.on_err) (*outcome.on_err)(outcome.error);
    } else if (outcome.on_ok && *outcome.on_ok) {
        (*outcome.on_ok)(outcome.result);
    }
}

}  // namespace zuvex
