/*
 * Provides a test clock whose wall time and monotonic time move only when told. advance moves both
 * by the same duration under one mutex, and sleepFor advances instead of waiting. addToLocal
 * carries a duration through the date-time fields, and setLocal changes only the wall time.
 */
#include "platform/ManualClock.h"

namespace tav {

namespace {

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

LocalDateTime addToLocal(const LocalDateTime& value, std::chrono::milliseconds duration) {
    LocalDateTime r = value;
    // Each field carries its overflow into the next. For example, 23:59:59.500 plus 600 ms gives
    // 100 ms with one carried second, then 0 s, 0 min, 0 h and one carried day.
    long long ms = r.millisecond + duration.count();
    long long carrySeconds = ms / 1000;
    r.millisecond = static_cast<int>(ms % 1000);
    long long seconds = r.second + carrySeconds;
    long long carryMinutes = seconds / 60;
    r.second = static_cast<int>(seconds % 60);
    long long minutes = r.minute + carryMinutes;
    long long carryHours = minutes / 60;
    r.minute = static_cast<int>(minutes % 60);
    long long hours = r.hour + carryHours;
    long long carryDays = hours / 24;
    r.hour = static_cast<int>(hours % 24);
    // Days are stepped one at a time so that month lengths and leap years apply.
    for (long long d = 0; d < carryDays; ++d) {
        if (++r.day > daysInMonth(r.year, r.month)) {
            r.day = 1;
            if (++r.month > 12) {
                r.month = 1;
                ++r.year;
            }
        }
    }
    return r;
}

ManualClock::ManualClock(LocalDateTime start) : local_(start) {}

LocalDateTime ManualClock::localNow() const {
    std::lock_guard lock(mutex_);
    return local_;
}

std::chrono::steady_clock::time_point ManualClock::monotonicNow() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

void ManualClock::sleepFor(std::chrono::milliseconds duration) {
    // The call returns at once, and the time passes for the clock instead.
    advance(duration);
}

void ManualClock::setLocal(const LocalDateTime& value) {
    std::lock_guard lock(mutex_);
    local_ = value;
}

void ManualClock::advance(std::chrono::milliseconds duration) {
    // Non-positive durations change nothing, so neither clock ever moves backward through advance.
    if (duration.count() <= 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    local_ = addToLocal(local_, duration);
    monotonic_ += duration;
}

}  // namespace tav
