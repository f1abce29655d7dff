#include "main_window/message_log.h"

#include <algorithm>

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTime>

namespace zuvex {

LogStyle log_style(std::string_view kind) {
    if (kind == "command") return {"Commande :", "#0000c0"};
    if (kind == "response") return {"Réponse :", "#007a00"};
    if (kind == "error") return {"Erreur :", "#d00000"};
    return {"Statut :", "#000000"};
}

void LogQueue::push(std::string_view kind, std::string_view message) {
    LogEntry entry{QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), std::string(kind), std::string(message)};
    std::lock_guard guard(_lock);
    _entries.push_back(std::move(entry));
}

std::deque<LogEntry> LogQueue::take(std::size_t max_lines) {
    std::deque<LogEntry> taken;
    std::size_t lines = 0;
    std::lock_guard guard(_lock);
    while (!_entries.empty() && lines < max_lines) {
        lines += 1 + static_cast<std::size_t>(std::count(_entries.front().message.begin(), _entries.front().message.end(), '\n'));
        taken.push_back(std::move(_entries.front()));
        _entries.pop_front();
    }
    return taken;
}

QString log_line_html(const QString& time, std::string_view kind, const QString& line) {
    const LogStyle style = log_style(kind);
    QString escaped = line.toHtmlEscaped();
    escaped.replace(QLatin1Char('\''), QStringLiteral("&#39;"));
    return QStringLiteral("<span style=\"color:#888\">%1</span>&nbsp;<span style=\"color:%2\"><b>%3</b>&nbsp;%4</span>")
        .arg(time, QLatin1String(style.colour), QString::fromUtf8(style.label), escaped);
}

MessageLog::MessageLog(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName(QStringLiteral("messageLog"));
    setReadOnly(true);
    setMaximumBlockCount(LOG_MAX_LINES);
    setUndoRedoEnabled(false);
}

void MessageLog::flush(LogQueue& queue) {
    const std::deque<LogEntry> entries = queue.take(LOG_LINES_PER_FLUSH);
    if (entries.empty()) return;
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    // One block per line, so that the view's line limit counts real lines.
    bool first = document()->isEmpty();
    for (const LogEntry& entry : entries) {
        const QStringList lines = QString::fromStdString(entry.message).split(QLatin1Char('\n'));
        for (QString line : lines) {
            if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
            if (!first) cursor.insertBlock();
            first = false;
            cursor.insertHtml(log_line_html(entry.time, entry.kind, line));
        }
    }
    cursor.endEditBlock();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

}  // namespace zuvex
