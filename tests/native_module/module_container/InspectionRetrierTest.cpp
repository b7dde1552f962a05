// The retry set with its schedule run, on its own: a scripted inspection
// stands for the engine and the cache, a fixed clock for time and a scripted
// liveness for /proc. What each outcome of an attempt does to the container,
// its processes and the counters; the budget of one step; the gauge.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "InspectionRetrier.h"
#include "ModuleCounters.h"
#include "support/TestIds.h"

namespace {

using Engine::InspectionRetrier;
using Engine::InspectionRetries;
using Engine::ModuleCounters;
using Counter = ModuleCounters::Counter;
using Outcome = SDK::DockerClient::Outcome;
using TestSupport::FullId;

constexpr int64_t kT0 = 5000000;
constexpr int64_t kFirstDelayMs = InspectionRetries::kFirstDelayMs;

Engine::ProcsMessage::procInfo Info(int32_t pid, uint64_t startTime)
{
    Engine::ProcsMessage::procInfo info;
    info.pid = pid;
    info.auxValue = startTime;
    info.commName = "sh";
    return info;
}

// An accepted container as the acceptance saw it.
struct Accepted {
    std::string id;
    bool added;
    std::vector<int32_t> pids;
    bool stillInSet;
};

class RetrierTest : public ::testing::Test {
protected:
    InspectionRetrier retrier{[this](const std::string& id) { return Inspect(id); },
                              [this](const std::string& id, const std::shared_ptr<Engine::ContainerInfo>&, bool added,
                                     std::vector<InspectionRetrier::Process> remembered) {
                                  std::vector<int32_t> pids;
                                  for (const auto& p : remembered) pids.push_back(p->pid);
                                  accepted.push_back({id, added, pids, retrier.Contains(id)});
                              },
                              &counters, [this] { return nowMs; },
                              [this](int32_t pid, uint64_t startTime) {
                                  return living.count({pid, startTime}) != 0;
                              }};

    InspectionRetrier::Attempt Inspect(const std::string& id)
    {
        attempted.push_back(id);
        nowMs += costMs;
        const auto found = script.find(id);
        return found != script.end() ? found->second
                                     : InspectionRetrier::Attempt{nullptr, false, false, Outcome::HttpError};
    }
    void RememberWith(const std::string& id, std::vector<std::pair<int32_t, uint64_t>> processes)
    {
        for (const auto& p : processes) {
            living.insert(p);
            const auto info = Info(p.first, p.second);
            retrier.Remember(id, &info);
        }
    }

    int64_t nowMs = kT0;
    int64_t costMs = 0;  // what each attempt moves the clock on
    std::map<std::string, InspectionRetrier::Attempt> script;
    std::set<std::pair<int32_t, uint64_t>> living;
    std::vector<std::string> attempted;
    std::vector<Accepted> accepted;
    ModuleCounters counters;
};

struct OutcomeCase {
    const char* name;
    bool record;        // the attempt gives a record
    bool added;         // ... stored by it
    bool refused;       // no record: the cache is full
    Outcome outcome;    // no record, not refused: how it failed
    bool stays;         // the container waits for another attempt
    int64_t nextDueMs;  // ... then due this long after the attempt
    uint64_t givenUp;   // processes counted as without container
};

class OutcomeTest : public RetrierTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, EachAttemptEndsOrReschedulesTheContainerAsItWent)
{
    const OutcomeCase& c = GetParam();
    const std::string id = FullId(1);
    RememberWith(id, {{30, 3}, {10, 1}, {20, 2}});
    EXPECT_EQ(counters.Get(Counter::RetriesPending), 1u) << "the gauge follows each change";
    living.erase({20, 2});  // one of its processes ends meanwhile
    InspectionRetrier::Attempt attempt;
    if (c.record) attempt.record = std::make_shared<Engine::ContainerInfo>();
    attempt.added = c.added;
    attempt.refused = c.refused;
    attempt.outcome = c.outcome;
    script[id] = attempt;

    nowMs = kT0 + kFirstDelayMs;
    retrier.Step();

