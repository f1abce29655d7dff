#pragma once
// The window in which the user runs the network diagnostics of a site: it says what the analysis
// does and which file the throughput benchmark reads, runs the analysis on its own thread and
// shows the report while it is being written. While a run goes, the start button stops it;
// closing the window stops it too and never waits for it.
#include <QDialog>

#include "config/site.h"
#include "diagnostics/diagnostic_runner.h"

class QPushButton;
class QTextBrowser;

namespace zuvex {

class DiagnosticsBridge;
class ZuvexEngine;

class DiagnosticsDialog final : public QDialog {
    Q_OBJECT
public:
    DiagnosticsDialog(ZuvexEngine& engine, Site site, QWidget* parent = nullptr);
    // `request`: the benchmark file (a remote file larger than 5 MiB) and the writable remote
    // folder for the parallel-upload probe, when there are.
    DiagnosticsDialog(ZuvexEngine& engine, Site site, DiagnosticRequest request, QWidget* parent = nullptr);

    // Every way of closing the window ends here: the run is cancelled.
    void done(int result) override;

private:
    void start_or_stop();
    void append(const QString& fragment);
    void finished(DiagnosticOutcome outcome);

    ZuvexEngine& _engine;
    Site _site;
    DiagnosticRequest _request;
    DiagnosticsBridge* _bridge;
    QTextBrowser* _report;
    QPushButton* _start;
    bool _running = false;
};

}  // namespace zuvex
