// What the window benchmarks share: their option parsing, a heartbeat timer on the GUI thread,
// percentiles of its lateness, and the loopback FTP site they transfer from.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <QTimer>

#include "config/site.h"

namespace zuvex::gui_bench {

using Clock = std::chrono::steady_clock;

// The value of "--name=value" when `arg` is that option.
inline std::optional<std::string> option_value(const std::string& arg, const char* name) {
    const std::string prefix = std::string(name) + "=";
    if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
    return std::nullopt;
}

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// A 10 ms timer on the GUI thread: how much later than due each firing comes.
class Heartbeat {
public:
    Heartbeat() {
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            if (_last) _lateness_ms.push_back(std::chrono::duration<double, std::milli>(now - *_last).count() - 10.0);
            _last = now;
        });
        _timer.start(10);
    }
    // The lateness seen since the previous call.
    std::vector<double> take() {
        std::vector<double> taken;
        taken.swap(_lateness_ms);
        return taken;
    }

private:
    QTimer _timer;
    std::optional<Clock::time_point> _last;
    std::vector<double> _lateness_ms;
};

// The benchmark's own vsftpd on loopback (clear FTP, the test account).
inline Site ftp_site(int port) {
    Site site;
    site.name = "loopback";
    site.host = "127.0.0.1";
    site.port = port;
    site.protocol = "ftp";
    site.encryption = "plain";
    site.user = "tuser";
    site.password = "tpass";
    return site;
}

}  // namespace zuvex::gui_bench