    EXPECT_EQ(attempted, std::vector<std::string>{id});
    EXPECT_EQ(retrier.Contains(id), c.stays);
    if (c.stays) {
        EXPECT_EQ(retrier.Pending().DueMs(id), kT0 + kFirstDelayMs + c.nextDueMs);
    }
    if (c.record) {
        ASSERT_EQ(accepted.size(), 1u);
        EXPECT_EQ(accepted[0].added, c.added);
        EXPECT_EQ(accepted[0].pids, (std::vector<int32_t>{10, 30})) << "the living ones, in pid order";
        EXPECT_FALSE(accepted[0].stillInSet) << "it leaves the set before it is accepted";
    } else {
        EXPECT_TRUE(accepted.empty());
    }
    EXPECT_EQ(counters.Get(Counter::ProcessesWithoutContainer), c.givenUp);
    EXPECT_EQ(counters.Get(Counter::RetriesPending), c.stays ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OutcomeTest,
    ::testing::Values(OutcomeCase{"StoredNow", true, true, false, Outcome::Ok, false, 0, 0},
                      OutcomeCase{"CachedMeanwhile", true, false, false, Outcome::Ok, false, 0, 0},
                      OutcomeCase{"CacheFull", false, true, true, Outcome::Ok, false, 0, 2},
                      OutcomeCase{"EngineDoesNotKnowIt", false, false, false, Outcome::NotFound, false, 0, 2},
                      OutcomeCase{"FailsAgain", false, false, false, Outcome::HttpError, true, 2000, 0},
                      OutcomeCase{"HeldBackByTheClient", false, false, false, Outcome::BackedOff, true, 1000, 0},
                      OutcomeCase{"TimedOut", false, false, false, Outcome::TimedOut, true, 2000, 0}),
    [](const ::testing::TestParamInfo<OutcomeCase>& tested) { return std::string(tested.param.name); });

struct BudgetCase {
    const char* name;
    int64_t costMs;          // each attempt's time
    Outcome firstOutcome;    // how the first attempt fails
    std::size_t attemptsIn;  // attempts the step makes of the three due
};

class BudgetTest : public RetrierTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(BudgetTest, AStepEndsAfterATimeOutOrOnceItSpentOneDeadline)
{
    const BudgetCase& c = GetParam();
    const std::vector<std::string> ids{FullId(1), FullId(2), FullId(3)};
    retrier.RememberListed(ids);
    EXPECT_EQ(counters.Get(Counter::RetriesPending), 3u);
    script[ids[0]] = InspectionRetrier::Attempt{nullptr, false, false, c.firstOutcome};
    costMs = c.costMs;

    nowMs = kT0 + kFirstDelayMs;
    retrier.Step();
    EXPECT_EQ(attempted, std::vector<std::string>(ids.begin(), ids.begin() + c.attemptsIn));

    EXPECT_EQ(counters.Get(Counter::RetriesPending), 3u) << "every attempt failed";
    if (c.attemptsIn < ids.size()) {
        // The rest are still due and go first in the next step.
        attempted.clear();
        retrier.Step();
        ASSERT_FALSE(attempted.empty());
        EXPECT_EQ(attempted.front(), ids[c.attemptsIn]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Budget, BudgetTest,
    ::testing::Values(BudgetCase{"QuickFailuresAllTried", 1, Outcome::HttpError, 3},
                      BudgetCase{"TimeOutEndsTheStep", 1, Outcome::TimedOut, 1},
                      BudgetCase{"SlowAttemptsSpendTheBudget", InspectionRetrier::kBudgetMs * 3 / 4, Outcome::HttpError,
                                 2},
                      BudgetCase{"OneDeadlineAtOnce", InspectionRetrier::kBudgetMs, Outcome::HttpError, 1}),
    [](const ::testing::TestParamInfo<BudgetCase>& tested) { return std::string(tested.param.name); });

TEST_F(RetrierTest, NothingIsAttemptedBeforeItsBackOff)
{
    retrier.RememberListed({FullId(1)});
    EXPECT_EQ(retrier.NextDueMs(), kT0 + kFirstDelayMs);
    nowMs = kT0 + kFirstDelayMs - 1;
    retrier.Step();
    EXPECT_TRUE(attempted.empty());
    EXPECT_TRUE(retrier.Contains(FullId(1)));
}

TEST_F(RetrierTest, AProcessThatFindsTheSetFullIsGivenUpAndTheGaugeFollowsTheSize)
{
    for (std::size_t n = 0; n < InspectionRetries::kMaxContainers; ++n) {
        retrier.RememberListed({FullId(static_cast<unsigned>(n))});
    }
    EXPECT_EQ(counters.Get(Counter::RetriesPending), InspectionRetries::kMaxContainers);
    const std::string late = FullId(9999);
    EXPECT_EQ(retrier.Remember(late, nullptr), InspectionRetries::Admission::Full);
    EXPECT_EQ(counters.Get(Counter::ProcessesWithoutContainer), 0u) << "no process came with it";
    const auto info = Info(77, 7);
    EXPECT_EQ(retrier.Remember(late, &info), InspectionRetries::Admission::Full);
    EXPECT_EQ(counters.Get(Counter::ProcessesWithoutContainer), 1u);
    EXPECT_FALSE(retrier.Contains(late));
    EXPECT_EQ(counters.Get(Counter::RetriesPending), InspectionRetries::kMaxContainers);
}

TEST_F(RetrierTest, TheRememberedProcessIsACopyOfTheSendersRecord)
{
    auto info = Info(42, 4);
    living.insert({42, 4});
    retrier.Remember(FullId(1), &info);
    info.pid = 43;  // the sender's message goes on living its own life
    const auto kept = retrier.Pending().Processes(FullId(1));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]->pid, 42);
}

}  // namespace
