// The retry set with its schedule run, on its own: a scripted worker stands
// for the engine and the cache (it takes or refuses each request; the test
// answers through Complete), a fixed clock for time and a scripted liveness
// for /proc. What each outcome of an attempt does to the container, its
// processes and the counters; what a step asks; the back-off of a container
// that finds the set full; the gauge.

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
    InspectionRetrier retrier{[this](const std::string& id) { return Ask(id); },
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

    InspectionRetrier::Asked Ask(const std::string& id)
    {
        attempted.push_back(id);
        return asked;
    }
    // The scripted answer to every attempt asked and not yet answered.
    void AnswerAll()
    {
        for (; answered < attempted.size(); ++answered) {
            const std::string& id = attempted[answered];
            const auto found = script.find(id);
            retrier.Complete(id, found != script.end()
                                     ? found->second
                                     : InspectionRetrier::Attempt{nullptr, false, false, Outcome::HttpError});
        }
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
    InspectionRetrier::Asked asked = InspectionRetrier::Asked::Yes;  // what the worker says
    std::size_t answered = 0;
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
    EXPECT_TRUE(retrier.Contains(id)) << "under way until its answer";
    AnswerAll();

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

struct StepCase {
    const char* name;
    InspectionRetrier::Asked asked;  // what the worker says to each
    std::size_t dueAfterStep;        // of the three, those asked again one first delay later
    int64_t nextDueMs;               // the next due time after the step's (-1: none)
    std::size_t stay;                // of the three, those still in the set
};

class StepTest : public RetrierTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepTest, AStepAsksForEveryDueContainerAndWaitsForNoAnswer)
{
    const StepCase& c = GetParam();
    const std::vector<std::string> ids{FullId(1), FullId(2), FullId(3)};
    retrier.RememberListed(ids);
    asked = c.asked;

    nowMs = kT0 + kFirstDelayMs;
    retrier.Step();
    EXPECT_EQ(attempted, ids) << "earliest due first, none answered yet";
    EXPECT_EQ(counters.Get(Counter::RetriesPending), c.stay);
    EXPECT_EQ(retrier.NextDueMs(), c.nextDueMs < 0 ? -1 : nowMs + c.nextDueMs);

    // A second step at the same time asks for nothing: what is under way
    // is not asked twice, what was refused waits for its delay.
    attempted.clear();
    retrier.Step();
    EXPECT_TRUE(attempted.empty());
    nowMs += InspectionRetries::kFirstDelayMs;
    retrier.Step();
    EXPECT_EQ(attempted.size(), c.dueAfterStep);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepTest,
    ::testing::Values(StepCase{"UnderWayUntilAnswered", InspectionRetrier::Asked::Yes, 0, -1, 3},
                      StepCase{"ABusyWorkerKeepsTheDelay", InspectionRetrier::Asked::Busy, 3,
                               InspectionRetries::kFirstDelayMs, 3},
                      StepCase{"AFullCacheEndsTheRetry", InspectionRetrier::Asked::Refused, 0, -1, 0}),
    [](const ::testing::TestParamInfo<StepCase>& tested) { return std::string(tested.param.name); });

TEST_F(RetrierTest, AnAnswerForAContainerNotAskedChangesNothing)
{
    RememberWith(FullId(1), {{10, 1}});
    retrier.Complete(FullId(1),
                     InspectionRetrier::Attempt{std::make_shared<Engine::ContainerInfo>(), true, false, Outcome::Ok});
    EXPECT_TRUE(accepted.empty());
    EXPECT_TRUE(retrier.Contains(FullId(1)));
}

TEST_F(RetrierTest, AContainerThatFailsWithTheSetFullKeepsItsOwnBackOff)
{
    for (std::size_t n = 0; n < InspectionRetries::kMaxContainers; ++n) {
        retrier.RememberListed({FullId(static_cast<unsigned>(n))});
    }
    const std::string late = FullId(9999);
    living.insert({77, 7});
    living.insert({78, 8});
    const auto first = Info(77, 7);
    const auto second = Info(78, 8);
    const std::vector<InspectionRetrier::Process> both{std::make_shared<const Engine::ProcsMessage::procInfo>(first),
                                                       std::make_shared<const Engine::ProcsMessage::procInfo>(second)};
    // Each failure holds it back twice as long, never longer than the cap;
    // both processes of one failure count as one failure.
    int64_t delay = InspectionRetries::kFirstDelayMs;
    for (int failure = 0; failure < 8; ++failure) {
        retrier.RememberFailed(late, both, Outcome::HttpError);
        EXPECT_FALSE(retrier.Contains(late));
        EXPECT_TRUE(retrier.HeldBack(late)) << "failure " << failure;
        nowMs += delay - 1;
        EXPECT_TRUE(retrier.HeldBack(late)) << "failure " << failure;
        nowMs += 1;
        EXPECT_FALSE(retrier.HeldBack(late)) << "failure " << failure;
        delay = std::min(delay * 2, InspectionRetries::kMaxDelayMs);
    }
    EXPECT_EQ(counters.Get(Counter::ProcessesWithoutContainer), 16u) << "each process given up is counted";

    // Once the set has room, the container enters it with the delay it has
    // come to, not the first one.
    script[FullId(0)] = InspectionRetrier::Attempt{nullptr, false, false, Outcome::NotFound};
    nowMs += InspectionRetries::kMaxDelayMs;
    retrier.Step();
    AnswerAll();
    ASSERT_FALSE(retrier.Contains(FullId(0)));
    retrier.RememberFailed(late, {both[0]}, Outcome::HttpError);
    ASSERT_TRUE(retrier.Contains(late));
    EXPECT_EQ(retrier.Pending().DueMs(late), nowMs + InspectionRetries::kMaxDelayMs);
}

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
