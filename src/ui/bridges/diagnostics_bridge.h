#pragma once
// The diagnostics window's side of a run: starts the core runner and hands on what it reports.
// The run's thread never touches a widget: each fragment and the outcome are posted to the GUI
// thread, where the signals below are emitted.
#include <memory>

#include <QObject>
#include <QString>

#include "diagnostics/diagnostic_runner.h"

namespace zuvex {

class DiagnosticsBridge final : public QObject {
    Q_OBJECT
public:
    explicit DiagnosticsBridge(QObject* parent = nullptr);
    // Cancels a run still going and drops whatever it reports later; never waits for it.
    ~DiagnosticsBridge() override;

    // Starts a run; one still going is cancelled and its reports dropped.
    void start(ZuvexEngine& engine, const Site& site, DiagnosticRequest request);
    void cancel();

Q_SIGNALS:
    void line(const QString& fragment);
    // Last, once per run.
    void done(zuvex::DiagnosticOutcome outcome);

private:
    struct Mailbox;
    void drop_run();

    std::shared_ptr<Mailbox> _mailbox;
    std::unique_ptr<DiagnosticRunner> _runner;
};

}  // namespace zuvex
