#pragma once

#include <chrono>

#include "platform/Clock.h"

namespace tav {

// A stopwatch on the clock's monotonic counter: the group's update clock. Not synchronised: its
// owner guards it (the group's lock).
class sTimer {
public:
    explicit sTimer(Clock& clock, bool started = false);

    void Start();
    // When running: remembers the stop time; then not running.
    void Stop();
    bool IsRunning() const { return Running; }
    // Milliseconds since the last Start while running; from Start to Stop when stopped (0 when
    // that is not positive).
    double ElapsedMs() const;

private:
    Clock& clock_;
    std::chrono::steady_clock::time_point StartCount{};
    std::chrono::steady_clock::time_point StopCount{};
    bool Running = false;
};

}  // namespace tav
