/*
 * Checks the manual clock used by time-driven tests. addToLocal adds a duration to a LocalDateTime
 * and carries the overflow up through every field, and sleepFor advances the clock's time instead
 * of blocking.
 */
#include "platform/ManualClock.h"

#include <gtest/gtest.h>

namespace tav {
namespace {

TEST(ManualClock, AdvanceCarriesAcrossMidnightMonthAndYear) {
    struct Case {
        LocalDateTime start;
        std::chrono::milliseconds step;
        LocalDateTime expected;
    };
    // The fields run year, month, day, hour, minute, second, millisecond. For example,
    // 23:59:59.500 plus 600 ms carries into the next day at 00:00:00.100. The other cases cover
    // year end, the leap day of 2028 against 28 February 2027 rolling to 1 March, and the 30-day
    // April.
    const Case cases[] = {
        {{2026, 12, 12, 23, 59, 59, 500},
         std::chrono::milliseconds(600),
         {2026, 12, 13, 0, 0, 0, 100}},
        {{2026, 12, 31, 23, 0, 0, 0}, std::chrono::hours(1), {2027, 1, 1, 0, 0, 0, 0}},
        {{2028, 2, 28, 12, 0, 0, 0}, std::chrono::hours(24), {2028, 2, 29, 12, 0, 0, 0}},
        {{2027, 2, 28, 12, 0, 0, 0}, std::chrono::hours(24), {2027, 3, 1, 12, 0, 0, 0}},
        {{2026, 4, 30, 10, 0, 0, 0}, std::chrono::hours(24 * 2), {2026, 5, 2, 10, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addToLocal(c.start, c.step), c.expected);
    }
}

TEST(ManualClock, SleepAdvancesBothClocksWithoutWaiting) {
    ManualClock clock({2026, 1, 1, 0, 0, 0, 0});
    const auto before = clock.monotonicNow();
    // Sleeping moves both the monotonic and the local time forward by the same five minutes,
    // starting from midnight.
    clock.sleepFor(std::chrono::minutes(5));
    EXPECT_EQ(clock.monotonicNow() - before, std::chrono::minutes(5));
    EXPECT_EQ(clock.localNow().minute, 5);
}

}  // namespace
}  // namespace tav
