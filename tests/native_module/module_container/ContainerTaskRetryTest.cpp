// Retried inspections of the collection task, driven on the test thread with
// a scripted engine and the utility library's test clock: a container whose
// inspection failed is tried again on its back-off and then announced, with
// its living processes after it, as its first process event would have had
// it; the retry ends when the engine does not know the container or none of
// its processes runs; a pass asks the engine's worker and never waits for an
// answer.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Announcement.h"
#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "framework/Engine.h"
#include "framework/Module.h"
#include "sdk/DockerClient.h"
#include "sdk/ProcessUtils.h"
#include "sdk/TimeUtils.h"
#include "support/ChildProcess.h"
#include "support/ScriptedDockerClient.h"

namespace {

using Outcome = SDK::DockerClient::Outcome;
using TestKit::Probe;
using TestKit::ScriptedFullTask;

constexpr int64_t kT0 = 1700000000000;
constexpr int64_t kFirstDelayMs = Engine::InspectionRetries::kFirstDelayMs;

class RetryTest : public TestKit::TaskTest {
protected:
    void SetUp() override
    {
        SDK::TimeUtils::SetTestTimestampMS(kT0);
        LoadFirstContainer();
        postpone = probes.Add("container_process_timer_task");
        probes.Add("procs_real_task");
        probes.Add("data_comm_report_task");
        watcher = probes.Add("retry_watcher");
        // The process table must be empty whenever a container is announced.
        watcher->onContainer = [this](const Engine::ContainerMessage& message) {
            procsBeforeContainer.push_back(CountProcs(message.containerInfo->containerId));
        };
        task.AddConsumer(Engine::kContainerMessageType, "", watcher);
        task.AddConsumer(Engine::kContainerProcMessageType, "", watcher);
        task.eventWaiter.Cancel();
        ASSERT_TRUE(SDK::ProcessUtils::GetProcessStartTime(self, selfStart));
    }
    void TearDown() override { SDK::TimeUtils::ClearTestTimestamp(); }

    std::shared_ptr<Engine::ProcsMessage::procInfo> Proc(int pid, uint64_t startTime, const std::string& id,
                                                         const std::string& comm)
    {
        auto info = TestKit::MakeProc(pid, id, comm, comm == "runc" ? "/usr/bin/runc" : "/bin/busybox");
        info->auxValue = startTime;
        return info;
    }

    // One process event, then everything the task sent is handled, and the
    // postponed processes are handed back as the postponed-process task
    // would hand back living ones.
    void Event(const std::shared_ptr<Engine::ProcsMessage::procInfo>& info)
    {
        task.ProcsMessageAction(info->pid, 1, info);
        Settle();
    }
    void Retry(int64_t atMs)
    {
        SDK::TimeUtils::SetTestTimestampMS(atMs);
        task.RetryInspections();
        Settle();
    }
    void Settle()
    {
        TestKit::SettleInspections(task);
        postpone->Drain();
        for (const auto& handed : postpone->procs) {
            std::unique_ptr<Engine::ContainerProcMessage> back(Engine::Announcement::Message(true, handed.proc));
            task.Receive(*back);
        }
        postpone->Clear();
        watcher->Drain();
    }

    int CountProcs(const std::string& id) const
    {
        int count = 0;
        for (const auto& event : watcher->procs) count += event.proc->containerId == id ? 1 : 0;
        return count;
    }
    int Announced(const std::string& id) const
    {
        int count = 0;
        for (const auto& event : watcher->containers) count += event.info->containerId == id && event.added ? 1 : 0;
        return count;
    }

