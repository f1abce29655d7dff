#pragma once
// The window's side of the browsing worker: every browsing operation runs on the worker's thread
// with its own session, and each outcome comes back to the GUI thread through the queued signal
// `finished`, where the caller's success or failure function then runs. The GUI thread never waits
// for the network here.
#include <any>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "browse/browse_worker.h"

namespace zuvex {

class ZuvexEngine;

// One outcome on its way to the GUI thread.
struct BrowseOutcome {
    std::shared_ptr<const std::function<void(std::any)>> on_ok;
    std::shared_ptr<const std::function<void(std::exception_ptr)>> on_err;
    std::any result;
    std::exception_ptr error;
};

class RemoteBrowser final : public QObject {
    Q_OBJECT
public:
    using Task = BrowseWorker::Task;
    using OnOk = std::function<void(std::any result)>;
    using OnErr = std::function<void(std::exception_ptr error)>;

    // Sessions come from the engine's new_session, with `log` as their log function.
    RemoteBrowser(ZuvexEngine& engine, LogFn log, QObject* parent = nullptr);
    ~RemoteBrowser() override;

    // Queues `task`; later, on the GUI thread, `on_ok(result)` or `on_err(error)` (both optional).
    void run(Task task, OnOk on_ok = {}, OnErr on_err = {}, bool reconnect = true);
    // Starts browsing `site`; `on_ok` receives the home folder as a std::string.
    void connect_to(Site site, OnOk on_ok, OnErr on_err);
    // Stops browsing; the session is closed on the worker after the tasks already queued.
    void disconnect_from_server();
    // A no-operation command on the browsing session, failures swallowed.
    void keepalive();

    std::optional<Site> site() const { return _worker->site(); }
    // Null while no browsing session is open.
    std::shared_ptr<const BrowseSessionInfo> session() const { return _worker->session(); }
    bool has_session() const { return session() != nullptr; }
    // Browsing tasks queued and not finished.
    std::size_t pending() const { return _worker->pending(); }

    // The French message of a failure, with every password of the engine masked.
    QString describe(std::exception_ptr error) const;

Q_SIGNALS:
    void finished(zuvex::BrowseOutcome outcome);

private:
    void _deliver(const zuvex::BrowseOutcome& outcome);

    ZuvexEngine& _engine;
    std::string _connect_password;  // of the last site connected to, for describe()
    std::unique_ptr<BrowseWorker> _worker;
};

}  // namespace zuvex

Q_DECLARE_METATYPE(zuvex::BrowseOutcome)
