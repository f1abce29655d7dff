#pragma once
// The engine's receive and send rates over the last minute, as two filled line charts on a dark
// background (the monitor tab of the queue view).
#include <deque>

#include <QString>
#include <QWidget>

namespace zuvex {

class SpeedGraph : public QWidget {
    Q_OBJECT
public:
    static constexpr int SAMPLES = 120;
    // Whoever pushes does so once per period (the queue view samples the engine's totals every
    // half second), so the graph covers SAMPLES * SAMPLE_SECONDS seconds, as its caption says.
    static constexpr double SAMPLE_SECONDS = 0.5;
    // The scale never shrinks below 100 Ko/s, so idle noise stays flat at the bottom.
    static constexpr double MIN_SCALE = 102400;

    explicit SpeedGraph(QWidget* parent = nullptr);

    // Appends one rate (bytes per second) to each history, dropping the oldest.
    void push(double down_bps, double up_bps);

    const std::deque<double>& received() const { return _down; }
    const std::deque<double>& sent() const { return _up; }
    // The top of the scale: the largest rate still in view, at least MIN_SCALE.
    double scale_max() const;
    // "60 dernières secondes"
    static QString caption();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::deque<double> _down;
    std::deque<double> _up;
};

}  // namespace zuvex
