// The postponed-process task: its pass hands back living processes and drops
// ended ones, and the round trip through the real framework queues.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "ProcessTask.h"
#include "framework/Module.h"
#include "framework/TaskCondition.h"
#include "sdk/InnerCpuCtrlUtils.h"
#include "sdk/TimeUtils.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ScriptedDockerClient.h"

namespace {

using TestKit::Probe;

// A postponed record of pid, with its start time while it runs.
std::shared_ptr<Engine::ContainerProcInfo> Record(int pid, const std::string& path = "/bin/sh")
{
    auto proc = std::make_shared<Engine::ContainerProcInfo>();
    proc->pid = pid;
    proc->auxValue = TestKit::StartTime(pid);
    proc->containerId = TestKit::Id64('a');
    proc->processPath = path;
    return proc;
}

void Postpone(Engine::ProcessTask& task, std::shared_ptr<Engine::ContainerProcInfo> proc, bool added)
{
    Engine::ContainerProcMessage message;
    message.added = added;  // not read
    message.containerProc = std::move(proc);
    EXPECT_EQ(task.Receive(message), 0);
}

class ProcessTaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        collector = TestKit::AddCollector(probes);
        task.eventWaiter.Cancel();
        task.hold = std::chrono::milliseconds(0);  // the pass is driven by hand
    }

    TestKit::ProbeModule probes;
    TestKit::HandBackProbe* collector = nullptr;
    Engine::ProcessTask task;
};

TEST_F(ProcessTaskTest, PassHandsBackTheLivingOnceAndDropsTheEnded)
{
    const int alive = static_cast<int>(getpid());
    const int dead = TestKit::DeadPid();
    auto living = Record(alive);
    Postpone(task, Record(dead), true);
    Postpone(task, living, false);
    ASSERT_EQ(task.postponed.size(), 2u);

    EXPECT_EQ(task.Run(), 0);
    collector->Drain();
    ASSERT_EQ(collector->procs.size(), 1u);
    EXPECT_TRUE(collector->procs[0].added);
    EXPECT_EQ(collector->procs[0].proc, living);
    EXPECT_EQ(collector->handBacks, 1);
    EXPECT_TRUE(task.postponed.empty());

    collector->Clear();
    task.Run();  // an empty pass only waits
    collector->Drain();
    EXPECT_TRUE(collector->procs.empty());
    EXPECT_EQ(collector->handBacks, 1) << "no message for a pass that hands nothing back";
}

TEST_F(ProcessTaskTest, OnePassHandsBackInOneMessageInTheOrderPostponed)
{
    TestSupport::HeldChild first;
    TestSupport::HeldChild second;
    ASSERT_GT(first.Pid(), 0);
    ASSERT_GT(second.Pid(), 0);
    const std::vector<std::shared_ptr<Engine::ContainerProcInfo>> order{
        Record(second.Pid()), Record(static_cast<int>(getpid())), Record(first.Pid())};
    for (const auto& proc : order) {
        Postpone(task, proc, true);
    }
    Postpone(task, Record(TestKit::DeadPid()), true);
    task.Run();
    collector->Drain();
    EXPECT_EQ(collector->handBacks, 1);
    ASSERT_EQ(collector->procs.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(collector->procs[i].proc, order[i]) << i;
    }
}

TEST_F(ProcessTaskTest, EveryRecordPassesTheThrottleStep)
{
    SDK::InnerCpuCtrlUtils::Configure(true, 0, 0);
    SDK::TimeUtils::SetTestSystemTick(987654321);
    const uint64_t before = SDK::InnerCpuCtrlUtils::AdjustCount();
    for (int i = 0; i < 3; ++i) {
        Postpone(task, Record(TestKit::DeadPid()), true);
    }
    task.Run();
    // The first record finds the tick moved and adjusts; the others find no
    // further elapsed ticks.
    EXPECT_EQ(SDK::InnerCpuCtrlUtils::AdjustCount() - before, 1u);
    SDK::TimeUtils::SetTestSystemTick(987654400);
    Postpone(task, Record(TestKit::DeadPid()), true);
    task.Run();
    EXPECT_EQ(SDK::InnerCpuCtrlUtils::AdjustCount() - before, 2u);
    SDK::TimeUtils::ClearTestSystemTick();
    SDK::InnerCpuCtrlUtils::Configure(false, 0, 0);
}

