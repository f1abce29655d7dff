#include "widgets/formatting.h"

#include <array>
#include <cmath>
#include <cstdint>

#include <QDateTime>
#include <fmt/format.h>

namespace zuvex {

QString human_size(std::optional<double> bytes) {
    if (!bytes) return {};
    static constexpr std::array<const char*, 5> UNITS{"o", "Ko", "Mo", "Go", "To"};
    double value = *bytes;
    std::size_t unit = 0;
    while (std::fabs(value) >= 1024 && unit + 1 < UNITS.size()) {
        value /= 1024;
        ++unit;
    }
    // fmt rounds the exact binary value correctly, ties to even, and never uses the locale's
    // decimal comma (printf would, once Qt has called setlocale).
    const std::string text = unit == 0 ? fmt::format("{:.0f} {}", value, UNITS[unit])
                                       : fmt::format("{:.1f} {}", value, UNITS[unit]);
    return QString::fromStdString(text);
}

QString human_speed(std::optional<double> bytes_per_second) {
    if (!bytes_per_second || *bytes_per_second == 0) return {};
    return human_size(bytes_per_second) + QStringLiteral("/s");
}

QString fmt_time(std::optional<double> seconds_since_epoch) {
    if (!seconds_since_epoch || *seconds_since_epoch == 0 || !std::isfinite(*seconds_since_epoch)) return {};
    const double msecs = std::floor(*seconds_since_epoch * 1000);
    if (std::fabs(msecs) > 1e17) return {};  // beyond qint64 arithmetic in QDateTime
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(msecs));
    // The text has a four-digit year field.
    if (!local.isValid() || local.date().year() < 1 || local.date().year() > 9999) return {};
    return local.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

QString fmt_eta(std::optional<double> seconds) {
    if (!seconds || !(*seconds > 0) || *seconds > 360000) return {};
    const auto whole = static_cast<std::int64_t>(*seconds);
    return QString::fromStdString(
        fmt::format("{:02}:{:02}:{:02}", whole / 3600, whole % 3600 / 60, whole % 60));
}

}  // namespace zuvex
