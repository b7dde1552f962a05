// The retry set of failed inspections on a fixed clock, with a scripted
// answer to "is this process still the same and alive": its schedule, when a
// container leaves it, its bounds.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "InspectionRetries.h"
#include "support/LogCapture.h"
#include "support/TestIds.h"

namespace {

using Engine::InspectionRetries;
using TestSupport::FullId;

// Drives the retry set through Remember, Due, Failed and Forget, with the time handed to each call
// that needs it, so no test has to wait. The set asks a liveness callback about the processes it
// remembers, and the fixture answers from a set of pids and start times that a test may change at
// any point. Two tables cover the back-off and the reasons a container is dropped; the single
// tests cover order, joining processes, the two size bounds and forgetting.
constexpr int64_t kT0 = 1000000;
const std::string kFirst = FullId(1);
const std::string kSecond = FullId(2);

// Processes that run, by pid and start time; everything else has ended.
struct LivingProcesses {
    // The start time is part of the key, so a pid that was reused by a later process doesn't count
    // as the remembered one.
    std::set<std::pair<int32_t, uint64_t>> running;
    InspectionRetries::Liveness Liveness()
    {
        // The callback holds a pointer to this object, not a copy of the set: later inserts and
        // erases show at once, and the object must stay in place as long as the callback is used.
        return [this](int32_t pid, uint64_t startTime) { return running.count({pid, startTime}) != 0; };
    }
};

InspectionRetries::Process Proc(int32_t pid, uint64_t startTime, const std::string& commName = "sh")
{
    auto info = std::make_shared<Engine::ProcsMessage::procInfo>();
    info->pid = pid;
    // The start time travels in auxValue; together with the pid it has to match an entry in
    // running for the process to count as alive.
    info->auxValue = startTime;
    info->commName = commName;
    return info;
}

std::vector<int32_t> Pids(const std::vector<InspectionRetries::Process>& processes)
{
    std::vector<int32_t> pids;
    for (const auto& process : processes) pids.push_back(process->pid);
    return pids;
}

class InspectionRetriesTest : public ::testing::Test {
protected:
    // Must stay declared before retries_, whose initializer takes a callback that points into it;
    // members are built in the order they are declared.
    LivingProcesses living_;
    InspectionRetries retries_{living_.Liveness()};
};

struct ScheduleCase {
    const char* name;
    std::vector<bool> heldBack;          // one failed attempt each: whether the client held it back
    // Needs one entry for each in heldBack, since the test reads both with the same index.
    std::vector<int64_t> delaysAfterMs;  // the delay each failure schedules
};

class InspectionRetriesScheduleTest : public InspectionRetriesTest,
                                      public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(InspectionRetriesScheduleTest, NextAttemptFollowsTheBackOff)
{
    const ScheduleCase& c = GetParam();
    // Due drops a container whose remembered processes have all ended, so this one has to run for
    // the whole schedule.
    living_.running.insert({10, 5});
    ASSERT_EQ(retries_.Remember(kFirst, Proc(10, 5), kT0), InspectionRetries::Admission::Remembered);
    EXPECT_EQ(retries_.DueMs(kFirst), kT0 + InspectionRetries::kFirstDelayMs);

    int64_t now = kT0;
    for (std::size_t i = 0; i < c.heldBack.size(); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        now = retries_.DueMs(kFirst);
        EXPECT_TRUE(retries_.Due(now - 1).empty()) << "due before its time";
        ASSERT_EQ(retries_.Due(now), std::vector<std::string>{kFirst});
        // The attempt itself took a while; the delay counts from its end.
        now += 700;
        retries_.Failed(kFirst, now, c.heldBack[i]);
        // For a first plain failure: due at kT0 + 1000, reported at kT0 + 1700, so next due at kT0
        // + 3700.
        EXPECT_EQ(retries_.DueMs(kFirst), now + c.delaysAfterMs[i]);
    }
}

// A plain failure doubles the delay until the cap: 16000 would become 32000 and is cut to 30000.
// An attempt the client held back schedules the same delay again, so false, true, true, false
// gives 2000, 2000, 2000, 4000.
INSTANTIATE_TEST_SUITE_P(
    Schedules, InspectionRetriesScheduleTest,
    ::testing::Values(ScheduleCase{"FirstAttemptOnly", {}, {}},
                      ScheduleCase{"DoublesAfterEachFailure", {false, false, false}, {2000, 4000, 8000}},
                      ScheduleCase{"CappedAtTheCycle",
                                   {false, false, false, false, false, false, false},
                                   {2000, 4000, 8000, 16000, 30000, 30000, 30000}},
                      ScheduleCase{
                          "HeldBackByTheClientKeepsTheDelay", {false, true, true, false}, {2000, 2000, 2000, 4000}},
                      ScheduleCase{"HeldBackAtOnceKeepsTheFirstDelay", {true}, {1000}}),
    [](const ::testing::TestParamInfo<ScheduleCase>& tested) { return std::string(tested.param.name); });

struct LeaveCase {
    const char* name;
    std::vector<std::pair<int32_t, uint64_t>> remembered;  // pid and start time; {0, 0}: no process
    std::vector<std::pair<int32_t, uint64_t>> running;     // what runs when the attempt is due
    bool retried;                                          // still due (not dropped)
    std::vector<int32_t> keptPids;                         // what it then remembers
};

class InspectionRetriesLeaveTest : public InspectionRetriesTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(InspectionRetriesLeaveTest, DueOnlyWhileARememberedProcessRuns)
{
    const LeaveCase& c = GetParam();
    for (const auto& process : c.remembered) {
        // Nothing is marked as running yet at this point, so Remember has to take a process
        // without asking for it to be alive; the outcome is decided when the attempt falls due.
        retries_.Remember(kFirst, process.first == 0 ? nullptr : Proc(process.first, process.second), kT0);
    }
    living_.running.insert(c.running.begin(), c.running.end());

