// The main loop of the collection task: the counter rule of reports and
// refreshes over many cycles, the 30 s spacing, the sweep, UnInit's
// withdrawals, and the typed dispatch of the module's messages.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "EngineEventReader.h"
#include "ProcessTask.h"
#include "framework/Engine.h"
#include "sdk/TimeUtils.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/HeldReadLock.h"
#include "support/ScriptedDockerClient.h"

namespace {

using TestKit::kStartMs;
using TestKit::Probe;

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

class CycleTest : public TestKit::CyclingTaskTest {
protected:
    void SetUp() override
    {
        reports = probes.Add("data_comm_report_task");
        watcher = probes.Add("cycle_watcher");
        task.eventWaiter.Cancel();  // every wait returns at once
    }

    Probe* reports = nullptr;
    Probe* watcher = nullptr;
};

// CycleTest with the watcher told of every container message.
class CounterRuleTest : public CycleTest, public ::testing::WithParamInterface<CounterCase> {
protected:
    void SetUp() override
    {
        CycleTest::SetUp();
        task.AddConsumer(Engine::kContainerMessageType, "", watcher);
    }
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
        // A record the engine does not know: a refresh removes it and
        // announces it gone, so it shows whether this cycle refreshed.
        TestKit::PutContainer(task, TestKit::Id64('f'), true, "");
        watcher->Clear();
        reports->Clear();

        task.Run();
        // The refresh answers on the engine's worker.
        TestKit::SettleInspections(task);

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
    TestKit::SettleInspections(task);
    EXPECT_EQ(Engine::ContainerTask::cycleCounter, 12);
    EXPECT_EQ(task.cache.containers.count(TestKit::Id64('e')), 0u) << "refreshed";
}

// A container whose restart policy restarts it each time it crashes: the
// engine reports die and start over and over, and between runs it is not on
// the running list while its inspection says it is restarting. Refresh cycles
// between the events never announce it gone, nor add it anew; each run comes
// as the known container running again. Gone once, when the engine removes it.
TEST_F(CounterRuleTest, CrashLoopingContainerNeverFlapsGoneAndAdded)
{
    using Notice = Engine::EngineEventReader::Notice;
    const auto event = [](const std::string& action, const std::string& id) {
        Notice notice;
        notice.kind = Notice::Kind::Event;
        notice.event["Type"] = "container";
        notice.event["Action"] = action;
        notice.event["id"] = id;
        notice.event["Actor"]["ID"] = id;
        return notice;
    };
    const auto cycle = [this] {
        SDK::TimeUtils::AdvanceTestTimestampMS(Engine::ContainerTask::kCycleMs + 1);
        task.Run();
        TestKit::SettleInspections(task);
    };
    LoadFirstContainer();
    const std::string id = TestKit::Id64('c');
    // Its merged folder exists while it runs only, as the engine mounts it.
    const std::string merged = "/tmp/crashloop_merged_" + std::to_string(getpid());
    const auto serveRun = [&](int run, bool running) {
        Json::Value served = Served(id, running);
        served["GraphDriver"]["Data"]["MergedDir"] = merged;
        if (running) {
            ::mkdir(merged.c_str(), 0700);
        } else {
            ::rmdir(merged.c_str());
        }
        served["State"]["Restarting"] = !running;
        served["State"]["StartedAt"] = "2026-01-01T00:00:0" + std::to_string(run) + "Z";
        engine.SetContainer(id, served);
        List(running ? std::vector<std::string>{id} : std::vector<std::string>{});
    };
    serveRun(0, true);
    task.Run();  // the first cycle reports Docker present
    task.started = true;
    task.HandleEngineNotice(event("start", id));
    TestKit::SettleInspections(task);  // a new container is inspected on its engine's worker
    ASSERT_TRUE(task.cache.containers.count(id));

    for (int run = 1; run <= 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        serveRun(run - 1, false);
        task.HandleEngineNotice(event("die", id));
        cycle();
        ASSERT_EQ(task.cache.containers.count(id), 1u) << "kept while restarting";
        serveRun(run, true);
        task.HandleEngineNotice(event("start", id));
        cycle();
        ASSERT_EQ(task.cache.containers.count(id), 1u);
    }
    Json::Value counters = task.CountersJson();
    EXPECT_EQ(counters["announced_containers_gone"].asUInt64(), 0u);
    EXPECT_EQ(counters["announced_containers_added"].asUInt64(), 1u) << "added once, at its first start";
    EXPECT_EQ(counters["announced_containers_running_again"].asUInt64(), 4u);

    engine.RemoveContainer(id);
    List({});
    cycle();
    counters = task.CountersJson();
    EXPECT_EQ(counters["announced_containers_gone"].asUInt64(), 1u);
    EXPECT_EQ(task.cache.containers.count(id), 0u);
    ::rmdir(merged.c_str());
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
        task.processTable.procs[pid] = proc;
    }
    task.AddConsumer(Engine::kContainerProcMessageType, "", watcher);

