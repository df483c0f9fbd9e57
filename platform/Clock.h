#pragma once

#include <chrono>

namespace tav {

// A calendar date and time of day in the machine's local time zone.
struct LocalDateTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;

    friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// The time sources of the program: the wall clock (for texts and file names), a monotonic
// high-resolution counter (for elapsed-time checks) and sleeping. Code that would otherwise
// wait real seconds takes a Clock so that tests can drive time by hand (see ManualClock).
//
// Implementations are safe to call from any thread.
class Clock {
public:
    virtual ~Clock() = default;

    virtual LocalDateTime localNow() const = 0;
    virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

// The real clocks of the machine.
class SystemClock final : public Clock {
public:
    LocalDateTime localNow() const override;
    std::chrono::steady_clock::time_point monotonicNow() const override;
    void sleepFor(std::chrono::milliseconds duration) override;

    // One shared instance for code that has no clock injected.
    static SystemClock& instance();
};

}  // namespace tav
