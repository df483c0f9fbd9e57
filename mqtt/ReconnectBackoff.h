#pragma once

#include <algorithm>
#include <chrono>

namespace tav::mqtt {

// The waits between attempts to reach the broker: 1 s after the first failure, doubling after
// each further one up to 60 s, and 1 s again once a connection was made. Not thread-safe.
class ReconnectBackoff {
public:
    static constexpr std::chrono::seconds kFirst{1};
    static constexpr std::chrono::seconds kLongest{60};

    // The wait after a failed attempt (or a lost connection).
    std::chrono::seconds next() {
        const std::chrono::seconds wait = delay_;
        delay_ = std::min(delay_ * 2, kLongest);
        return wait;
    }
    // A connection was made.
    void reset() { delay_ = kFirst; }

private:
    std::chrono::seconds delay_ = kFirst;
};

}  // namespace tav::mqtt
