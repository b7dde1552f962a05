// The processes waiting for their container's first inspection, on their
// own: arrival order, the bound, exits, and the end of the wait.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WaitingProcesses.h"
#include "support/TestIds.h"

namespace {

using Engine::WaitingProcesses;
using TestSupport::FullId;

// Sets only the pid and the name. containerId is left as constructed, which the bounded test uses
// to see that Add does not fill it in.
Engine::ProcsMessage::procInfo Info(int pid, const std::string& comm = "sh")
{
    Engine::ProcsMessage::procInfo info;
    info.pid = pid;
    info.commName = comm;
    return info;
}

// Keeps order and duplicates, so comparing the result checks the arrival order as well as which
// processes are left.
std::vector<int> Pids(const std::vector<WaitingProcesses::Process>& processes)
{
    std::vector<int> pids;
    for (const auto& process : processes) pids.push_back(process->pid);
    return pids;
}

struct WaitCase {
    const char* name;
    std::vector<int> arrivals;  // pids in the order their events came
    std::vector<int> exits;     // then these end
    std::vector<int> finished;  // what the end of the wait gives, in order
};

class WaitTest : public ::testing::TestWithParam<WaitCase> {};

// Exits are applied after all arrivals. With arrivals 7, 8, 7 and an exit of 7, both entries of
// pid 7 must go and the wait gives just 8.
TEST_P(WaitTest, TheWaitGivesTheLivingProcessesInArrivalOrder)
{
    const WaitCase& c = GetParam();
    WaitingProcesses waiting;
    const std::string id = FullId(1);
    const std::string other = FullId(2);
    // Both waits must begin before the first Add, which refuses a container nobody waits for.
    waiting.Begin(id);
    waiting.Begin(other);
    for (int pid : c.arrivals) ASSERT_TRUE(waiting.Add(id, Info(pid)));
    // No case uses pid 900, so this entry must outlast every exit and the end of the first wait.
    ASSERT_TRUE(waiting.Add(other, Info(900)));
    // Exit gets no container id; the pid alone has to find the entries.
    for (int pid : c.exits) waiting.Exit(pid);
    EXPECT_EQ(Pids(waiting.Finish(id)), c.finished);
    EXPECT_FALSE(waiting.Contains(id));
    // The first Finish ended the wait and took its processes, so a second one has nothing to give.
    EXPECT_TRUE(waiting.Finish(id).empty());
    EXPECT_EQ(Pids(waiting.Finish(other)), std::vector<int>{900}) << "another container's wait is its own";
    // The count spans all containers, so it reaches zero only after both waits are finished and
    // exited processes are no longer counted.
    EXPECT_EQ(waiting.Processes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitTest,
                         ::testing::Values(WaitCase{"ArrivalNotPidOrder", {30, 10, 20}, {}, {30, 10, 20}},
                                           WaitCase{"AnExitLeavesTheQueue", {30, 10, 20}, {10}, {30, 20}},
                                           WaitCase{"ForkThenExecWaitTwiceAndLeaveTogether", {7, 8, 7}, {7}, {8}},
                                           WaitCase{"AnExitOfAnotherPidChangesNothing", {5}, {6}, {5}},
                                           WaitCase{"AllEnded", {1, 2}, {2, 1}, {}}),
                         [](const ::testing::TestParamInfo<WaitCase>& tested) {
                             return std::string(tested.param.name);
                         });

TEST(WaitingProcessesTest, BoundedPerContainerAndOnlyWhileWaitedFor)
{
    WaitingProcesses waiting;
    const std::string id = FullId(1);
    EXPECT_FALSE(waiting.Add(id, Info(1))) << "nobody asked for its record";
    waiting.Begin(id);
    // Pids 1 up to the bound fill the queue exactly, so the next Add is the first to be refused.
    for (int pid = 1; pid <= static_cast<int>(WaitingProcesses::kMaxPerContainer); ++pid) {
        ASSERT_TRUE(waiting.Add(id, Info(pid)));
    }
    EXPECT_FALSE(waiting.Add(id, Info(1000)));
    waiting.Exit(1);
    EXPECT_TRUE(waiting.Add(id, Info(1001))) << "an exit makes room";
    waiting.Begin(id);  // asked again: the wait goes on as it was
    const auto finished = waiting.Finish(id);
    ASSERT_EQ(finished.size(), WaitingProcesses::kMaxPerContainer);
    // Pid 1 left by its exit, so 2 is now the oldest; 1001 took the freed place at the end, and
    // the refused 1000 left no trace.
    EXPECT_EQ(finished.front()->pid, 2);
    EXPECT_EQ(finished.back()->pid, 1001);
    EXPECT_EQ(finished.back()->containerId, "") << "a copy of the record as given";
}

}  // namespace
