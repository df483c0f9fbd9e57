/*
 * Checks VarValues, a block of doubles addressed by identifier. Outside 0..size-1, reads give an
 * empty optional and writes return false. Resizing keeps the values of identifiers still inside
 * and reads new ones as 0. Reads, writes and resizes may run on different threads at once.
 */
#include "poll/VarValues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tav {
namespace {

TEST(VarValues, ResizeKeepsValuesAndRefusesOutsideIdentifiers) {
    VarValues v;
    EXPECT_TRUE(v.empty());
    EXPECT_FALSE(v.read(0).has_value());
    EXPECT_FALSE(v.write(0, 1.0));
    v.resize(300);
    EXPECT_TRUE(v.write(201, 12.5));
    EXPECT_TRUE(v.write(299, 3.0));
    EXPECT_FALSE(v.write(300, 1.0));
    EXPECT_FALSE(v.write(-1, 1.0));
    EXPECT_FALSE(v.read(-5).has_value());
    v.resize(500);
    EXPECT_EQ(v.read(201), 12.5);
    EXPECT_EQ(v.read(299), 3.0);
    EXPECT_EQ(v.read(450), 0.0);
    v.resize(250);
    EXPECT_EQ(v.read(201), 12.5);
    EXPECT_FALSE(v.read(299).has_value());
    v.clear();
    EXPECT_EQ(v.size(), 0u);
}

// Readers and writers on other threads while the main thread resizes: no reader ever reads
// released storage (AddressSanitizer) and nothing races (ThreadSanitizer); writes to
// identifiers present in both sizes are never lost.
TEST(VarValues, ConcurrentReadsAndWritesDuringResizes) {
    VarValues v;
    v.resize(200);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            double sum = 0;
            while (!stop.load()) {
                // Identifiers 200..399 exist only while the block holds 400 values, so readers hit
                // both present and missing ones; missing ones count as 0.
                for (long long id = 0; id < 400; ++id) {
                    sum += v.read(id).value_or(0.0);
                }
            }
            EXPECT_GE(sum, 0.0);
        });
    }
    std::atomic<int> lastWritten{0};
    threads.emplace_back([&] {
        for (int i = 1; i <= 2000; ++i) {
            // Identifier 150 lies inside both sizes, so every write must succeed whichever resize
            // is under way.
            ASSERT_TRUE(v.write(150, i));
            lastWritten = i;
        }
    });
    for (int i = 0; i < 200; ++i) {
        v.resize(i % 2 ? 200 : 400);
    }
    // The writer was started last. It is joined before stop is set, so the readers keep running
    // through all its writes, and it is popped so the loop below joins only the readers.
    threads.back().join();
    threads.pop_back();
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(v.read(150), lastWritten.load());
}

}  // namespace
}  // namespace tav
