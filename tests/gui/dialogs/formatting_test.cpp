/*
 * Checks the functions that turn sizes, speeds, dates and remaining times into the text shown to
 * the user. Table rows pair an input with its exact text, and an input with nothing to show must
 * give an empty string. The expected dates hold only in the Paris time zone.
 */
#include <clocale>
#include <cmath>
#include <string>
#include <optional>

#include <gtest/gtest.h>

#include "widgets/formatting.h"

namespace zuvex {
namespace {

struct Case {
    std::optional<double> value;
    const char* text;
};

TEST(Formatting, HumanSizeChoosesTheUnitThenRounds) {
    const double KiB = 1024, GiB = KiB * KiB * KiB, TiB = GiB * KiB;
    // The unit is chosen before rounding: 1048575 is below 1 Mo, so it stays in Ko and rounds to
    // "1024.0 Ko". Exact halves go to the even digit, 2.5 to "2" and 1.25 to "1.2". To is the
    // largest unit.
    const Case cases[] = {
        {std::nullopt, ""}, {0, "0 o"},           {2.5, "2 o"},           {512, "512 o"},
        {1023, "1023 o"},   {1023.5, "1024 o"},   {1023.6, "1024 o"},     {1024, "1.0 Ko"},
        {1536, "1.5 Ko"},   {1048575, "1024.0 Ko"}, {1048576, "1.0 Mo"},  {1.25 * GiB, "1.2 Go"},
        {5 * TiB, "5.0 To"}, {2048 * TiB, "2048.0 To"}, {-5, "-5 o"},
    };
    for (const Case& c : cases) EXPECT_EQ(human_size(c.value).toStdString(), c.text) << c.text;
}

TEST(Formatting, HumanSizeWritesAPointWhateverTheLocale) {
    // A French LC_NUMERIC writes "1,5" through printf; the program always writes a point.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied, because a later setlocale() call may overwrite the string it returned.
    const std::string saved = previous != nullptr ? previous : "C";
    if (std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_EQ(human_size(1536), QStringLiteral("1.5 Ko"));
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(Formatting, HumanSpeedIsEmptyWhenNothingMoves) {
    EXPECT_EQ(human_speed(std::nullopt), QString());
    EXPECT_EQ(human_speed(0), QString());
    EXPECT_EQ(human_speed(1536), QStringLiteral("1.5 Ko/s"));
    EXPECT_EQ(human_speed(1048576), QStringLiteral("1.0 Mo/s"));
}

TEST(Formatting, TimeIsLocalAndEmptyForNoTime) {
    // 2024-03-05 13:07:09 UTC is 14:07:09 in Paris (the test runs with TZ=Europe/Paris).
    EXPECT_EQ(fmt_time(1709644029.7), QStringLiteral("05/03/2024 14:07:09"));
    EXPECT_EQ(fmt_time(1709644029.999), QStringLiteral("05/03/2024 14:07:09"));  // the fraction is cut
    EXPECT_EQ(fmt_time(1719835200), QStringLiteral("01/07/2024 14:00:00"));      // summer time, UTC+2
    EXPECT_EQ(fmt_time(-86400), QStringLiteral("31/12/1969 01:00:00"));          // before 1970
    // Zero counts as no time, and values no date can hold give an empty text too.
    const Case empty[] = {{std::nullopt, ""}, {0, ""}, {1e300, ""}, {-1e300, ""}, {NAN, ""}, {INFINITY, ""}};
    for (const Case& c : empty) EXPECT_EQ(fmt_time(c.value), QString());
}

// Fractions are cut, not rounded: 59.9 gives 59 seconds. The limit is tested on the uncut value,
// so 360000 is the last one shown and 360000.5 is already empty.
TEST(Formatting, RemainingTimeUpToAHundredHours) {
    const Case cases[] = {
        {std::nullopt, ""},   {0, ""},           {-3, ""},            {0.4, "00:00:00"},
        {59.9, "00:00:59"},   {3600, "01:00:00"}, {359999.9, "99:59:59"}, {360000, "100:00:00"},
        {360000.5, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(fmt_eta(c.value).toStdString(), c.text) << c.text;
}

}  // namespace
}  // namespace zuvex
