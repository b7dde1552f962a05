// The senders of register messages: a sender destroyed while its message
// waited, the module's own tasks as senders, the start of collection for any
// subscriber's flags, and the order of subscription and snapshot. The
// collection task and the postponed-process task are registered with the
// framework here, as the module registers them, and their queues are drained
// by the test.

#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerMessages.h"
#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "ProcessTask.h"
#include "framework/MessageBus.h"
#include "framework/Module.h"
#include "support/LogCapture.h"
#include "support/ScriptedDockerClient.h"

namespace {

using TestKit::Probe;

class SenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine.SetSystemInfo(Json::Value(Json::objectValue));
        engine.SetContainerList(Json::Value(Json::arrayValue));
        task = new Engine::ContainerTask();
        task->cache.SetClientFactory(engine.ClientFactory());
        processTask = new Engine::ProcessTask();
        module.RegisterTask(processTask, false);
        module.RegisterTask(task, false);
        real = probes.Add("procs_real_task");
        reports = probes.Add("data_comm_report_task");
        bystander = probes.Add("sender_bystander");
        task->SendContainerHost();  // Docker is reachable
        ASSERT_TRUE(task->IsDockerConnected());
        Drain();
        record = TestKit::PutContainer(*task, TestKit::Id64('a'), true);
        proc = std::make_shared<Engine::ContainerProcInfo>();
        proc->pid = static_cast<int>(getpid());
        proc->containerId = TestKit::Id64('a');
        proc->processPath = "/bin/sh";
        task->processTable.procs[proc->pid] = proc;
    }
    void TearDown() override
    {
        // The queues may still hold messages whose records the test owns.
        Drain();
    }

    void Drain()
    {
        for (int round = 0; round < 4; ++round) {
            task->eventWaiter.BulkConsumeMsg(1 << 20);
            processTask->eventWaiter.BulkConsumeMsg(1 << 20);
            for (Probe* probe : {real, reports, bystander}) {
                probe->Drain();
            }
        }
    }

    // Hands the collection task a register message of sender, as its
    // queue would; the handler's result.
    int Subscribe(Framework::Task* sender, bool containers, bool processes)
    {
        Engine::ContainerRegisterMessage message;
        message.sender = sender;
        message.wantContainers = containers;
        message.wantProcesses = processes;
        return task->Receive(message);
    }

    // How many tasks a container and a container process message published
    // now reach.
    int Receivers(int type)
    {
        Framework::Message* message = type == Engine::kContainerMessageType
                                          ? static_cast<Framework::Message*>(new Engine::ContainerMessage())
                                          : new Engine::ContainerProcMessage();
        return task->SendMsg(type, "", message);
    }

    TestSupport::ScriptedDockerEngine engine;
    TestKit::ProbeModule probes;
    Framework::Module module{"sender_test_module"};
    Engine::ContainerTask* task = nullptr;
    Engine::ProcessTask* processTask = nullptr;
    Probe* real = nullptr;
    Probe* reports = nullptr;
    Probe* bystander = nullptr;
    std::shared_ptr<Engine::ContainerInfo> record;
    std::shared_ptr<Engine::ContainerProcInfo> proc;
};

// The register message waits in the collection task's queue while its
// sender is destroyed. Handling it must not touch the sender: with the
// logger at debug level every line that names it would read freed memory
// (AddressSanitizer: heap-use-after-free), and a subscription would make
// every later announcement write into it.
TEST_F(SenderTest, SenderDestroyedWhileItsMessageWaitsIsIgnored)
{
    TestSupport::LogCapture log;
    auto* gone = new Probe("sender_gone");
    Framework::MessageBus::Instance().RegisterTask(gone);
    auto* message = new Engine::ContainerRegisterMessage();
    message->sender = gone;
    message->wantContainers = true;
    message->wantProcesses = true;
    ASSERT_EQ(gone->SendDirectMsg("container_collect_task", message), 1);
    delete gone;

    EXPECT_EQ(task->eventWaiter.BulkConsumeMsg(128), 1);
    EXPECT_EQ(log.Count("register msg from a task that is not registered, ignored"), 1);
    EXPECT_EQ(log.Count("got register msg"), 0);
    EXPECT_EQ(log.Count("to watcher"), 0);
    EXPECT_EQ(log.Count("audit notification to"), 0);
    EXPECT_FALSE(task->started);
    EXPECT_EQ(Receivers(Engine::kContainerMessageType), 0);
    EXPECT_EQ(Receivers(Engine::kContainerProcMessageType), 0);

    // A null sender is refused the same way.
    log.Clear();
    EXPECT_EQ(Subscribe(nullptr, true, true), 0);
    EXPECT_EQ(log.Count("register msg from a task that is not registered, ignored"), 1);
    EXPECT_FALSE(task->started);
}

