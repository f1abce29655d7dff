#include "main_window/message_log.h"

#include <algorithm>

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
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

namespace {

// The character formats of one kind's lines: grey time, bold label, text in the kind's colour.
struct LineFormats {
    QTextCharFormat time;
    QTextCharFormat label;
    QTextCharFormat text;
};

LineFormats line_formats(std::string_view kind) {
    const QColor colour(QLatin1String(log_style(kind).colour));
    LineFormats formats;
    formats.time.setForeground(QColor(0x88, 0x88, 0x88));
    formats.label.setForeground(colour);
    formats.label.setFontWeight(QFont::Bold);
    formats.text.setForeground(colour);
    return formats;
}

// Characters that would start a new block in the document: a line stays one block.
QString one_block(QString line) {
    for (QChar& c : line) {
        if (c == QLatin1Char('\r') || c == QChar::ParagraphSeparator || c == QChar(0xfdd0) || c == QChar(0xfdd1)) c = QLatin1Char(' ');
    }
    return line;
}

}  // namespace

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
    // Plain text with character formats: a line costs an insertion, where HTML would cost a
    // parse into a document of its own, which made a flush of 400 lines stall the window. The
    // text goes in as typed, so a server's "<b>" shows as such.
    const QString space(QChar::Nbsp);
    bool first = document()->isEmpty();
    for (const LogEntry& entry : entries) {
        const LineFormats formats = line_formats(entry.kind);
        const QString label = QString::fromUtf8(log_style(entry.kind).label);
        const QStringList lines = QString::fromStdString(entry.message).split(QLatin1Char('\n'));
        for (QString line : lines) {
            if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
            // One block per line, so that the view's line limit counts real lines.
            if (!first) cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
            first = false;
            cursor.insertText(entry.time, formats.time);
            cursor.insertText(space, QTextCharFormat());
            cursor.insertText(label, formats.label);
            cursor.insertText(space + one_block(std::move(line)), formats.text);
        }
    }
    cursor.endEditBlock();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

}  // namespace zuvex
