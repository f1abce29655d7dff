#pragma once
// Text forms shared by every window: byte counts, speeds, time stamps and remaining times, with
// French unit symbols ("o", "Ko", "Mo", "Go", "To"; multiples of 1024). Pure functions, safe on
// any thread.
#include <optional>

#include <QString>

namespace zuvex {

// "512 o", "1.5 Ko", "2048.0 To": one decimal above bytes, always a point, rounded after the
// unit is chosen (1048575 gives "1024.0 Ko"). Empty when absent.
QString human_size(std::optional<double> bytes);
// human_size + "/s"; empty for zero or absent (callers that must show a speed write "0 o/s").
QString human_speed(std::optional<double> bytes_per_second);
// Local "dd/MM/yyyy HH:mm:ss"; empty when absent, zero or not representable.
QString fmt_time(std::optional<double> seconds_since_epoch);
// "HH:MM:SS" of whole seconds (hours may exceed two digits); empty when absent, not positive or
// above 100 hours.
QString fmt_eta(std::optional<double> seconds);

}  // namespace zuvex