// The sender goes away in the middle of its snapshot, right after the first
// container (or process) was logged for it. The rest of the snapshot names it
// by the name copied while it was registered (a read through the pointer
// would be a use after free), the framework refuses every later send to it
// and its subscription to the other type.
struct VanishCase {
    const char* name;
    const char* firstLine;  // the log line after which the sender goes away
    bool containers;
    bool processes;
};

class VanishingSenderTest : public SenderTest, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(VanishingSenderTest, GoesAwayDuringItsSnapshot)
{
    const VanishCase& c = GetParam();
    TestKit::PutContainer(*task, TestKit::Id64('b'), true);
    auto second = std::make_shared<Engine::ContainerProcInfo>(*proc);
    second->pid = proc->pid + 1;
    task->processTable.procs[second->pid] = second;

    TestSupport::LogCapture log;
    auto* sender = new Probe("sender_vanishing");
    Framework::MessageBus::Instance().RegisterTask(sender);
    log.OnEntry([&](const TestSupport::LogCapture::Entry& entry) {
        if (sender != nullptr && entry.text.find(c.firstLine) != std::string::npos) {
            delete sender;  // on the collection thread, between two sends
            sender = nullptr;
        }
    });
    EXPECT_EQ(Subscribe(sender, c.containers, c.processes), 0);
    log.OnEntry(nullptr);
    ASSERT_EQ(sender, nullptr) << "the snapshot logged no line for the sender";

