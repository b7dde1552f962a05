// The main loop of the collection task: the counter rule of reports and
// refreshes over many cycles, the 30 s spacing, the sweep, UnInit's
// withdrawals, and the typed dispatch of the module's messages.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "ProcessTask.h"
#include "sdk/TimeUtils.h"
#include "support/ScriptedDockerClient.h"

namespace {

using TestKit::Probe;

constexpr int64_t kStartMs = 1700000000000;

std::set<int> Range(int from, int to)
{
    std::set<int> cycles;
    for (int c = from; c <= to; ++c) {
        cycles.insert(c);
    }
    return cycles;
}

std::set<int> Join(std::set<int> a, const std::set<int>& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

struct CounterCase {
    const char* name;
    int dockerFromCycle;  // 1: present throughout; 0: never
    std::set<int> reports;
    std::set<int> refreshes;
    std::set<int> dockerReports;  // reports that say "docker"
};

class CounterRuleTest : public ::testing::TestWithParam<CounterCase> {
protected:
    void SetUp() override
    {
        Engine::ContainerTask::cycleCounter = 10;
        SDK::TimeUtils::SetTestTimestampMS(kStartMs);
        engine.SetSystemInfo(Json::Value(Json::objectValue));
        task.cache.SetClientFactory(engine.ClientFactory());
        reports = probes.Add("data_comm_report_task");
        watcher = probes.Add("cycle_watcher");
        task.eventWaiter.Cancel();  // every wait returns at once
        task.AddConsumer(Engine::kContainerMessageType, "", watcher);
    }
    void TearDown() override { SDK::TimeUtils::ClearTestTimestamp(); }

    TestSupport::ScriptedDockerEngine engine;
    TestKit::ProbeModule probes;
    Probe* reports = nullptr;
    Probe* watcher = nullptr;
    Engine::ContainerTask task;
};

TEST_P(CounterRuleTest, ReportsAndRefreshesFollowTheCounter)
{
    const CounterCase& c = GetParam();
    engine.SetReachable(c.dockerFromCycle == 1);

    std::set<int> reported;
    std::set<int> refreshed;
    std::set<int> saidDocker;
    for (int cycle = 1; cycle <= 70; ++cycle) {
        if (cycle == c.dockerFromCycle && cycle != 1) {
            engine.SetReachable(true);
        }
        // A record whose root file system is gone: a refresh removes it and
        // announces it gone, so it shows whether this cycle refreshed.
        TestKit::PutContainer(task, TestKit::Id64('f'), true, "");
        watcher->Clear();
        reports->Clear();

        task.Run();

        reports->Drain();
        watcher->Drain();
        ASSERT_LE(reports->reports.size(), 1u) << "cycle " << cycle;
        if (!reports->reports.empty()) {
            reported.insert(cycle);
            EXPECT_EQ(reports->reports[0].type, "container_collect_4");
            const std::string kind = TestKit::ReportKind(reports->reports[0].payload);
            ASSERT_TRUE(kind == "docker" || kind == "nodocker") << kind;
            if (kind == "docker") {
                saidDocker.insert(cycle);
            }
        }
        if (task.cache.containers.count(TestKit::Id64('f')) == 0) {
            refreshed.insert(cycle);
            ASSERT_EQ(watcher->containers.size(), 1u);
            EXPECT_FALSE(watcher->containers[0].added);
        }
        EXPECT_EQ(Engine::ContainerTask::cycleCounter, 10 + cycle);
        SDK::TimeUtils::AdvanceTestTimestampMS(30001);
    }
    EXPECT_EQ(reported, c.reports);
    EXPECT_EQ(refreshed, c.refreshes);
    EXPECT_EQ(saidDocker, c.dockerReports);
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, CounterRuleTest,
    ::testing::Values(CounterCase{"DockerAbsent", 0, Join(Range(1, 10), {30, 50, 70}), {}, {}},
                      CounterCase{"DockerPresent", 1, {1, 10, 30, 50, 70}, Range(2, 70), {1, 10, 30, 50, 70}},
                      // Appearing at cycle 15 is noticed by the report of cycle 30.
                      CounterCase{
                          "DockerAppearsAtCycle15", 15, Join(Range(1, 10), {30, 50, 70}), Range(31, 70), {30, 50, 70}}),
    [](const ::testing::TestParamInfo<CounterCase>& param) { return std::string(param.param.name); });

class CycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Engine::ContainerTask::cycleCounter = 10;
        SDK::TimeUtils::SetTestTimestampMS(kStartMs);
        engine.SetSystemInfo(Json::Value(Json::objectValue));
        task.cache.SetClientFactory(engine.ClientFactory());
        reports = probes.Add("data_comm_report_task");
        watcher = probes.Add("cycle_watcher");
        task.eventWaiter.Cancel();
    }
    void TearDown() override { SDK::TimeUtils::ClearTestTimestamp(); }

    TestSupport::ScriptedDockerEngine engine;
    TestKit::ProbeModule probes;
    Probe* reports = nullptr;
    Probe* watcher = nullptr;
    Engine::ContainerTask task;
};

