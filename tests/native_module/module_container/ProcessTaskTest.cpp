// The postponed-process task: its pass hands back living processes and drops
// ended ones, and the round trip through the real framework queues.

#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "ProcessTask.h"
#include "sdk/InnerCpuCtrlUtils.h"
#include "sdk/TimeUtils.h"

namespace {

using TestKit::Probe;

std::shared_ptr<Engine::ContainerProcInfo> Record(int pid, const std::string& path = "/bin/sh")
{
    auto proc = std::make_shared<Engine::ContainerProcInfo>();
    proc->pid = pid;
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
        collector = probes.Add("container_collect_task");
        task.eventWaiter.Cancel();
    }

    TestKit::ProbeModule probes;
    Probe* collector = nullptr;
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
    EXPECT_TRUE(task.postponed.empty());

    collector->Clear();
    task.Run();  // an empty pass only waits
    collector->Drain();
    EXPECT_TRUE(collector->procs.empty());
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
    for (int pid : {alive, dead}) {
        collection->ProcsMessageAction(pid, 1, TestKit::MakeProc(pid, TestKit::Id64('b'), "sh", "/bin/sh"));
    }
    // A sleeping process travels both ways and is then discarded.
    collection->ProcsMessageAction(alive, 2, TestKit::MakeProc(alive, TestKit::Id64('b'), "sleep", "/bin/sleep"));
    EXPECT_TRUE(collection->procs.empty()) << "postponed, not stored";

    process->eventWaiter.BulkConsumeMsg(128);
    ASSERT_EQ(process->postponed.size(), 3u);
    process->eventWaiter.Cancel();  // the pass's wait returns at once
    process->Run();
    EXPECT_EQ(collection->eventWaiter.Pending(), 2u) << "the living two come back";
    collection->eventWaiter.BulkConsumeMsg(128);
    watcher->Drain();

    ASSERT_EQ(collection->procs.size(), 1u);
    EXPECT_EQ(collection->procs.begin()->first, alive);
    EXPECT_EQ(collection->procs.begin()->second->processPath, "/bin/sh");
    ASSERT_EQ(watcher->procs.size(), 1u);
    EXPECT_TRUE(watcher->procs[0].added);
    EXPECT_EQ(watcher->procs[0].proc->pid, alive);
}

}  // namespace