    // Both containers or both processes are logged, with the copied name;
    // once the sender is gone no further snapshot starts.
    EXPECT_EQ(log.Count(std::string(c.firstLine) + "sender_vanishing"), 2);
    if (c.containers) {
        EXPECT_EQ(log.Count("audit notification to "), 0);
    }
    EXPECT_EQ(Receivers(Engine::kContainerMessageType), 0);
    EXPECT_EQ(Receivers(Engine::kContainerProcMessageType), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Snapshots, VanishingSenderTest,
    ::testing::Values(VanishCase{"DuringTheContainerSnapshot", "to watcher ", true, true},
                      VanishCase{"DuringTheProcessSnapshot", "audit notification to ", false, true}),
    [](const ::testing::TestParamInfo<VanishCase>& param) { return std::string(param.param.name); });

// Either of the module's own tasks as a subscriber would receive its own
// announcements: the collection task would store every exited process again
// (its hand-back handler does not read added), and the postponed-process
// task would hand every new process round between the two tasks for ever.
struct OwnTaskCase {
    const char* name;
    bool collectionTask;  // else the postponed-process task
};

class OwnTaskTest : public SenderTest, public ::testing::WithParamInterface<OwnTaskCase> {};

TEST_P(OwnTaskTest, IsRefusedWithALogLine)
{
    Framework::Task* sender = GetParam().collectionTask ? static_cast<Framework::Task*>(task) : processTask;
    TestSupport::LogCapture log;
    EXPECT_EQ(Subscribe(sender, true, true), 0);
    EXPECT_EQ(log.Count("register msg from the module's own task " + sender->GetName() + ", refused"), 1);
    EXPECT_EQ(log.Count("got register msg"), 0);
    EXPECT_FALSE(task->started);
    Drain();
    EXPECT_TRUE(processTask->postponed.empty()) << "no snapshot reached the postponed-process task";

    // A process that ends is announced gone and stays gone; a new one is
    // announced and reaches no postponement.
    task->processTable.Exit(proc->pid);
    auto fresh = std::make_shared<Engine::ContainerProcInfo>(*proc);
    fresh->pid = proc->pid + 1;
    task->processTable.Store(fresh);
    Drain();
    EXPECT_EQ(task->processTable.procs.count(proc->pid), 0u) << "the exit was stored again";
    EXPECT_TRUE(processTask->postponed.empty()) << "the new process went to the postponed-process task";
    EXPECT_EQ(Receivers(Engine::kContainerMessageType), 0);
    EXPECT_EQ(Receivers(Engine::kContainerProcMessageType), 0);
}

INSTANTIATE_TEST_SUITE_P(Senders, OwnTaskTest,
                         ::testing::Values(OwnTaskCase{"CollectionTaskItself", true},
                                           OwnTaskCase{"PostponedProcessTask", false}),
                         [](const ::testing::TestParamInfo<OwnTaskCase>& param) {
                             return std::string(param.param.name);
                         });

// Every register message of a real subscriber starts collection when it has
// not started, whatever its flags, withdrawals included.
struct StartFlagsCase {
    const char* name;
    bool containers;
    bool processes;
};

class StartFlagsTest : public SenderTest, public ::testing::WithParamInterface<StartFlagsCase> {};

TEST_P(StartFlagsTest, AnyFlagsStartCollectionOnce)
{
    const StartFlagsCase& c = GetParam();
    ASSERT_FALSE(task->started);
    EXPECT_EQ(Subscribe(bystander, c.containers, c.processes), 0);
    Drain();
    EXPECT_TRUE(task->started);
    EXPECT_EQ(real->registrations, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Receivers(Engine::kContainerMessageType), c.containers ? 1 : 0);
    EXPECT_EQ(Receivers(Engine::kContainerProcMessageType), c.processes ? 1 : 0);

    real->Clear();
    EXPECT_EQ(Subscribe(bystander, c.containers, c.processes), 0);
    Drain();
    EXPECT_TRUE(real->registrations.empty()) << "started once";
}

INSTANTIATE_TEST_SUITE_P(Flags, StartFlagsTest,
                         ::testing::Values(StartFlagsCase{"Both", true, true},
                                           StartFlagsCase{"ContainersOnly", true, false},
                                           StartFlagsCase{"ProcessesOnly", false, true},
                                           StartFlagsCase{"NeitherWithdrawsAndStillStarts", false, false}),
                         [](const ::testing::TestParamInfo<StartFlagsCase>& param) {
                             return std::string(param.param.name);
                         });

// A watcher that checks, at the moment the first snapshot message of a type
// is queued for it, whether it already is a consumer of that type: another
// thread publishes a marker of that type and counts who it reaches. Were the
// snapshot sent before the subscription, an announcement published in that
// gap would reach no one.
class SnapshotWitness : public Probe {
public:
    SnapshotWitness() : Probe("sender_snapshot_witness") {}

    int EnqueueMsg(const std::shared_ptr<Framework::Message>& message) override
    {
        if (!probing_.load()) {
            const int type = dynamic_cast<Engine::ContainerMessage*>(message.get()) != nullptr       ? 1
                             : dynamic_cast<Engine::ContainerProcMessage*>(message.get()) != nullptr ? 2
                                                                                                     : 0;
            if (type != 0 && subscribedAtSnapshot.count(type) == 0) {
                // The sender holds the bus's read lock here; a second reader
                // on another thread may take it as well.
                probing_ = true;
                int reached = 0;
                std::thread([&] {
                    Framework::Message* marker = type == 1
                                                     ? static_cast<Framework::Message*>(new Engine::ContainerMessage())
                                                     : new Engine::ContainerProcMessage();
                    reached = Framework::MessageBus::Instance().Publish(type, "", marker);
                }).join();
                probing_ = false;
                subscribedAtSnapshot[type] = reached;
            }
        }
        return Probe::EnqueueMsg(message);
    }

    // Per message type: how many tasks the marker reached (1: this one).
    std::map<int, int> subscribedAtSnapshot;

private:
    std::atomic<bool> probing_{false};
};

TEST_F(SenderTest, TheSubscriptionComesBeforeTheSnapshot)
{
    auto* witness = new SnapshotWitness();
    probes.RegisterTask(witness, false);
    EXPECT_EQ(Subscribe(witness, true, true), 0);
    Drain();
    witness->Drain();
    EXPECT_EQ(witness->subscribedAtSnapshot, (std::map<int, int>{{1, 1}, {2, 1}}));
    // The snapshot itself: the running container and the stored process,
    // besides the two markers.
    EXPECT_EQ(witness->containers.size(), 2u);
    EXPECT_EQ(witness->procs.size(), 2u);
}

}  // namespace