// The pass holds a postponed process before its liveness test, so a process
// that ends within the hold is never handed back, and one that lives on is
// handed back only once the hold is over.
TEST(ProcessTaskHoldTest, ProcessEndingWithinTheHoldIsNeverHandedBack)
{
    TestKit::ProbeModule probes;
    TestKit::HandBackProbe* collector = TestKit::AddCollector(probes);
    Engine::ProcessTask task;
    task.hold = std::chrono::milliseconds(500);
    TestSupport::HeldChild living;
    TestSupport::HeldChild ending;
    ASSERT_GT(living.Pid(), 0);
    ASSERT_GT(ending.Pid(), 0);
    const auto livingRecord = Record(living.Pid());
    const auto postponedAt = std::chrono::steady_clock::now();
    Postpone(task, Record(ending.Pid()), true);
    Postpone(task, livingRecord, true);
    std::thread pass([&] { task.Run(); });
    ending.Reap();
    const bool endedWithinTheHold = std::chrono::steady_clock::now() - postponedAt < task.hold;
    const bool handedBack = TestSupport::Eventually([&] {
        collector->Drain();
        return collector->handBacks > 0;
    });
    const auto handedBackAfter = std::chrono::steady_clock::now() - postponedAt;
    task.cancel();  // ends the pass's wait for the next record
    pass.join();
    ASSERT_TRUE(handedBack);
    EXPECT_GE(handedBackAfter, task.hold);
    if (!endedWithinTheHold) {
        GTEST_SKIP() << "the machine took longer than the hold to end the child";
    }
    ASSERT_EQ(collector->procs.size(), 1u);
    EXPECT_EQ(collector->procs.front().proc, livingRecord);
}

// A pass that still finds a full batch of records waiting after taking in
// its own does not sleep through its hold, so a storm of postponements does
// not back up behind it; the records not yet held long enough stay
// postponed, untested, beside the new ones.
TEST(ProcessTaskHoldTest, FullQueueSkipsTheSleepWithoutTestingYoungRecords)
{
    TestKit::ProbeModule probes;
    TestKit::HandBackProbe* collector = TestKit::AddCollector(probes);
    Engine::ProcessTask task;
    task.hold = std::chrono::seconds(60);
    Postpone(task, Record(static_cast<int>(getpid())), true);
    for (int i = 0; i < 2 * 128; ++i) {
        auto message = std::make_shared<Engine::ContainerProcMessage>();
        message->added = true;
        message->containerProc = Record(static_cast<int>(getpid()));
        task.EnqueueMsg(message);
    }
    std::atomic<bool> passEnded{false};
    std::thread pass([&] {
        task.Run();
        passEnded = true;
    });
    const bool ended = TestSupport::Eventually([&] { return passEnded.load(); });
    task.cancel();
    pass.join();
    ASSERT_TRUE(ended) << "the pass slept through its hold with a full queue";
    EXPECT_EQ(task.postponed.size(), 1u + 128u) << "one batch taken in";
    EXPECT_EQ(task.postponedAt.size(), task.postponed.size());
    collector->Drain();
    EXPECT_EQ(collector->handBacks, 0) << "a record held for less than the hold was tested";
}

// Postponement and hand-back through the framework's queues: the collection
// task and the process task registered under their names, their queues
// drained on the test thread.
TEST(PostponeRoundTripTest, LivingProcessIsStoredAndAnnouncedAfterThePass)
{
    TestKit::ProbeModule probes;
    Probe* watcher = probes.Add("roundtrip_watcher");
    auto* collection = new Engine::ContainerTask();
    auto* process = new Engine::ProcessTask();
    Framework::Module module("roundtrip_module");
    module.RegisterTask(process, false);
    module.RegisterTask(collection, false);
    collection->AddConsumer(Engine::kContainerProcMessageType, "", watcher);
    TestKit::PutContainer(*collection, TestKit::Id64('b'), true);

    const int alive = static_cast<int>(getpid());
    const int dead = TestKit::DeadPid();
    const auto record = [](int pid, const char* comm, const char* path) {
        auto info = TestKit::MakeProc(pid, TestKit::Id64('b'), comm, path);
        info->auxValue = TestKit::StartTime(pid);
        return info;
    };
    for (int pid : {alive, dead}) {
        collection->ProcsMessageAction(pid, 1, record(pid, "sh", "/bin/sh"));
    }
    // A sleeping process travels both ways and is then discarded.
    TestSupport::HeldChild sleeper;
    ASSERT_GT(sleeper.Pid(), 0);
    collection->ProcsMessageAction(sleeper.Pid(), 2, record(sleeper.Pid(), "sleep", "/bin/sleep"));
    EXPECT_TRUE(collection->processTable.procs.empty()) << "postponed, not stored";

    process->eventWaiter.BulkConsumeMsg(128);
    ASSERT_EQ(process->postponed.size(), 3u);
    process->eventWaiter.Cancel();  // the pass's wait returns at once
    process->hold = std::chrono::milliseconds(0);
    process->Run();
    EXPECT_EQ(collection->eventWaiter.Pending(), 1u) << "the living two come back in one message";
    collection->eventWaiter.BulkConsumeMsg(128);
    watcher->Drain();

    ASSERT_EQ(collection->processTable.procs.size(), 1u);
    EXPECT_EQ(collection->processTable.procs.begin()->first, alive);
    EXPECT_EQ(collection->processTable.procs.begin()->second->processPath, "/bin/sh");
    ASSERT_EQ(watcher->procs.size(), 1u);
    EXPECT_TRUE(watcher->procs[0].added);
    EXPECT_EQ(watcher->procs[0].proc->pid, alive);
}