    Probe* postpone = nullptr;
    Probe* watcher = nullptr;
    std::vector<int> procsBeforeContainer;
    const int self = static_cast<int>(getpid());
    uint64_t selfStart = 0;
};

struct FailOnceCase {
    const char* name;
    Outcome failure;   // how the first inspection fails
    const char* comm;  // a runtime program is stored at once, others postponed
};

class FailOnceTest : public RetryTest, public ::testing::WithParamInterface<FailOnceCase> {};

TEST_P(FailOnceTest, AnnouncedWithItsProcessWithoutAnyFurtherProcess)
{
    const FailOnceCase& c = GetParam();
    const std::string id = TestKit::Id64('a');
    const std::string path = Serve(id);
    engine.FailNextInspection(id, c.failure);

    Event(Proc(self, selfStart, id, c.comm));
    EXPECT_EQ(engine.RequestCount(path), 1);
    EXPECT_TRUE(watcher->containers.empty());
    EXPECT_TRUE(watcher->procs.empty());
    EXPECT_TRUE(task.retries.Contains(id));

    Retry(kT0 + kFirstDelayMs - 1);
    EXPECT_EQ(engine.RequestCount(path), 1) << "retried before its back-off";

    Retry(kT0 + kFirstDelayMs);
    EXPECT_EQ(engine.RequestCount(path), 2);
    ASSERT_EQ(watcher->containers.size(), 1u);
    EXPECT_TRUE(watcher->containers[0].added);
    const Engine::ContainerState state = Engine::ReadContainerState(*watcher->containers[0].info);
    EXPECT_TRUE(state.running);
    EXPECT_EQ(state.namespaces.count("pid"), 1u) << "namespaces read from the remembered process";
    ASSERT_EQ(watcher->procs.size(), 1u);
    EXPECT_EQ(watcher->procs[0].proc->pid, self);
    // A postponed process is stored under the name it has then.
    EXPECT_EQ(watcher->procs[0].proc->commName,
              Engine::ContainerTask::IsRuntimeCommand(c.comm) ? c.comm : TestKit::CommOf(self));
    EXPECT_EQ(procsBeforeContainer, std::vector<int>{0});
    EXPECT_EQ(task.processTable.procs.count(self), 1u);
    EXPECT_FALSE(task.retries.Contains(id));

    Retry(kT0 + 60000);
    EXPECT_EQ(engine.RequestCount(path), 2) << "nothing left to retry";
    EXPECT_EQ(Announced(id), 1);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailOnceTest,
                         ::testing::Values(FailOnceCase{"Status500Postponed", Outcome::HttpError, "sh"},
                                           FailOnceCase{"Status500Runtime", Outcome::HttpError, "runc"},
                                           FailOnceCase{"BrokenBody", Outcome::BadBody, "sh"},
                                           FailOnceCase{"TimedOut", Outcome::TimedOut, "sh"},
                                           FailOnceCase{"EngineDown", Outcome::EngineDown, "sh"}),
                         [](const ::testing::TestParamInfo<FailOnceCase>& tested) { return tested.param.name; });

struct EndCase {
    const char* name;
    bool removeDocument;    // the engine no longer knows the container: 404
    Outcome secondFailure;  // Ok: the second inspection fails no more
    bool processEnds;       // the remembered process is gone before the retry
    bool asked;             // the retry asks the engine
    bool remembered;        // still in the set afterwards
    int64_t nextDelayMs;    // then due this long after the attempt
};

class RetryEndTest : public RetryTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RetryEndTest, EndsOnlyWhenGoneOrNoProcessRuns)
{
    const EndCase& c = GetParam();
    const std::string id = TestKit::Id64('b');
    const std::string path = Serve(id);
    auto child = std::make_unique<TestSupport::HeldChild>();
    engine.FailNextInspection(id, Outcome::HttpError);
    if (c.secondFailure != Outcome::Ok) {
        engine.FailNextInspection(id, c.secondFailure);
    }
    Event(Proc(child->Pid(), TestKit::StartTime(child->Pid()), id, "sh"));
    ASSERT_TRUE(task.retries.Contains(id));

