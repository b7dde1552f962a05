/*
 * Checks the wall clock and the tick counter, first as they really run and then with test values
 * put in their place. An override is shared by the whole process: it stays in force for later
 * reads until it is cleared, and advances add to it from whichever thread makes them.
 */
#include "sdk/TimeUtils.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using SDK::TimeUtils;

class TimeUtilsTest : public ::testing::Test {
protected:
    // Runs after a failed test too, so an override cannot leak into the next test, where
    // RealClocks needs the true clocks.
    void TearDown() override
    {
        TimeUtils::ClearTestTimestamp();
        TimeUtils::ClearTestSystemTick();
    }
};

TEST_F(TimeUtilsTest, RealClocks)
{
    const auto system =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const int64_t now = TimeUtils::GetCurrentTimestampMS();
    EXPECT_LE(std::llabs(now - system), 60000) << "wall-clock milliseconds since the epoch";

    // Burn some CPU until the tick counter moves; bounded so a broken clock fails instead of hanging.
    const uint64_t start = TimeUtils::GetCurrentSystemTickUsed();
    // Volatile keeps the compiler from removing the loop that uses up CPU time.
    volatile uint64_t sink = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (TimeUtils::GetCurrentSystemTickUsed() == start && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 100000; ++i) {
            sink = sink + static_cast<uint64_t>(i);
        }
    }
    EXPECT_GT(TimeUtils::GetCurrentSystemTickUsed(), start);
}

TEST_F(TimeUtilsTest, TestOverrides)
{
    TimeUtils::SetTestTimestampMS(1000);
    EXPECT_EQ(TimeUtils::GetCurrentTimestampMS(), 1000);
    TimeUtils::AdvanceTestTimestampMS(30001);
    EXPECT_EQ(TimeUtils::GetCurrentTimestampMS(), 31001);
    TimeUtils::AdvanceTestTimestampMS(-1);
    EXPECT_EQ(TimeUtils::GetCurrentTimestampMS(), 31000);
    TimeUtils::ClearTestTimestamp();
    // The bound is 10^12 ms, a moment in 2001: the real clock is past it, while a leftover
    // override of 31000 would fail.
    EXPECT_GT(TimeUtils::GetCurrentTimestampMS(), 1000000000000LL);

    // Advancing without a set value starts from the real clock.
    const int64_t real = TimeUtils::GetCurrentTimestampMS();
    TimeUtils::AdvanceTestTimestampMS(5000);
    // Not an exact match, because the real clock may move on between the read and the advance.
    EXPECT_GE(TimeUtils::GetCurrentTimestampMS(), real + 5000);

    TimeUtils::SetTestSystemTick(42);
    EXPECT_EQ(TimeUtils::GetCurrentSystemTickUsed(), 42u);
    TimeUtils::ClearTestSystemTick();
}

TEST_F(TimeUtilsTest, AdvancesFromManyThreadsAddUp)
{
    TimeUtils::SetTestTimestampMS(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) {
                // Each advance must be one atomic step; two threads adding to the same old value
                // would lose one, and the total would fall short of 4 * 1000.
                TimeUtils::AdvanceTestTimestampMS(1);
                (void)TimeUtils::GetCurrentTimestampMS();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(TimeUtils::GetCurrentTimestampMS(), 4000);
}

}  // namespace
