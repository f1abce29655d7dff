#pragma once
// The "⚡ Moniteur Zuvex" tab: the speed graph beside six figures of the engine.
#include <array>

#include <QWidget>

class QLabel;

namespace zuvex {

class SpeedGraph;

// The monitor's figures, in the order they are shown.
enum class MonitorValue { conns, down, up, tdown, tup, caps };

class EngineMonitor : public QWidget {
    Q_OBJECT
public:
    explicit EngineMonitor(QWidget* parent = nullptr);

    SpeedGraph& graph() { return *_graph; }
    void set(MonitorValue which, const QString& text);
    QString text(MonitorValue which) const;

private:
    SpeedGraph* _graph;
    std::array<QLabel*, 6> _values{};
};

}  // namespace zuvex