TEST_F(CycleTest, APassAtExactlyThirtySecondsOnlyWaits)
{
    task.Run();  // first cycle, at once
    ASSERT_EQ(Engine::ContainerTask::cycleCounter, 11);
    EXPECT_TRUE(task.IsDockerConnected());

    SDK::TimeUtils::AdvanceTestTimestampMS(30000);
    TestKit::PutContainer(task, TestKit::Id64('e'), true, "");
    const int infoRequests = engine.RequestCount("/info");
    task.Run();
    EXPECT_EQ(Engine::ContainerTask::cycleCounter, 11);
    EXPECT_EQ(task.cache.containers.count(TestKit::Id64('e')), 1u) << "no refresh";
    EXPECT_EQ(engine.RequestCount("/info"), infoRequests) << "no Docker test";

    SDK::TimeUtils::AdvanceTestTimestampMS(1);
    task.Run();
    EXPECT_EQ(Engine::ContainerTask::cycleCounter, 12);
    EXPECT_EQ(task.cache.containers.count(TestKit::Id64('e')), 0u) << "refreshed";
}

TEST_F(CycleTest, FirstPassReportsBeforeAnythingElse)
{
    EXPECT_FALSE(task.IsDockerConnected());
    TestSupport::ScriptedDockerEngine::ScopedOutage outage(engine);
    task.Run();
    reports->Drain();
    ASSERT_EQ(reports->reports.size(), 1u);
    EXPECT_EQ(reports->reports[0].type, "container_collect_4");
    EXPECT_EQ(TestKit::ReportKind(reports->reports[0].payload), "nodocker");
    EXPECT_FALSE(task.IsDockerConnected());
}

TEST_F(CycleTest, SweepAnnouncesEndedProcessesAndKeepsLivingOnes)
{
    TestSupport::ScriptedDockerEngine::ScopedOutage outage(engine);
    const int dead = TestKit::DeadPid();
    const int alive = static_cast<int>(getpid());
    for (int pid : {dead, alive}) {
        auto proc = std::make_shared<Engine::ContainerProcInfo>();
        proc->pid = pid;
        proc->auxValue = TestKit::StartTime(pid);
        proc->containerId = TestKit::Id64('a');
        task.procs[pid] = proc;
    }
    task.AddConsumer(Engine::kContainerProcMessageType, "", watcher);

    task.Run();
    watcher->Drain();
    ASSERT_EQ(watcher->procs.size(), 1u);
    EXPECT_FALSE(watcher->procs[0].added);
    EXPECT_EQ(watcher->procs[0].proc->pid, dead);
    ASSERT_EQ(task.procs.size(), 1u);
    EXPECT_EQ(task.procs.count(alive), 1u);

    // The next sweep finds nothing more to announce.
    watcher->Clear();
    SDK::TimeUtils::AdvanceTestTimestampMS(30001);
    task.Run();
    watcher->Drain();
    EXPECT_TRUE(watcher->procs.empty());
    EXPECT_EQ(task.procs.size(), 1u);
}

TEST_F(CycleTest, UnInitWithdrawsAllThreeKindsEvenWhenNeverStarted)
{
    Probe* real = probes.Add("procs_real_task");
    ASSERT_FALSE(task.started);
    task.UnInit();
    real->Drain();
    EXPECT_EQ(real->withdrawals, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(real->registrations.empty());
}

TEST_F(CycleTest, ConstructionGivesTheDocumentedIdentity)
{
    Engine::ProcessTask processTask;
    EXPECT_EQ(task.GetName(), "container_collect_task");
    EXPECT_EQ(task.GetFeatureName(), "container_collect_feature");
    EXPECT_EQ(static_cast<int>(task.GetTaskType()), 4);
    EXPECT_EQ(task.GetQueueLimit(), 1024u);
    EXPECT_EQ(task.selfPid, static_cast<int>(getpid()));
    EXPECT_FALSE(task.started);
    EXPECT_EQ(task.lastCycleMs, 0);
    EXPECT_EQ(processTask.GetName(), "container_process_timer_task");
    EXPECT_EQ(processTask.GetFeatureName(), "container_collect_feature");
    EXPECT_EQ(static_cast<int>(processTask.GetTaskType()), 0);
    EXPECT_EQ(processTask.GetQueueLimit(), 1024u);
}

// MessageHandle: null, a task without the matching Receiver base, a match.
TEST(MessageHandleTest, DispatchesOnlyToMatchingReceivers)
{
    TestKit::ProbeModule probes;
    Probe* probe = probes.Add("handle_probe");
    Engine::ProcessTask processTask;  // a container-process receiver only

    Engine::ContainerMessage containerMessage;
    containerMessage.added = true;
    containerMessage.containerInfo = std::make_shared<Engine::ContainerInfo>();
    Engine::ContainerProcMessage procMessage;
    procMessage.containerProc = std::make_shared<Engine::ContainerProcInfo>();
    Engine::ContainerRegisterMessage registerMessage;

    EXPECT_EQ(containerMessage.MessageHandle(nullptr), -1);
    EXPECT_EQ(procMessage.MessageHandle(nullptr), -1);
    EXPECT_EQ(registerMessage.MessageHandle(nullptr), -1);

    Framework::Task* asTask = &processTask;
    EXPECT_EQ(containerMessage.MessageHandle(asTask), -1);
    EXPECT_EQ(registerMessage.MessageHandle(static_cast<Framework::Task*>(probe)), -1);

    EXPECT_EQ(procMessage.MessageHandle(asTask), 0);
    EXPECT_EQ(processTask.postponed.size(), 1u);
    EXPECT_EQ(containerMessage.MessageHandle(static_cast<Framework::Task*>(probe)), 0);
    ASSERT_EQ(probe->containers.size(), 1u);
    EXPECT_EQ(probe->containers[0].info, containerMessage.containerInfo);
}

}  // namespace
