#pragma once
// The message log: every thread queues (time, kind, message) through log(); the GUI thread's tick
// moves at most about 400 lines a time into the view, which keeps the last 5000 lines. So a flood
// of protocol messages costs one insertion per tick and can never freeze the window.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include <QPlainTextEdit>
#include <QString>

namespace zuvex {

inline constexpr std::size_t LOG_LINES_PER_FLUSH = 400;
inline constexpr int LOG_MAX_LINES = 5000;

struct LogStyle {
    const char* label;
    const char* colour;
};

// "Statut :" in black for a kind the table does not know.
LogStyle log_style(std::string_view kind);

struct LogEntry {
    QString time;  // "HH:MM:SS", local
    std::string kind;
    std::string message;
};

// Many producers (any thread), one consumer (the tick).
class LogQueue {
public:
    void push(std::string_view kind, std::string_view message);
    // Entries from the front while fewer than `max_lines` lines were taken (the last entry may
    // carry the count past it).
    std::deque<LogEntry> take(std::size_t max_lines);

private:
    std::mutex _lock;
    std::deque<LogEntry> _entries;
};

class MessageLog final : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit MessageLog(QWidget* parent = nullptr);
    // Moves what `queue` holds (up to LOG_LINES_PER_FLUSH lines) into the view in one edit and
    // scrolls to the end. GUI thread.
    void flush(LogQueue& queue);
};

}  // namespace zuvex
