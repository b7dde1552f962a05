/*
 * Checks that a fork is held back for a fixed time and handed out once, unless it is dropped
 * first. Times are passed in as t0 plus an offset, so the tests never sleep and the deadlines can
 * be compared exactly.
 */
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "process_collect/ForkHold.h"

namespace {

using Engine::ForkHold;
using std::chrono::milliseconds;

class ForkHoldTest : public ::testing::Test {
protected:
    std::vector<int> ExpireAt(int ms)
    {
        std::vector<ForkHold::Fork> out;
        hold.Expire(t0 + milliseconds(ms), out);
        std::vector<int> pids;
        for (const auto& fork : out) {
            pids.push_back(fork.pid);
        }
        return pids;
    }

    ForkHold hold{milliseconds(20)};
    const ForkHold::Clock::time_point t0{};
};

TEST_F(ForkHoldTest, ForkWithoutExecComesOutOnceAfterTheHold)
{
    hold.OnFork(100, 1, t0);
    EXPECT_EQ(hold.NextDeadline(), t0 + milliseconds(20));
    // The deadline itself counts as expired: with a hold of 20 ms nothing comes out at 19, and the
    // fork does at 20.
    EXPECT_TRUE(ExpireAt(19).empty());
    EXPECT_EQ(ExpireAt(20), std::vector<int>({100}));
    EXPECT_TRUE(ExpireAt(1000).empty());
    EXPECT_FALSE(hold.NextDeadline().has_value());
}

TEST_F(ForkHoldTest, ExecOrExitDropsTheHold)
{
    hold.OnFork(100, 1, t0);
    hold.OnFork(101, 1, t0 + milliseconds(1));
    hold.OnFork(102, 1, t0 + milliseconds(2));
    EXPECT_TRUE(hold.Drop(100));
    EXPECT_TRUE(hold.Drop(102));
    EXPECT_FALSE(hold.Drop(102));
    EXPECT_FALSE(hold.Drop(999));
    // The dropped entry at the front no longer decides the next wake-up.
    EXPECT_EQ(hold.NextDeadline(), t0 + milliseconds(21));
    EXPECT_EQ(ExpireAt(50), std::vector<int>({101}));
    EXPECT_EQ(hold.Held(), 0u);
}

TEST_F(ForkHoldTest, ReusedPidRestartsItsHoldAndComesOutOnce)
{
    hold.OnFork(100, 1, t0);
    hold.Drop(100);
    hold.OnFork(100, 7, t0 + milliseconds(10));
    // The first fork's hold would have ended at 20. The pid now belongs to the second fork, due at
    // 10 + 20 = 30, so an expiry at 25 must bring out neither.
    EXPECT_TRUE(ExpireAt(25).empty());
    std::vector<ForkHold::Fork> out;
    hold.Expire(t0 + milliseconds(30), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].pid, 100);
    EXPECT_EQ(out[0].parent, 7);
}

}  // namespace