    const std::vector<std::string> due = retries_.Due(kT0 + InspectionRetries::kFirstDelayMs);
    EXPECT_EQ(!due.empty(), c.retried);
    EXPECT_EQ(retries_.Contains(kFirst), c.retried);
    // For a dropped container this also checks that asking for the processes of an unknown id
    // gives an empty list.
    EXPECT_EQ(Pids(retries_.Processes(kFirst)), c.keptPids);
}

// A container listed without a process has nothing that could end, so it stays due. Once a process
// has joined it, its stay depends on that process, as the last case shows.
INSTANTIATE_TEST_SUITE_P(Liveness, InspectionRetriesLeaveTest,
                         ::testing::Values(LeaveCase{"ProcessRuns", {{10, 5}}, {{10, 5}}, true, {10}},
                                           LeaveCase{"ProcessEnded", {{10, 5}}, {}, false, {}},
                                           LeaveCase{"PidReusedByAnotherProcess", {{10, 5}}, {{10, 6}}, false, {}},
                                           LeaveCase{"OneOfTwoEnded", {{10, 5}, {11, 7}}, {{11, 7}}, true, {11}},
                                           LeaveCase{"ListedWithoutProcess", {{0, 0}}, {}, true, {}},
                                           LeaveCase{"ListedThenItsProcessEnded", {{0, 0}, {10, 5}}, {}, false, {}}),
                         [](const ::testing::TestParamInfo<LeaveCase>& tested) {
                             return std::string(tested.param.name);
                         });

TEST_F(InspectionRetriesTest, DueEarliestFirstThenInIdOrder)
{
    const std::string third = FullId(3);
    // Added in the reverse of id order, so the expected result can't come from the order of
    // insertion.
    retries_.Remember(third, nullptr, kT0);
    retries_.Remember(kSecond, nullptr, kT0);
    retries_.Remember(kFirst, nullptr, kT0 + 500);
    const int64_t due = kT0 + InspectionRetries::kFirstDelayMs;
    EXPECT_EQ(retries_.Due(due), (std::vector<std::string>{kSecond, third}));
    // kFirst has the lowest id but falls due 500 ms later, so it comes last: the due time counts
    // before the id. The other two are returned again because Due doesn't take a container out or
    // move its time.
    EXPECT_EQ(retries_.Due(due + 500), (std::vector<std::string>{kSecond, third, kFirst}));

    retries_.Failed(kSecond, due + 500, false);
    EXPECT_EQ(retries_.Due(due + 500), (std::vector<std::string>{third, kFirst}));
}

// The collection task sleeps until NextDueMs: it must be the first moment
// at which Due returns something, and follow the schedule as it moves.
TEST_F(InspectionRetriesTest, NextDueIsTheEarliestAttempt)
{
    EXPECT_EQ(retries_.NextDueMs(), -1) << "empty";
    retries_.Remember(kFirst, nullptr, kT0 + 500);
    retries_.Remember(kSecond, nullptr, kT0);
    const int64_t first = retries_.NextDueMs();
    EXPECT_EQ(first, kT0 + InspectionRetries::kFirstDelayMs);
    EXPECT_TRUE(retries_.Due(first - 1).empty());
    EXPECT_EQ(retries_.Due(first), std::vector<std::string>{kSecond});

    // This moves kSecond to first + 2000, behind kFirst at first + 500, so the earliest time
    // passes to the other container.
    retries_.Failed(kSecond, first, false);
    EXPECT_EQ(retries_.NextDueMs(), retries_.DueMs(kFirst));
    retries_.Forget(kFirst);
    EXPECT_EQ(retries_.NextDueMs(), retries_.DueMs(kSecond));
    retries_.Forget(kSecond);
    EXPECT_EQ(retries_.NextDueMs(), -1);
}

TEST_F(InspectionRetriesTest, ALaterProcessJoinsWithoutMovingTheSchedule)
{
    living_.running = {{10, 5}, {11, 6}};
    retries_.Remember(kFirst, Proc(10, 5, "sh"), kT0);
    // Moves the due time to kT0 + 3500. A process joining at kT0 + 2000 would make it kT0 + 3000
    // if it started a fresh first delay, so the check below can tell the two apart.
    retries_.Failed(kFirst, kT0 + 1500, false);
    const int64_t due = retries_.DueMs(kFirst);

    EXPECT_EQ(retries_.Remember(kFirst, Proc(11, 6), kT0 + 2000), InspectionRetries::Admission::Joined);
    // The same process again (an exec after the fork): its newer record wins.
    EXPECT_EQ(retries_.Remember(kFirst, Proc(10, 5, "app"), kT0 + 2100), InspectionRetries::Admission::Joined);

    EXPECT_EQ(retries_.DueMs(kFirst), due);
    const auto processes = retries_.Processes(kFirst);
    // Two entries after three calls: the second record of pid 10 with the same start time replaced
    // the first.
    ASSERT_EQ(Pids(processes), (std::vector<int32_t>{10, 11}));
    EXPECT_EQ(processes[0]->commName, "app");
}

TEST_F(InspectionRetriesTest, AContainerKeepsAFewProcessesAndMakesRoomForLivingOnes)
{
    const int32_t count = static_cast<int32_t>(InspectionRetries::kMaxProcessesPerContainer);
    // One more than the bound, all of them alive, so no place can be freed for the last.
    for (int32_t pid = 100; pid < 100 + count + 1; ++pid) {
        living_.running.insert({pid, 1});
        retries_.Remember(kFirst, Proc(pid, 1), kT0);
    }
    auto kept = Pids(retries_.Processes(kFirst));
    ASSERT_EQ(kept.size(), InspectionRetries::kMaxProcessesPerContainer);
    EXPECT_EQ(kept.back(), 100 + count - 1) << "the one beyond the bound is not kept";

    // The ended process isn't removed here but by the next Remember, which looks for places to
    // free when the container is full.
    living_.running.erase({100, 1});
    retries_.Remember(kFirst, Proc(500, 1), kT0);
    kept = Pids(retries_.Processes(kFirst));
    ASSERT_EQ(kept.size(), InspectionRetries::kMaxProcessesPerContainer);
    EXPECT_EQ(kept.front(), 101) << "the ended process gave up its place";
    EXPECT_EQ(kept.back(), 500);
}

TEST_F(InspectionRetriesTest, AFullSetRefusesWithOneWarningAndDropsEndedContainersFirst)
{
    TestSupport::LogCapture log;
    for (unsigned n = 0; n < InspectionRetries::kMaxContainers; ++n) {
        // Each container gets a living process of its own, so none can be dropped to make room
        // until the test ends one.
        living_.running.insert({static_cast<int32_t>(1000 + n), 1});
        ASSERT_EQ(retries_.Remember(FullId(100 + n), Proc(static_cast<int32_t>(1000 + n), 1), kT0),
                  InspectionRetries::Admission::Remembered);
    }
    EXPECT_EQ(retries_.Remember(kFirst, nullptr, kT0), InspectionRetries::Admission::Full);
    EXPECT_EQ(retries_.Remember(kSecond, nullptr, kT0), InspectionRetries::Admission::Full);
    // Two refusals in a row give one warning, which keeps a set that stays full from filling the
    // log.
    EXPECT_EQ(log.Count("inspection retry set full (64 containers)"), 1);
    EXPECT_FALSE(retries_.Contains(kFirst));

    // A container whose process has ended makes room.
    living_.running.erase({1000, 1});
    // No call to Due comes between: Remember itself drops the container whose process ended, and
    // the size stays at the bound.
    EXPECT_EQ(retries_.Remember(kFirst, nullptr, kT0), InspectionRetries::Admission::Remembered);
    EXPECT_FALSE(retries_.Contains(FullId(100)));
    EXPECT_EQ(retries_.Size(), InspectionRetries::kMaxContainers);

    // Full again: said once more.
    EXPECT_EQ(retries_.Remember(kSecond, nullptr, kT0), InspectionRetries::Admission::Full);
    // The admission in between ended the first full spell, so the next refusal warns again.
    EXPECT_EQ(log.Count("inspection retry set full"), 2);
}

TEST_F(InspectionRetriesTest, ForgetGivesBackTheLivingProcessesInPidOrder)
{
    // Pid 20 is left out on purpose: it is remembered below but doesn't run, so Forget must not
    // hand it back.
    living_.running = {{30, 1}, {10, 1}};
    retries_.Remember(kFirst, Proc(30, 1), kT0);
    retries_.Remember(kFirst, Proc(20, 1), kT0);
    retries_.Remember(kFirst, Proc(10, 1), kT0);

    EXPECT_EQ(Pids(retries_.Forget(kFirst)), (std::vector<int32_t>{10, 30}));
    EXPECT_FALSE(retries_.Contains(kFirst));
    EXPECT_EQ(retries_.DueMs(kFirst), -1);
    EXPECT_TRUE(retries_.Forget(kFirst).empty());
    // An answer can arrive after its container was forgotten, so Failed has to accept an unknown
    // id without creating an entry.
    retries_.Failed(kFirst, kT0, false);
    EXPECT_FALSE(retries_.Contains(kFirst)) << "a failure of a forgotten container brings nothing back";
}

}  // namespace
