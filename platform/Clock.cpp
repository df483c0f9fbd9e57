/*
 * Implements the real machine clocks behind the Clock interface. The wall time comes from the
 * local time zone, the monotonic time from steady_clock, and sleeping blocks the calling thread.
 */
#include "platform/Clock.h"

#include <ctime>
#include <thread>

namespace tav {

LocalDateTime SystemClock::localNow() const {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    const auto sinceEpoch = now.time_since_epoch();
    // Milliseconds come from the same system_clock reading as the seconds, so both describe one
    // instant.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    return LocalDateTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,       parts.tm_hour,
                         parts.tm_min,         parts.tm_sec,     static_cast<int>(ms)};
}

std::chrono::steady_clock::time_point SystemClock::monotonicNow() const {
    return std::chrono::steady_clock::now();
}

void SystemClock::sleepFor(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

SystemClock& SystemClock::instance() {
    // A function-local static is built once, on first use, even when threads race to that first
    // call.
    static SystemClock clock;
    return clock;
}

}  // namespace tav
