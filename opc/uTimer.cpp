/*
 * Times a group's updates as a stopwatch over an injected clock's monotonic counter, so tests can
 * move time by hand.
 */
#include "opc/uTimer.h"

namespace tav {

sTimer::sTimer(Clock& clock, bool started) : clock_(clock) {
    if (started) {
        Start();
    }
}

void sTimer::Start() {
    Running = true;
    StartCount = clock_.monotonicNow();
}

void sTimer::Stop() {
    if (Running) {
        StopCount = clock_.monotonicNow();
    }
    Running = false;
}

double sTimer::ElapsedMs() const {
    const auto elapsed = (Running ? clock_.monotonicNow() : StopCount) - StartCount;
    // A Stop before any Start leaves both stamps equal, giving 0.
    if (elapsed.count() <= 0) {
        return 0.0;
    }
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace tav