// The postponed-process task counting its passes.
class CountingProcessTask : public Engine::ProcessTask {
public:
    int Run() override
    {
        ++passes;
        return Engine::ProcessTask::Run();
    }
    std::atomic<int> passes{0};
};

// Both tasks on threads of their own, the process task paced as the module
// paces it. An idle process task sleeps through a wait far longer than any
// fixed rhythm; a process event that arrives afterwards is still postponed,
// handed back at the process task's next pass, stored and announced, and the
// task goes back to sleep. The cancel ends both waits at once.
TEST(PostponeRoundTripTest, RecordAfterALongIdleWaitIsHandedBackAtTheNextPass)
{
    TestKit::ProbeModule probes;
    Probe* watcher = probes.Add("late_record_watcher");
    TestSupport::ScriptedDockerEngine engine;
    engine.SetSystemInfo(Json::Value(Json::objectValue));
    auto* collection = new Engine::ContainerTask();
    auto* process = new CountingProcessTask();
    Framework::TaskCondition::Condition pacing;
    pacing.first = 0;
    pacing.second = 5;
    process->taskCondition.SetTaskCondition(pacing);
    process->conditionEnabled = true;
    Framework::Module module("late_record_module");
    module.RegisterTask(process, false);
    module.RegisterTask(collection, false);
    collection->cache.SetClientFactory(engine.ClientFactory());
    collection->AddConsumer(Engine::kContainerProcMessageType, "", watcher);
    TestKit::PutContainer(*collection, TestKit::Id64('l'), true);

    std::atomic<int> ended{0};
    std::thread collectionThread([&] {
        collection->run();
        ++ended;
    });
    std::thread processThread([&] {
        process->run();
        ++ended;
    });
    // Stops both tasks also when an assertion ends the test early.
    struct StopAtEnd {
        Framework::Task& first;
        Framework::Task& second;
        std::thread& firstThread;
        std::thread& secondThread;
        ~StopAtEnd()
        {
            first.cancel();
            second.cancel();
            firstThread.join();
            secondThread.join();
        }
    } stopAtEnd{*collection, *process, collectionThread, processThread};

    ASSERT_TRUE(TestSupport::Eventually([&] { return process->passes.load() == 1; }));
    // Ten times the rhythm the pass once had: an idle task stays asleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(process->passes.load(), 1);

    TestSupport::HeldChild child;
    ASSERT_GT(child.Pid(), 0);
    auto info = TestKit::MakeProc(child.Pid(), TestKit::Id64('l'), "sh", "/bin/sh");
    info->auxValue = TestKit::StartTime(child.Pid());
    collection->EnqueueMsg(std::make_shared<Engine::ProcsMessage>(child.Pid(), Engine::kProcsEventExec, info));
    const auto announced = [&] {
        watcher->Drain();
        return !watcher->procs.empty();
    };
    ASSERT_TRUE(TestSupport::Eventually(announced)) << "the late record was lost";
    ASSERT_EQ(watcher->procs.size(), 1u);
    EXPECT_TRUE(watcher->procs[0].added);
    EXPECT_EQ(watcher->procs[0].proc->pid, child.Pid());
    // The first pass was woken by the record; the second handed it back and
    // sleeps again.
    EXPECT_EQ(process->passes.load(), 2);

    collection->cancel();
    process->cancel();
    EXPECT_TRUE(TestSupport::Eventually([&] { return ended.load() == 2; })) << "the cancel ended the waits";
}

