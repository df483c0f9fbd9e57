#pragma once

#include <chrono>
#include <mutex>

#include "platform/Clock.h"

namespace tav {

// A clock that moves only when told to: tests set the wall clock and advance time by hand.
// sleepFor() advances both clocks by the requested duration and returns at once, so code that
// sleeps in a loop runs through simulated time without waiting. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(LocalDateTime start = LocalDateTime{2026, 12, 12, 10, 0, 0, 0});

    LocalDateTime localNow() const override;
    std::chrono::steady_clock::time_point monotonicNow() const override;
    void sleepFor(std::chrono::milliseconds duration) override;

    void setLocal(const LocalDateTime& value);
    // Moves the wall clock (with calendar carry) and the monotonic clock forward.
    void advance(std::chrono::milliseconds duration);

private:
    mutable std::mutex mutex_;
    LocalDateTime local_;
    std::chrono::steady_clock::time_point monotonic_;
};

// Adds a duration to a local date and time, carrying into minutes, hours, days, months, years.
LocalDateTime addToLocal(const LocalDateTime& value, std::chrono::milliseconds duration);

}  // namespace tav
