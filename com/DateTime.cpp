#include "DateTime.h"

#include <cmath>
#include <ctime>
#include <mutex>

namespace tav {

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian), after H. Hinnant's algorithm.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, int& y, int& m, int& d) {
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

const long long kDateEpochDays = daysFromCivil(1899, 12, 30);
constexpr double kMsPerDay = 86400000.0;
constexpr std::int64_t kUnixToFileTimeSeconds = 11644473600LL;

}  // namespace

DATE LocalDateTimeToDate(const LocalDateTime& t) noexcept {
    const long long days =
        daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
        kDateEpochDays;
    const double fraction =
        ((t.hour * 60.0 + t.minute) * 60.0 + t.second) / 86400.0 + t.millisecond / kMsPerDay;
    return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

LocalDateTime DateToLocalDateTime(DATE value) noexcept {
    double whole = std::trunc(value);
    double fraction = std::fabs(value - whole);
    long long ms = std::llround(fraction * kMsPerDay);
    if (ms >= 86400000LL) {
        ms -= 86400000LL;
        whole += value >= 0 ? 1 : -1;
    }
    LocalDateTime t;
    civilFromDays(static_cast<long long>(whole) + kDateEpochDays, t.year, t.month, t.day);
    t.millisecond = static_cast<int>(ms % 1000);
    const long long seconds = ms / 1000;
    t.second = static_cast<int>(seconds % 60);
    t.minute = static_cast<int>((seconds / 60) % 60);
    t.hour = static_cast<int>(seconds / 3600);
    return t;
}

DATE NowAsDate(const Clock& clock) noexcept {
    return LocalDateTimeToDate(clock.localNow());
}

FILETIME LocalDateTimeToFileTime(const LocalDateTime& t) noexcept {
    std::tm parts{};
    parts.tm_year = t.year - 1900;
    parts.tm_mon = t.month - 1;
    parts.tm_mday = t.day;
    parts.tm_hour = t.hour;
    parts.tm_min = t.minute;
    parts.tm_sec = t.second;
    parts.tm_isdst = -1;
    std::time_t utcSeconds;
    {
        // mktime re-reads the time-zone rules into the C library's shared state on every call.
        static std::mutex timeZoneMutex;
        std::lock_guard lock(timeZoneMutex);
        utcSeconds = std::mktime(&parts);
    }
    if (utcSeconds == static_cast<std::time_t>(-1) && t.year != 1969 && t.year != 1970) {
        return FILETIME{};
    }
    const std::int64_t seconds = static_cast<std::int64_t>(utcSeconds) + kUnixToFileTimeSeconds;
    if (seconds < 0) {
        return FILETIME{};
    }
    return FileTimeFromTicks(static_cast<std::uint64_t>(seconds) * 10000000ULL +
                             static_cast<std::uint64_t>(t.millisecond) * 10000ULL);
}

FILETIME LocalDateToFileTime(DATE value) noexcept {
    if (!std::isfinite(value) || value < -700000.0 || value > 3000000.0) {
        return FILETIME{};
    }
    return LocalDateTimeToFileTime(DateToLocalDateTime(value));
}

}  // namespace tav
