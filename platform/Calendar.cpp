/*
 * Converts between civil dates, day numbers and OLE automation dates. daysFromCivil and
 * civilFromDays are exact inverses over whole 400-year eras of 146097 days. The OLE conversions
 * build on them, measured from 1899-12-30.
 */
#include "platform/Calendar.h"

#include <cmath>

namespace tav {

long long daysFromCivil(long long y, unsigned m, unsigned d) noexcept {
    // Counts the year from March, so a leap day falls at the end of the shifted year. January and
    // February belong to the previous year.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Example 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080. Then
    // 4*146097+135080=719468, and subtracting 719468 gives day 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, int& y, int& m, int& d) noexcept {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

double oleDateOf(const LocalDateTime& t) noexcept {
    static const long long kEpochDays = daysFromCivil(1899, 12, 30);
    const long long days =
        daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
        kEpochDays;
    const double fraction =
        ((t.hour * 60.0 + t.minute) * 60.0 + t.second) / 86400.0 + t.millisecond / 86400000.0;
    // Example 1899-12-29 12:00: days=-1 and fraction 0.5, giving -1.5.
    return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

LocalDateTime localDateTimeOfOleDate(double value) noexcept {
    static const long long kEpochDays = daysFromCivil(1899, 12, 30);
    double whole = std::trunc(value);
    const double fraction = std::fabs(value - whole);
    long long ms = std::llround(fraction * 86400000.0);
    // Rounding can reach a whole day, for example 0.9999999999 gives 86400000 ms. That becomes
    // midnight of the next day, away from the epoch.
    if (ms >= 86400000LL) {
        ms -= 86400000LL;
        whole += value >= 0 ? 1 : -1;
    }
    LocalDateTime t;
    civilFromDays(static_cast<long long>(whole) + kEpochDays, t.year, t.month, t.day);
    t.millisecond = static_cast<int>(ms % 1000);
    const long long seconds = ms / 1000;
    t.second = static_cast<int>(seconds % 60);
    t.minute = static_cast<int>((seconds / 60) % 60);
    t.hour = static_cast<int>(seconds / 3600);
    return t;
}

}  // namespace tav