    task.Run();
    watcher->Drain();
    ASSERT_EQ(watcher->procs.size(), 1u);
    EXPECT_FALSE(watcher->procs[0].added);
    EXPECT_EQ(watcher->procs[0].proc->pid, dead);
    ASSERT_EQ(task.processTable.procs.size(), 1u);
    EXPECT_EQ(task.processTable.procs.count(alive), 1u);

    // The next sweep finds nothing more to announce.
    watcher->Clear();
    SDK::TimeUtils::AdvanceTestTimestampMS(30001);
    task.Run();
    watcher->Drain();
    EXPECT_TRUE(watcher->procs.empty());
    EXPECT_EQ(task.processTable.procs.size(), 1u);
}

// The sweep over a table of living and ended processes: exactly the ended
// ones go (a pid now held by a later process counts as ended), each with one
// message in pid order carrying the stored record, and the living ones keep
// their records. It reads /proc while a lookup on another thread holds
// the table's lock for reading, and needs the lock for writing only to erase.
TEST_F(CycleTest, SweepEndsExactlyTheEndedInPidOrderWhileLookupsHoldTheLock)
{
    TestSupport::HeldChild first;
    TestSupport::HeldChild second;
    TestSupport::HeldChild reused;
    ASSERT_GT(first.Pid(), 0);
    ASSERT_GT(second.Pid(), 0);
    ASSERT_GT(reused.Pid(), 0);
    std::map<int, std::shared_ptr<Engine::ContainerProcInfo>> stored;
    const auto store = [&](int pid, uint64_t startTime) {
        auto proc = std::make_shared<Engine::ContainerProcInfo>();
        proc->pid = pid;
        proc->auxValue = startTime;
        proc->containerId = TestKit::Id64('a');
        task.processTable.procs[pid] = proc;
        stored[pid] = proc;
    };
    const int self = static_cast<int>(getpid());
    const std::vector<int> dead{TestKit::DeadPid(), TestKit::DeadPid(), TestKit::DeadPid()};
    for (int pid : dead) {
        store(pid, 1);
    }
    for (int pid : {self, first.Pid(), second.Pid()}) {
        store(pid, TestKit::StartTime(pid));
    }
    store(reused.Pid(), TestKit::StartTime(reused.Pid()) - 1);
    std::set<int> endedPids(dead.begin(), dead.end());
    endedPids.insert(reused.Pid());
    ASSERT_EQ(task.processTable.procs.size(), 7u) << "distinct pids";
    task.AddConsumer(Engine::kContainerProcMessageType, "", watcher);

    // Nothing ended: the sweep ends while the lookup holds on.
    {
        std::map<int, std::shared_ptr<Engine::ContainerProcInfo>> living;
        for (const auto& entry : stored) {
            if (endedPids.count(entry.first) == 0) {
                living.insert(entry);
            }
        }
        Engine::ContainerTask quiet;
        quiet.processTable.procs = living;
        std::atomic<bool> done{false};
        TestSupport::HeldReadLock lookup(quiet.processTable.lock);
        std::thread sweep([&] {
            quiet.processTable.SweepEnded();
            done = true;
        });
        const bool endedWhileHeld = TestSupport::Eventually([&] { return done.load(); }, std::chrono::seconds(10));
        lookup.Release();
        sweep.join();
        EXPECT_TRUE(endedWhileHeld) << "the sweep waited for the lookup";
        EXPECT_EQ(quiet.processTable.procs, living);
    }

    TestSupport::HeldReadLock lookup(task.processTable.lock);
    std::thread sweep([&] { task.processTable.SweepEnded(); });
    lookup.Release();
    sweep.join();
    watcher->Drain();
    std::vector<int> announced;
    for (const auto& event : watcher->procs) {
        EXPECT_FALSE(event.added);
        EXPECT_EQ(event.proc, stored[event.proc->pid]);
        announced.push_back(event.proc->pid);
    }
    EXPECT_EQ(announced, std::vector<int>(endedPids.begin(), endedPids.end()));
    for (const auto& entry : stored) {
        const bool ended = endedPids.count(entry.first) != 0;
        ASSERT_EQ(task.processTable.procs.count(entry.first), ended ? 0u : 1u) << entry.first;
        if (!ended) {
            EXPECT_EQ(task.processTable.procs[entry.first], entry.second);
        }
    }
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

// How long a pass waits, by where the clock stands against the last cycle
// and a retried inspection.
struct PassWaitCase {
    const char* name;
    int64_t lastCycleMs;
    int64_t nowMs;
    int expectedMs;
    bool started = false;
    // When a failed inspection was remembered (its retry is due
    // kFirstDelayMs later); 0 for none.
    int64_t retryRememberedMs = 0;
};

class PassWaitTest : public ::testing::TestWithParam<PassWaitCase> {};

TEST_P(PassWaitTest, WaitsUntilTheNextCycleOrRetryIsDue)
{
    const PassWaitCase& c = GetParam();
    Engine::ContainerTask task;
    task.lastCycleMs = c.lastCycleMs;
    task.started = c.started;
    if (c.retryRememberedMs != 0) {
        SDK::TimeUtils::SetTestTimestampMS(c.retryRememberedMs);
        task.retries.Remember(TestKit::Id64('r'), nullptr);
        SDK::TimeUtils::ClearTestTimestamp();
    }
    EXPECT_EQ(task.PassWaitMs(c.nowMs), c.expectedMs);
}

INSTANTIATE_TEST_SUITE_P(
    Clock, PassWaitTest,
    ::testing::Values(PassWaitCase{"RightAfterACycle", kStartMs, kStartMs, 30001},
                      PassWaitCase{"HalfWay", kStartMs, kStartMs + 15000, 15001},
                      // A cycle needs more than 30000 ms: one more millisecond.
                      PassWaitCase{"AtExactlyThePeriod", kStartMs, kStartMs + 30000, 1},
                      PassWaitCase{"Due", kStartMs, kStartMs + 30001, 0},
                      PassWaitCase{"Overdue", kStartMs, kStartMs + 90000, 0},
                      PassWaitCase{"BeforeTheFirstCycle", 0, kStartMs, 0},
                      // The clock went back an hour: still one cycle period at most.
                      PassWaitCase{"ClockSetBack", kStartMs, kStartMs - 3600000, 30001},
                      PassWaitCase{"RetryDueFirst", kStartMs, kStartMs, 1000, true, kStartMs},
                      PassWaitCase{"RetryOverdue", kStartMs, kStartMs + 5000, 0, true, kStartMs},
                      PassWaitCase{"CycleDueBeforeTheRetry", kStartMs, kStartMs + 29500, 501, true, kStartMs + 29500},
                      // Retries run only once collection has started.
                      PassWaitCase{"RetryBeforeCollectionStarted", kStartMs, kStartMs, 30001, false, kStartMs}),
    [](const ::testing::TestParamInfo<PassWaitCase>& param) { return std::string(param.param.name); });

// The collection task counting its passes.
class CountingTask : public Engine::ContainerTask {
public:
    int Run() override
    {
        ++passes;
        return Engine::ContainerTask::Run();
    }
    std::atomic<int> passes{0};
};

// On its own thread: after the first cycle the task sleeps, however long
// nothing comes; a message wakes it for a pass without a cycle; once the
// clock has passed the period the next message finds the cycle due; the
// cancel ends the wait at once.
TEST(CollectionWaitTest, SleepsUntilTheCycleIsDueOrAMessageComes)
{
    Engine::ContainerTask::cycleCounter = 10;
    SDK::TimeUtils::SetTestTimestampMS(kStartMs);
    // The scripted Docker alone: the host's own Podman, found coming up by
    // its prober, would wake the task once.
    Framework::Engine agent;
    agent.config().setString(Engine::ModuleSettings::kPodmanSocketKey, "");
    TestSupport::ScriptedDockerEngine engine;
    engine.SetSystemInfo(Json::Value(Json::objectValue));
    TestKit::ProbeModule probes;
    Probe* reports = probes.Add("data_comm_report_task");
    CountingTask task;
    engine.SetContainerList(Json::Value(Json::arrayValue));
    task.cache.SetClientFactory(engine.ClientFactory());
    // A record the engine does not know: the first refresh (in the second
    // cycle) removes it.
    const std::string vanished = TestKit::Id64('v');
    TestKit::PutContainer(task, vanished, true, "");
    const auto cached = [&] {
        std::shared_ptr<Engine::ContainerInfo> info;
        return task.GetContainer(vanished, info);
    };
    const auto wake = [&] {
        task.EnqueueMsg(std::make_shared<Engine::ProcsMessage>(TestKit::DeadPid(), Engine::kProcsEventExit, nullptr));
    };

    std::atomic<bool> ended{false};
    std::thread thread([&] {
        task.run();
        ended = true;
    });
    // Stops the task and the test clock also when an assertion ends the
    // test early.
    struct StopAtEnd {
        Engine::ContainerTask& task;
        std::thread& thread;
        ~StopAtEnd()
        {
            task.cancel();
            thread.join();
            SDK::TimeUtils::ClearTestTimestamp();
        }
    } stopAtEnd{task, thread};
    ASSERT_TRUE(TestSupport::Eventually([&] {
        reports->Drain();
        return reports->reports.size() == 1u;
    })) << "first cycle";
    // Longer than any fixed wait a pass ever had: an idle task stays asleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(task.passes.load(), 1);

    wake();
    EXPECT_TRUE(TestSupport::Eventually([&] { return task.passes.load() >= 2; }));
    EXPECT_TRUE(cached()) << "a message pass before the period runs no cycle";

    SDK::TimeUtils::AdvanceTestTimestampMS(Engine::ContainerTask::kCycleMs + 1);
    wake();
    EXPECT_TRUE(TestSupport::Eventually([&] { return !cached(); })) << "the next message found the cycle due";

    task.cancel();
    EXPECT_TRUE(TestSupport::Eventually([&] { return ended.load(); })) << "the cancel ended the wait";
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