// One process in one situation, with whether the module must still take it
// for the process its record describes.
struct LivenessCase {
    const char* name;
    // Makes the situation; returns the record's pid and sets its start time.
    std::function<int(std::shared_ptr<void>& keep, uint64_t& startTime)> arrange;
    bool alive;
};

class LivenessTest : public ::testing::TestWithParam<LivenessCase> {};

// The sweep of the stored processes and the postponed-process pass agree:
// both end exactly the records whose process has ended, including one whose
// pid another process has now.
TEST_P(LivenessTest, SweepAndPostponedPassEndExactlyTheDeadOnes)
{
    const LivenessCase& c = GetParam();
    std::shared_ptr<void> keep;
    uint64_t startTime = 0;
    const int pid = c.arrange(keep, startTime);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_GT(pid, 0);
    auto proc = std::make_shared<Engine::ContainerProcInfo>();
    proc->pid = pid;
    proc->auxValue = startTime;
    proc->containerId = TestKit::Id64('c');
    proc->processPath = "/bin/sh";

    TestKit::ProbeModule probes;
    Probe* watcher = probes.Add("liveness_watcher");
    Probe* collector = TestKit::AddCollector(probes);
    Engine::ContainerTask task;
    task.AddConsumer(Engine::kContainerProcMessageType, "", watcher);
    task.processTable.procs[pid] = proc;
    task.processTable.SweepEnded();
    watcher->Drain();
    EXPECT_EQ(task.processTable.procs.count(pid), c.alive ? 1u : 0u) << "sweep";
    ASSERT_EQ(watcher->procs.size(), c.alive ? 0u : 1u);
    if (!c.alive) {
        EXPECT_FALSE(watcher->procs[0].added);
        EXPECT_EQ(watcher->procs[0].proc, proc);
    }

    Engine::ProcessTask pass;
    pass.eventWaiter.Cancel();
    pass.hold = std::chrono::milliseconds(0);
    Postpone(pass, proc, true);
    pass.Run();
    collector->Drain();
    EXPECT_EQ(collector->procs.size(), c.alive ? 1u : 0u) << "postponed pass";
}

int StartHeld(std::shared_ptr<void>& keep, uint64_t& startTime, std::shared_ptr<TestSupport::HeldChild> child)
{
    keep = child;
    startTime = TestKit::StartTime(child->Pid());
    EXPECT_NE(startTime, 0u);
    return child->Pid();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LivenessTest,
    ::testing::Values(LivenessCase{"Running",
                                   [](std::shared_ptr<void>& keep, uint64_t& startTime) {
                                       return StartHeld(keep, startTime, std::make_shared<TestSupport::HeldChild>());
                                   },
                                   true},
                      // The record's process ended and the kernel gave its pid to the
                      // process running now, which started later.
                      LivenessCase{"PidReusedByAnotherProcess",
                                   [](std::shared_ptr<void>& keep, uint64_t& startTime) {
                                       const int pid =
                                           StartHeld(keep, startTime, std::make_shared<TestSupport::HeldChild>());
                                       startTime -= 1;
                                       return pid;
                                   },
                                   false},
                      LivenessCase{"MainThreadExitedSecondThreadRuns",
                                   [](std::shared_ptr<void>& keep, uint64_t& startTime) {
                                       auto child = std::make_shared<TestSupport::MainThreadExitedChild>();
                                       keep = child;
                                       startTime = TestKit::StartTime(child->Pid());
                                       EXPECT_TRUE(child->WaitForMainThreadExit()) << "the main thread did not exit";
                                       return child->Pid();
                                   },
                                   true},
                      LivenessCase{"ExitedNotReaped",
                                   [](std::shared_ptr<void>& keep, uint64_t& startTime) {
                                       auto child = std::make_shared<TestSupport::HeldChild>();
                                       const int pid = StartHeld(keep, startTime, child);
                                       EXPECT_TRUE(child->EndWithoutReaping());
                                       return pid;
                                   },
                                   false},
                      LivenessCase{"ExitedAndReaped",
                                   [](std::shared_ptr<void>& keep, uint64_t& startTime) {
                                       auto child = std::make_shared<TestSupport::HeldChild>();
                                       const int pid = StartHeld(keep, startTime, child);
                                       child->Reap();
                                       return pid;
                                   },
                                   false}),
    [](const ::testing::TestParamInfo<LivenessCase>& param) { return std::string(param.param.name); });

}  // namespace
