/*
 * Builds the diagnostics window and drives one run at a time through a bridge object. The start
 * button launches a run or cancels the current one, fragments of the report arrive as signals and
 * are added at the end of the text view, and the bridge's final signal makes the button ready
 * again. One flag, set at launch and cleared by that final signal, decides which of the two a
 * click does.
 */
#include "dialogs/diagnostics_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "bridges/diagnostics_bridge.h"

namespace zuvex {

namespace {

QString introduction(const DiagnosticRequest& request) {
    QString text = QStringLiteral(
        "Analyse la connexion pour détecter un bridage (DPI, filtrage, limite par flux), les capacités du serveur "
        "et le nombre de connexions optimal.");
    if (request.bench_file) {
        // The path comes from the server's listing: shown as text, never as markup.
        text += QStringLiteral("<br>Banc d'essai sur : <b>%1</b>")
                    .arg(QString::fromStdString(request.bench_file->path).toHtmlEscaped());
    } else {
        text += QStringLiteral(
            "<br><i>Astuce : sélectionnez un gros fichier distant (&gt; 5 Mo) pour activer le banc d'essai de "
            "débit.</i>");
    }
    return text;
}

}  // namespace

DiagnosticsDialog::DiagnosticsDialog(ZuvexEngine& engine, Site site, QWidget* parent)
    : DiagnosticsDialog(engine, std::move(site), DiagnosticRequest{}, parent) {}

DiagnosticsDialog::DiagnosticsDialog(ZuvexEngine& engine, Site site, DiagnosticRequest request, QWidget* parent)
    : QDialog(parent), _engine(engine), _site(std::move(site)), _request(std::move(request)),
      _bridge(new DiagnosticsBridge(this)), _report(new QTextBrowser(this)),
      _start(new QPushButton(QStringLiteral("Lancer le diagnostic"), this)) {
    setWindowTitle(QStringLiteral("Diagnostic ZuvexBoost - %1").arg(QString::fromStdString(_site.host)));
    resize(720, 560);

    auto* intro = new QLabel(introduction(_request), this);
    intro->setObjectName(QStringLiteral("introduction"));
    intro->setWordWrap(true);
    intro->setTextFormat(Qt::RichText);
    _report->setObjectName(QStringLiteral("report"));
    // A click on a link must not make the browser load its target in place of the report.
    _report->setOpenLinks(false);
    _start->setObjectName(QStringLiteral("start"));
    auto* close_button = new QPushButton(QStringLiteral("Fermer"), this);
    close_button->setObjectName(QStringLiteral("close"));
    // Otherwise Enter would press this button while it has the focus.
    close_button->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(_start);
    buttons->addWidget(close_button);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(_report, 1);
    layout->addLayout(buttons);

    connect(_start, &QPushButton::clicked, this, &DiagnosticsDialog::start_or_stop);
    connect(close_button, &QPushButton::clicked, this, &QDialog::close);
    connect(_bridge, &DiagnosticsBridge::line, this, &DiagnosticsDialog::append);
    connect(_bridge, &DiagnosticsBridge::done, this, &DiagnosticsDialog::finished);
}

void DiagnosticsDialog::start_or_stop() {
    if (_running) {
        // This only asks for the end: `_running` stays true until finished() gets the outcome,
        // which also enables the button again.
        _bridge->cancel();
        _start->setEnabled(false);  // until the run has stopped
        return;
    }
    _running = true;
    _report->clear();
    _start->setText(QStringLiteral("Arrêter"));
    _bridge->start(_engine, _site, _request);
}

// A new paragraph of markup. QTextEdit::append() would guess whether the text is markup and take
// "&nbsp;&nbsp;Référence Internet : injoignable" for plain text.
void DiagnosticsDialog::append(const QString& fragment) {
    QTextCursor cursor(_report->document());
    cursor.movePosition(QTextCursor::End);
    // An empty document already has a block, and another would leave a blank first line. The
    // default formats keep the previous fragment's style from running into this one.
    if (!_report->document()->isEmpty()) cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    cursor.insertHtml(fragment);
    _report->verticalScrollBar()->setValue(_report->verticalScrollBar()->maximum());
}

void DiagnosticsDialog::finished(DiagnosticOutcome outcome) {
    _running = false;
    if (outcome == DiagnosticOutcome::Cancelled) append(QStringLiteral("<br><b>Diagnostic interrompu.</b>"));
    _start->setText(QStringLiteral("Relancer"));
    _start->setEnabled(true);
}

// With no run started the bridge's cancel does nothing, so this needs no check of `_running`.
void DiagnosticsDialog::done(int result) {
    _bridge->cancel();
    QDialog::done(result);
}

}  // namespace zuvex
