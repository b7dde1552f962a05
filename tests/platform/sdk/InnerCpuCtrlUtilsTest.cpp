/*
 * Checks the switch, the pause limit and the call counter of InnerCpuCtrlUtils. Its settings are
 * process-wide, so each test switches it off again at the end, and counts are compared with a
 * value read beforehand.
 */
#include "sdk/InnerCpuCtrlUtils.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using SDK::InnerCpuCtrlUtils;

TEST(InnerCpuCtrlUtilsTest, OffByDefaultAndConfigurable)
{
    // Holds only while nothing has enabled the feature earlier in the process.
    EXPECT_FALSE(InnerCpuCtrlUtils::IsEnabled());
    InnerCpuCtrlUtils::Configure(true, 25, 10);
    EXPECT_TRUE(InnerCpuCtrlUtils::IsEnabled());
    EXPECT_EQ(InnerCpuCtrlUtils::GetSuggestedRunTick(), 25u);
    InnerCpuCtrlUtils::Configure(false, 0, 0);
    EXPECT_FALSE(InnerCpuCtrlUtils::IsEnabled());
}

TEST(InnerCpuCtrlUtilsTest, PausesAreBoundedAndCounted)
{
    // Huge elapsed values must neither overflow nor pause longer than the maximum.
    struct Case {
        unsigned maxPauseMs;
        uint64_t elapsed;
    };
    // The rows cover a limit of 0, the largest possible elapsed value, a tiny one and 0. For {20,
    // UINT64_MAX} the pause must last at least 20 ms.
    const std::vector<Case> cases = {{0, 1000000}, {20, UINT64_MAX}, {20, 1}, {5, 0}};
    const uint64_t before = InnerCpuCtrlUtils::AdjustCount();
    for (const auto& c : cases) {
        InnerCpuCtrlUtils::Configure(true, 1, c.maxPauseMs);
        const auto start = std::chrono::steady_clock::now();
        InnerCpuCtrlUtils::AdjustThreadCpu(__FILE__, __LINE__, "test_task", 0, c.elapsed);
        const auto paused = std::chrono::steady_clock::now() - start;
        // Only the lower bound of a real pause is exact; the upper bound is generous.
        EXPECT_LT(paused, std::chrono::seconds(10));
        if (c.maxPauseMs > 0 && c.elapsed >= 100) {
            EXPECT_GE(paused, std::chrono::milliseconds(c.maxPauseMs)) << "a long run pauses for the maximum";
        }
    }
    // Calls count even if they hardly pause, so four rows add 4.
    EXPECT_EQ(InnerCpuCtrlUtils::AdjustCount(), before + cases.size());
    InnerCpuCtrlUtils::Configure(false, 0, 0);
}

TEST(InnerCpuCtrlUtilsTest, ConcurrentCallsAreCounted)
{
    // A maximum of 0 keeps the many calls short.
    InnerCpuCtrlUtils::Configure(true, 1, 0);
    const uint64_t before = InnerCpuCtrlUtils::AdjustCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 250; ++i) {
                InnerCpuCtrlUtils::AdjustThreadCpu(__FILE__, __LINE__, "t", 0, 1);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Four threads with 250 calls each make 1000; a lost update would show as less.
    EXPECT_EQ(InnerCpuCtrlUtils::AdjustCount(), before + 1000);
    InnerCpuCtrlUtils::Configure(false, 0, 0);
}

}  // namespace
