// The collection task's side of the process table with real processes: a
// hand-back stored only while its process runs, lookups that never answer a
// pid another process has, command names as they are when stored and after
// a change, and a process refused during a burst stored once there is room.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "HandBackMessage.h"
#include "ProcessTask.h"
#include "process_collect/ProcsMessage.h"
#include "support/ChildProcess.h"

namespace {

using TestKit::Probe;

class TaskTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        postpone = probes.Add("container_process_timer_task");
        collector = TestKit::AddCollector(probes);
        watcher = probes.Add("table_watcher");
        task.AddConsumer(Engine::kContainerProcMessageType, "", watcher);
        TestKit::PutContainer(task, kId, true);
        pass.eventWaiter.Cancel();
        pass.hold = std::chrono::milliseconds(0);  // the pass is driven by hand
    }

    // The record the process collection module gives for child.
    static std::shared_ptr<Engine::ProcsMessage::procInfo> Info(int pid, const char* comm, const char* path)
    {
        auto info = TestKit::MakeProc(pid, kId, comm, path);
        info->auxValue = TestKit::StartTime(pid);
        return info;
    }

    // An exec event of pid that the intake postpones; runs the postponed
    // pass, which finds the process alive, and returns the hand-back it
    // sent, held before the collection task handles it (null: none).
    std::shared_ptr<Engine::ContainerProcInfo> PostponeAndHold(int pid, const char* comm)
    {
        task.ProcsMessageAction(pid, Engine::kProcsEventExec, Info(pid, comm, "/bin/busybox"));
        postpone->Drain();
        for (const auto& event : postpone->procs) {
            Engine::ContainerProcMessage message;
            message.containerProc = event.proc;
            pass.Receive(message);
        }
        postpone->Clear();
        pass.Run();
        collector->Drain();
        std::shared_ptr<Engine::ContainerProcInfo> held;
        if (collector->procs.size() == 1) {
            held = collector->procs[0].proc;
        }
        collector->Clear();
        return held;
    }

    // The held hand-back reaches the collection task as the pass sent it.
    void HandBack(const std::shared_ptr<Engine::ContainerProcInfo>& proc)
    {
        Engine::HandBackMessage message;
        message.procs.push_back(proc);
        EXPECT_EQ(message.MessageHandle(static_cast<Framework::Task*>(&task)), 0);
        watcher->Drain();
    }

    static const std::string kId;
    TestKit::ProbeModule probes;
    Probe* postpone = nullptr;
    TestKit::HandBackProbe* collector = nullptr;
    Probe* watcher = nullptr;
    Engine::ContainerTask task;
    Engine::ProcessTask pass;
};

const std::string TaskTableTest::kId = TestKit::Id64('e');

// What becomes of the process between the postponed pass's check and the
// collection task handling its hand-back.
enum class Meanwhile { LivesOn, Exits, ExitsAndItsEventComesFirst, BecomesAZombie };

struct HandBackCase {
    const char* name;
    Meanwhile meanwhile;
    bool stored;
};

class HandBackTest : public TaskTableTest, public ::testing::WithParamInterface<HandBackCase> {};