    if (c.removeDocument) {
        engine.RemoveContainer(id);
    }
    if (c.processEnds) {
        child.reset();
    }
    Retry(kT0 + kFirstDelayMs);
    EXPECT_EQ(engine.RequestCount(path), c.asked ? 2 : 1);
    EXPECT_TRUE(watcher->containers.empty());
    EXPECT_TRUE(watcher->procs.empty());
    EXPECT_EQ(task.retries.Contains(id), c.remembered);
    if (c.remembered) {
        EXPECT_EQ(task.retries.Pending().DueMs(id), kT0 + kFirstDelayMs + c.nextDelayMs);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RetryEndTest,
    ::testing::Values(EndCase{"GoneIs404", true, Outcome::Ok, false, true, false, 0},
                      EndCase{"FailsAgainWaitsLonger", false, Outcome::HttpError, false, true, true, 2000},
                      EndCase{"HeldBackByTheClientKeepsItsDelay", false, Outcome::BackedOff, false, true, true, 1000},
                      EndCase{"ProcessEndedIsNotAsked", false, Outcome::Ok, true, false, false, 0}),
    [](const ::testing::TestParamInfo<EndCase>& tested) { return tested.param.name; });

TEST_F(RetryTest, EveryPassOfTheMainLoopRetriesWhatIsDue)
{
    const std::string id = TestKit::Id64('4');
    const std::string path = Serve(id);
    engine.FailNextInspection(id, Outcome::HttpError);
    task.started = true;  // collection runs; the cycle itself is not under test
    Event(Proc(self, selfStart, id, "sh"));
    task.Run();
    Settle();
    EXPECT_EQ(engine.RequestCount(path), 1);

    SDK::TimeUtils::SetTestTimestampMS(kT0 + kFirstDelayMs);
    task.Run();
    Settle();
    EXPECT_EQ(engine.RequestCount(path), 2);
    EXPECT_EQ(Announced(id), 1);
    EXPECT_EQ(CountProcs(id), 1);
}

TEST_F(RetryTest, AProcessOfAPendingContainerWaitsWithItAndFollowsIt)
{
    const std::string id = TestKit::Id64('c');
    const std::string path = Serve(id);
    TestSupport::HeldChild child;
    engine.FailNextInspection(id, Outcome::TimedOut);
    Event(Proc(self, selfStart, id, "sh"));
    Event(Proc(child.Pid(), TestKit::StartTime(child.Pid()), id, "sh"));
    EXPECT_EQ(engine.RequestCount(path), 1) << "the second process did not ask again";
    EXPECT_EQ(task.retries.Pending().Processes(id).size(), 2u);
    EXPECT_TRUE(watcher->containers.empty());

    Retry(kT0 + kFirstDelayMs);
    EXPECT_EQ(Announced(id), 1);
    EXPECT_EQ(CountProcs(id), 2);
    EXPECT_EQ(procsBeforeContainer, std::vector<int>{0});
}

TEST_F(RetryTest, APassAsksForEveryDueContainerAndATimeOutDelaysNoOther)
{
    const std::string first = TestKit::Id64('d');
    const std::string second = TestKit::Id64('e');
    const std::string third = TestKit::Id64('f');
    for (const std::string& id : {first, second, third}) {
        Serve(id);
        engine.FailNextInspection(id, Outcome::HttpError);
        Event(Proc(self, selfStart, id, "sh"));
    }
    engine.FailNextInspection(first, Outcome::HttpError);
    engine.FailNextInspection(second, Outcome::TimedOut);
    engine.FailNextInspection(third, Outcome::TimedOut);
    engine.ResetCounts();

    // All three are due at once and all three are asked in the one pass.
    Retry(kT0 + kFirstDelayMs);
    for (const std::string& id : {first, second, third}) {
        EXPECT_EQ(engine.RequestCount("/containers/" + id + "/json"), 1);
        EXPECT_TRUE(task.retries.Contains(id));
    }
    // Each waits for its own next back-off; the next pass at the same time
    // asks for nothing.
    Retry(kT0 + kFirstDelayMs);
    EXPECT_EQ(engine.TotalRequests(), 3);
}

TEST_F(RetryTest, APassDoesNotWaitForAnAttemptThatHangs)
{
    const std::string stalled = TestKit::Id64('d');
    const std::string other = TestKit::Id64('e');
    for (const std::string& id : {stalled, other}) {
        Serve(id);
        engine.FailNextInspection(id, Outcome::HttpError);
        Event(Proc(self, selfStart, id, "sh"));
    }
    // The next client the cache makes (the stalled container's retry, which
    // is due first) hangs until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    TestSupport::ScriptedDockerEngine::Factory scripted = engine.ClientFactory();
    task.cache.SetClientFactory([scripted, released, &held] {
        if (!held.exchange(true)) {
            released.wait();
        }
        return scripted();
    });
    const std::string cached = TestKit::Id64('7');
    TestKit::PutContainer(task, cached, true);

    SDK::TimeUtils::SetTestTimestampMS(kT0 + kFirstDelayMs);
    task.RetryInspections();
    // The pass came back while the attempt hangs: a process of a cached
    // container is taken in meanwhile, and the retried containers still wait.
    task.ProcsMessageAction(self, 1, Proc(self, selfStart, cached, "runc"));
    watcher->Drain();
    EXPECT_EQ(CountProcs(cached), 1);
    EXPECT_EQ(task.InspectionsUnderWay(), 2u);
    EXPECT_EQ(Announced(stalled) + Announced(other), 0);

    release.set_value();
    Settle();
    EXPECT_EQ(Announced(stalled), 1);
    EXPECT_EQ(Announced(other), 1);
}

TEST_F(RetryTest, ACapacityRefusalIsNotRetriedAndAFullCacheEndsARetry)
{
    const std::string pending = TestKit::Id64('1');
    Serve(pending);
    engine.FailNextInspection(pending, Outcome::HttpError);
    Event(Proc(self, selfStart, pending, "sh"));
    ASSERT_TRUE(task.retries.Contains(pending));

    for (unsigned n = 0; n < Engine::ContainerCache::kCapacity; ++n) {
        TestKit::PutContainer(task, TestSupport::FullId(n), true);
    }
    const std::string refused = TestKit::Id64('2');
    Serve(refused);
    Event(Proc(self, selfStart, refused, "sh"));
    EXPECT_FALSE(task.retries.Contains(refused)) << "the full cache is no failure of the engine";

    Retry(kT0 + kFirstDelayMs);
    EXPECT_FALSE(task.retries.Contains(pending));
    EXPECT_TRUE(watcher->containers.empty());
    EXPECT_EQ(engine.RequestCount("/containers/" + pending + "/json"), 1);
}

TEST_F(RetryTest, AListedContainerThatFailsIsRetriedWithEveryProcessTheMapGivesIt)
{
    Framework::Engine agent;  // the scan and the retry find "procs_full_task" through it
    auto* full = new ScriptedFullTask();
    Framework::Module scanModule("test_scan_module");
    scanModule.RegisterTask(full, false);
    TestSupport::HeldChild child;

    const std::string good = TestKit::Id64('7');
    const std::string bad = TestKit::Id64('8');
    Serve(good);
    const std::string badPath = Serve(bad);
    List({bad, good});
    engine.FailNextInspection(bad, Outcome::TimedOut);
    full->processes[self] = Proc(self, selfStart, bad, "sh");

    task.dockerConnected = true;
    Engine::ContainerRegisterMessage subscribe;
    subscribe.sender = watcher;
    subscribe.wantContainers = true;
    subscribe.wantProcesses = true;
    task.Receive(subscribe);
    Settle();
    ASSERT_TRUE(task.started);
    // The watcher is a consumer already and gets the start's announcement
    // besides its snapshot: the rest of the list, never the failed one.
    ASSERT_FALSE(watcher->containers.empty()) << "the rest of the list is in the snapshot";
    for (const auto& event : watcher->containers) {
        EXPECT_EQ(event.info->containerId, good);
    }
    EXPECT_EQ(task.retries.Pending().Processes(bad).size(), 1u) << "the scan told its process";

    // A process of it that no event told about (its exec came while the
    // container could not be inspected) is in the map by the time of the retry.
    full->processes[child.Pid()] = Proc(child.Pid(), TestKit::StartTime(child.Pid()), bad, "sh");
    watcher->Clear();
    procsBeforeContainer.clear();
    Retry(kT0 + kFirstDelayMs);
    EXPECT_EQ(engine.RequestCount(badPath), 2);
    ASSERT_EQ(watcher->containers.size(), 1u);
    EXPECT_EQ(watcher->containers[0].info->containerId, bad);
    EXPECT_TRUE(watcher->containers[0].added);
    EXPECT_EQ(CountProcs(bad), 2);
    EXPECT_EQ(procsBeforeContainer, std::vector<int>{0});
    EXPECT_EQ(task.processTable.procs.count(child.Pid()), 1u);
}

TEST_F(RetryTest, AContainerTheEngineDoesNotKnowIsNotRetried)
{
    const std::string unknown = TestKit::Id64('3');  // no document: 404
    Event(Proc(self, selfStart, unknown, "sh"));
    EXPECT_EQ(engine.RequestCount("/containers/" + unknown + "/json"), 1);
    EXPECT_FALSE(task.retries.Contains(unknown));
}

TEST_F(RetryTest, AListedContainerTheEngineDropsIsNotRetried)
{
    const std::string gone = TestKit::Id64('9');
    List({gone});  // listed, no document: 404
    task.dockerConnected = true;
    task.startContainerProcessing();
    EXPECT_TRUE(task.started);
    EXPECT_FALSE(task.retries.Contains(gone));
}

}  // namespace