TEST_P(HandBackTest, ProcessThatEndedAfterTheCheckIsNeverStoredNorAnswered)
{
    const HandBackCase& c = GetParam();
    TestSupport::HeldChild child;
    ASSERT_GT(child.Pid(), 0);
    const auto held = PostponeAndHold(child.Pid(), "sh");
    ASSERT_NE(held, nullptr) << "the pass found it alive";

    switch (c.meanwhile) {
    case Meanwhile::LivesOn:
        break;
    case Meanwhile::Exits:
        child.Reap();
        break;
    case Meanwhile::ExitsAndItsEventComesFirst:
        child.Reap();
        task.ProcsMessageAction(held->pid, Engine::kProcsEventExit, nullptr);
        break;
    case Meanwhile::BecomesAZombie:
        ASSERT_TRUE(child.EndWithoutReaping());
        break;
    }
    HandBack(held);

    std::shared_ptr<Engine::ContainerProcInfo> found;
    EXPECT_EQ(task.GetContainerProc(held->pid, found), c.stored);
    EXPECT_EQ(task.processTable.procs.count(held->pid), c.stored ? 1u : 0u);
    ASSERT_EQ(watcher->procs.size(), c.stored ? 1u : 0u) << "nothing announced for an ended process";
    if (c.stored) {
        EXPECT_TRUE(watcher->procs[0].added);
        EXPECT_EQ(found, watcher->procs[0].proc);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HandBackTest,
                         ::testing::Values(HandBackCase{"LivesOn", Meanwhile::LivesOn, true},
                                           HandBackCase{"ExitsBeforeItsEvent", Meanwhile::Exits, false},
                                           HandBackCase{"ExitEventFirst", Meanwhile::ExitsAndItsEventComesFirst, false},
                                           HandBackCase{"Zombie", Meanwhile::BecomesAZombie, false}),
                         [](const ::testing::TestParamInfo<HandBackCase>& tested) {
                             return std::string(tested.param.name);
                         });

TEST_F(TaskTableTest, StoredProcessThatEndedIsNotAnsweredBeforeItsExitOrTheSweep)
{
    TestSupport::HeldChild child;
    ASSERT_GT(child.Pid(), 0);
    HandBack(PostponeAndHold(child.Pid(), "sh"));
    std::shared_ptr<Engine::ContainerProcInfo> found;
    ASSERT_TRUE(task.GetContainerProc(child.Pid(), found));

    child.Reap();  // its pid is free for any later process
    std::shared_ptr<Engine::ContainerProcInfo> answer;
    EXPECT_FALSE(task.GetContainerProc(child.Pid(), answer));
    EXPECT_EQ(answer, nullptr);
    task.processTable.SweepEnded();
    watcher->Drain();
    ASSERT_EQ(watcher->procs.size(), 2u);
    EXPECT_FALSE(watcher->procs[1].added) << "the sweep announces it gone";
}

TEST_F(TaskTableTest, StoredUnderTheNameItHasThenAndFollowsALaterChangeSilently)
{
    TestSupport::HeldChild child("cm-renamed");
    ASSERT_GT(child.Pid(), 0);
    // The name read right after exec was the exec'd file's.
    const auto held = PostponeAndHold(child.Pid(), "exe");
    ASSERT_NE(held, nullptr);
    HandBack(held);
    std::shared_ptr<Engine::ContainerProcInfo> found;
    ASSERT_TRUE(task.GetContainerProc(child.Pid(), found));
    EXPECT_EQ(found->commName, "cm-renamed");
    EXPECT_EQ(held->commName, "exe") << "the record handed round was changed";
    ASSERT_EQ(watcher->procs.size(), 1u);
    EXPECT_EQ(watcher->procs[0].proc->commName, "cm-renamed");

    // The kernel reports another name: the stored record follows, in a new
    // record; what was sent stays, and nothing is announced.
    const auto sent = watcher->procs[0].proc;
    auto change = Info(child.Pid(), "cm-worker", "");
    task.ProcsMessageAction(child.Pid(), Engine::kProcsEventComm, change);
    // A change for a process the table does not hold, and one whose start
    // time is another process's, change nothing.
    auto stranger = Info(child.Pid(), "cm-stranger", "");
    stranger->auxValue += 1;
    task.ProcsMessageAction(child.Pid(), Engine::kProcsEventComm, stranger);
    task.ProcsMessageAction(TestKit::DeadPid(), Engine::kProcsEventComm, Info(TestKit::DeadPid(), "x", ""));
    task.ProcsMessageAction(child.Pid(), Engine::kProcsEventComm, nullptr);
    watcher->Drain();

    std::shared_ptr<Engine::ContainerProcInfo> renamed;
    ASSERT_TRUE(task.GetContainerProc(child.Pid(), renamed));
    EXPECT_EQ(renamed->commName, "cm-worker");
    EXPECT_EQ(renamed->processPath, found->processPath);
    EXPECT_EQ(sent->commName, "cm-renamed") << "a sent record was changed";
    EXPECT_EQ(watcher->procs.size(), 1u) << "a name change is not announced";
}

// How the burst ends: its processes' exit events, or only the sweep (the
// events were lost).
struct BurstCase {
    const char* name;
    bool exitEvents;
};

class RefusedDuringBurstTest : public TaskTableTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(RefusedDuringBurstTest, LongLivedProcessRefusedDuringABurstIsStoredAfterIt)
{
    const BurstCase& c = GetParam();
    task.processTable.SetLimit(2);
    // Made first: a held child keeps the release pipes of those made before
    // it open, so the burst ends in reverse order, before this one.
    TestSupport::HeldChild server("cm-server");
    ASSERT_GT(server.Pid(), 0);
    std::vector<std::unique_ptr<TestSupport::HeldChild>> burst;
    for (int i = 0; i < 3; ++i) {
        burst.push_back(std::make_unique<TestSupport::HeldChild>());
        const int pid = burst.back()->Pid();
        ASSERT_GT(pid, 0);
        // Runtime programs are stored at once.
        task.ProcsMessageAction(pid, Engine::kProcsEventExec, Info(pid, "runc", "/usr/bin/runc"));
    }
    ASSERT_EQ(task.processTable.Size(), 3u);
    task.ProcsMessageAction(server.Pid(), Engine::kProcsEventExec, Info(server.Pid(), "runc", "/usr/bin/runc"));
    std::shared_ptr<Engine::ContainerProcInfo> found;
    EXPECT_FALSE(task.GetContainerProc(server.Pid(), found)) << "refused while the table is full";

    for (auto member = burst.rbegin(); member != burst.rend(); ++member) {
        (*member)->Reap();
        if (c.exitEvents) {
            task.ProcsMessageAction((*member)->Pid(), Engine::kProcsEventExit, nullptr);
        }
    }
    if (!c.exitEvents) {
        task.processTable.SweepEnded();
    }
    watcher->Drain();

    ASSERT_TRUE(task.GetContainerProc(server.Pid(), found));
    EXPECT_EQ(found->commName, "cm-server");
    EXPECT_EQ(found->containerId, kId);
    int announced = 0;
    for (const auto& event : watcher->procs) {
        announced += event.added && event.proc->pid == server.Pid() ? 1 : 0;
    }
    EXPECT_EQ(announced, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedDuringBurstTest,
                         ::testing::Values(BurstCase{"ExitEvents", true}, BurstCase{"SweepOnly", false}),
                         [](const ::testing::TestParamInfo<BurstCase>& tested) {
                             return std::string(tested.param.name);
                         });

}  // namespace
