// First inspections off the collection thread, against the fake engine: a
// container whose inspection stalls or drips delays only itself (a cached
// container of the same engine and a new one of another engine are taken in
// meanwhile), its processes wait for it in arrival order, and a container
// that keeps failing while the retry set is full costs no more requests than
// its back-off. The cycle's refresh and the renewal of a cached container
// that did not run are asked of each engine's worker too: an engine that
// stalls delays only its own refresh and that container's processes.

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "DockerApiRuntime.h"
#include "sdk/DockerClient.h"
#include "sdk/TimeUtils.h"
#include "support/Eventually.h"
#include "support/FakeDockerEngine.h"

namespace {

using Engine::ContainerRuntime;
using Fault = TestSupport::FakeDockerEngine::Fault;
using SDK::ProcessUtils;
using TestKit::MakeProc;
using TestKit::Probe;

// A collection task whose Docker and Podman are two fake engines.
class InspectionsTest : public ::testing::Test {
protected:
    InspectionsTest()
    {
        document = TestSupport::DockerFixture("container-first.json");
        const Json::Value image = TestSupport::DockerFixture("image-busybox.json");
        for (TestSupport::FakeDockerEngine* fake : {&docker, &podman}) {
            fake->SetImage(document["Image"].asString(), image);
        }
        std::vector<std::unique_ptr<ContainerRuntime>> engines;
        engines.push_back(std::make_unique<Engine::DockerApiRuntime>(ContainerRuntime::Kind::Docker,
                                                                     docker.SocketPath(), ClientsOf(docker)));
        engines.push_back(std::make_unique<Engine::DockerApiRuntime>(ContainerRuntime::Kind::Podman,
                                                                     podman.SocketPath(), ClientsOf(podman)));
        task.UseRuntimes(std::move(engines));
        for (const char* name : {"container_process_timer_task", "procs_real_task", "data_comm_report_task"}) {
            others.push_back(probes.Add(name));
        }
        watcher = probes.Add("inspections_watcher");
        task.AddConsumer(Engine::kContainerMessageType, "", watcher);
        task.AddConsumer(Engine::kContainerProcMessageType, "", watcher);
        task.eventWaiter.Cancel();
        task.dockerConnected = true;
        task.started = true;
    }
    ~InspectionsTest() override { SDK::DockerClient::ResetFaultStateForTesting(); }

    static Engine::DockerApiRuntime::ClientFactory ClientsOf(TestSupport::FakeDockerEngine& fake)
    {
        const std::string socket = fake.SocketPath();
        return [socket] { return std::make_unique<SDK::DockerClient>(socket); };
    }
    void Serve(TestSupport::FakeDockerEngine& on, const std::string& id)
    {
        Json::Value served = document;
        served["Id"] = id;
        served["State"]["Running"] = true;
        served["State"]["Pid"] = 0;
        served["GraphDriver"]["Data"]["MergedDir"] = "/";
        on.SetContainer(id, served);
    }
    static std::string Path(const std::string& id) { return "/containers/" + id + "/json"; }
    // An exec of a runtime program (stored at once once its container is
    // known) of pid in container id of that engine, handled on this thread.
    void Exec(int pid, const std::string& id, ProcessUtils::CgroupEngine kind = ProcessUtils::CgroupEngine::Docker)
    {
        auto info = MakeProc(pid, id, "runc", "/usr/bin/runc");
        info->containerEngine = kind;
        task.ProcsMessageAction(pid, Engine::kProcsEventExec, info);
    }
    // What the subscriber heard, in order: "+c:<id>" for a container added,
    // "+p:<pid>" for a process added.
    std::vector<std::string> Heard()
    {
        watcher->Drain();
        for (Probe* probe : others) probe->Drain();
        std::vector<std::string> heard;
        for (const auto& entry : watcher->containers) {
            if (entry.added) heard.push_back("+c:" + entry.info->containerId);
        }
        for (const auto& entry : watcher->procs) {
            if (entry.added) heard.push_back("+p:" + std::to_string(entry.proc->pid));
        }
        return heard;
    }
    bool HeardOf(const std::string& what)
    {
        const std::vector<std::string> heard = Heard();
        return std::find(heard.begin(), heard.end(), what) != heard.end();
    }
    // The containers the subscriber heard of as gone, in order.
    std::vector<std::string> HeardGone()
    {
        watcher->Drain();
        std::vector<std::string> gone;
        for (const auto& entry : watcher->containers) {
            if (!entry.added) gone.push_back(entry.info->containerId);
        }
        return gone;
    }
    // Puts a running record of id into the cache as engine's (0: Docker,
    // 1: Podman); the stored record.
    std::shared_ptr<Engine::ContainerInfo> PutOf(int engine, const std::string& id)
    {
        auto record = TestKit::PutContainer(task, id, true);
        record->runtime = task.runtimes.Slots()[static_cast<std::size_t>(engine)].runtime->Name();
        return record;
    }
    bool Cached(const std::string& id)
    {
        std::shared_ptr<Engine::ContainerInfo> info;
        return task.GetContainer(id, info);
    }

    TestSupport::FakeDockerEngine docker;
    TestSupport::FakeDockerEngine podman;
    Json::Value document;
    TestKit::ProbeModule probes;
    Engine::ContainerTask task;
    Probe* watcher = nullptr;
    std::vector<Probe*> others;
    const int base = static_cast<int>(getpid()) + 100;
};

struct StallCase {
    const char* name;
    Fault fault;      // how the stalled container's inspection misbehaves
    int delayMs;      // or how late it answers
    bool storedLate;  // its record arrives in the end
};

class StallTest : public InspectionsTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, AStalledInspectionDelaysOnlyItsOwnContainer)
{
    const StallCase& c = GetParam();
    const std::string stalled = TestKit::Id64('a');
    const std::string cached = TestKit::Id64('b');
    const std::string otherEngine = TestKit::Id64('c');
    Serve(docker, stalled);
    docker.SetFault(Path(stalled), c.fault);
    if (c.delayMs > 0) docker.SetDelayMs(Path(stalled), c.delayMs);
    Serve(podman, otherEngine);
    TestKit::PutContainer(task, cached, true)->runtime = "docker";

    Exec(base + 1, stalled);
    ASSERT_TRUE(TestSupport::Eventually([&] { return docker.RequestCount(Path(stalled)) == 1; }));
    Exec(base + 2, stalled);
    Exec(base + 3, stalled);
    task.ProcsMessageAction(base + 2, Engine::kProcsEventExit, nullptr);  // it ends while it waits

    // Meanwhile a cached container of the same engine is served at once, and
    // a new one of another engine as soon as its own engine answers.
    Exec(base + 4, cached);
    EXPECT_EQ(Heard(), std::vector<std::string>{"+p:" + std::to_string(base + 4)});
    Exec(base + 5, otherEngine, ProcessUtils::CgroupEngine::Podman);
    ASSERT_TRUE(TestSupport::Eventually([&] {
        task.TakeInspections();
        return HeardOf("+p:" + std::to_string(base + 5));
    }));
    EXPECT_EQ(Heard(), (std::vector<std::string>{"+c:" + otherEngine, "+p:" + std::to_string(base + 4),
                                                 "+p:" + std::to_string(base + 5)}));
    EXPECT_FALSE(Cached(stalled)) << "taken in while the other inspection is still stalled";
    EXPECT_TRUE(task.runtimes.First()->worker->IsPending(stalled));
    EXPECT_EQ(docker.RequestCount(Path(stalled)), 1) << "its later processes asked nothing";

    TestKit::SettleInspections(task);
    const std::vector<std::string> heard = Heard();
    if (c.storedLate) {
        // The container first, then its processes in the order they came,
        // the one that ended left out.
        const std::vector<std::string> tail(heard.end() - 3, heard.end());
        EXPECT_TRUE(Cached(stalled));
        EXPECT_TRUE(HeardOf("+c:" + stalled));
        EXPECT_EQ(tail, (std::vector<std::string>{"+p:" + std::to_string(base + 5), "+p:" + std::to_string(base + 1),
                                                  "+p:" + std::to_string(base + 3)}));
    } else {
        // It failed: its living processes wait in the retry set.
        EXPECT_FALSE(Cached(stalled));
        EXPECT_EQ(heard.size(), 3u);
        EXPECT_TRUE(task.retries.Contains(stalled));
    }
}

INSTANTIATE_TEST_SUITE_P(Stalls, StallTest,
                         ::testing::Values(StallCase{"BodyDrips", Fault::SlowDrip, 0, false},
                                           StallCase{"HeadersThenNothing", Fault::HeadersThenStall, 0, false},
                                           StallCase{"AnswersLate", Fault::None, 1000, true}),
                         [](const ::testing::TestParamInfo<StallCase>& tested) { return tested.param.name; });

// The retry set is full of listed containers that could not be inspected;
// another container fails on every inspection while its processes keep
// coming, one every 10 ms for 20 s: the engine sees its requests on the
// back-off's schedule, not one per process event.
TEST_F(InspectionsTest, AFullRetrySetKeepsAFailingContainersBackOff)
{
    constexpr int64_t kT0 = 1700000000000;
    constexpr int64_t kRunMs = 20000;
    constexpr int64_t kEveryMs = 10;
    SDK::TimeUtils::SetTestTimestampMS(kT0);
    std::vector<std::string> listed;
    for (std::size_t n = 0; n < Engine::InspectionRetries::kMaxContainers; ++n) {
        listed.push_back(TestSupport::FullId(static_cast<unsigned>(n)));
    }
    task.retries.RememberListed(listed);
    const std::string failing = TestKit::Id64('f');
    Serve(docker, failing);
    docker.SetFault(Path(failing), Fault::Status500);

    int events = 0;
    for (int64_t at = 0; at < kRunMs; at += kEveryMs, ++events) {
        SDK::TimeUtils::SetTestTimestampMS(kT0 + at);
        Exec(base + static_cast<int>(at % 1000), failing);
        TestKit::SettleInspections(task);
    }
    SDK::TimeUtils::ClearTestTimestamp();

    // The schedule: the first attempt at once, each next one a doubled
    // delay later (capped).
    int scheduled = 0;
    for (int64_t at = 0, delay = Engine::InspectionRetries::kFirstDelayMs; at < kRunMs;
         at += delay, delay = std::min(delay * 2, Engine::InspectionRetries::kMaxDelayMs)) {
        ++scheduled;
    }
    const int requests = docker.RequestCount(Path(failing));
    std::printf("[ figures  ] %d process events, %d requests (back-off allows %d)\n", events, requests, scheduled);
    EXPECT_LE(requests, scheduled);
    EXPECT_GE(requests, 2) << "it is still tried on its schedule";
    EXPECT_FALSE(task.retries.Contains(failing));
    EXPECT_EQ(task.counters.Get(Engine::ModuleCounters::Counter::ProcessesWithoutContainer),
              static_cast<uint64_t>(events))
        << "every process given up is counted";
}

struct RefreshStallCase {
    const char* name;
    Fault fault;    // how Docker's running list misbehaves
    int delayMs;    // or how late it comes
    bool goneLate;  // Docker's answer comes in the end and drops its entry
};
// A failing case is named in the output rather than dumped as bytes.
void PrintTo(const RefreshStallCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class RefreshStallTest : public InspectionsTest, public ::testing::WithParamInterface<RefreshStallCase> {};

// Docker's list stalls during the refresh: Podman's entry that has gone is
// dropped and announced, and a process of a cached Docker container is
// announced, while Docker's refresh is still under way; a second refresh
// does not ask Docker again meanwhile.
TEST_P(RefreshStallTest, AStalledListDelaysOnlyItsOwnEngine)
{
    const RefreshStallCase& c = GetParam();
    const std::string dockerGone = TestKit::Id64('d');
    const std::string dockerRuns = TestKit::Id64('e');
    const std::string podmanGone = TestKit::Id64('p');
    docker.SetContainerList(Json::Value(Json::arrayValue));
    docker.SetFault("/containers/json", c.fault);
    if (c.delayMs > 0) docker.SetDelayMs("/containers/json", c.delayMs);
    podman.SetContainerList(Json::Value(Json::arrayValue));
    PutOf(0, dockerGone);
    PutOf(0, dockerRuns);
    PutOf(1, podmanGone);

    task.RefreshEngines();
    ASSERT_TRUE(TestSupport::Eventually([&] {
        task.TakeInspections();
        return !Cached(podmanGone);
    }));
    EXPECT_EQ(HeardGone(), std::vector<std::string>{podmanGone});
    Exec(base + 1, dockerRuns);
    EXPECT_TRUE(HeardOf("+p:" + std::to_string(base + 1))) << "announced while Docker's list stalls";
    EXPECT_TRUE(Cached(dockerGone)) << "Docker has not answered yet";
    // Docker's worker may reach the engine late on a busy machine: the
    // second refresh comes once the first has asked, and neither then nor
    // after the stall is the list asked again.
    ASSERT_TRUE(TestSupport::Eventually([&] { return docker.RequestCount("/containers/json") >= 1; }))
        << "Docker's list was never asked";
    task.RefreshEngines();
    EXPECT_EQ(docker.RequestCount("/containers/json"), 1) << "one refresh of an engine at a time";

    TestKit::SettleInspections(task);
    EXPECT_EQ(docker.RequestCount("/containers/json"), 1) << "the second refresh queued another list meanwhile";
    EXPECT_EQ(Cached(dockerGone), !c.goneLate);
    // Its process revised its record after the test: the answer no longer
    // concerns the entry.
    EXPECT_TRUE(Cached(dockerRuns));
    const std::vector<std::string> expected =
        c.goneLate ? std::vector<std::string>{podmanGone, dockerGone} : std::vector<std::string>{podmanGone};
    EXPECT_EQ(HeardGone(), expected);
}

INSTANTIATE_TEST_SUITE_P(Stalls, RefreshStallTest,
                         ::testing::Values(RefreshStallCase{"ListDrips", Fault::SlowDrip, 0, false},
                                           RefreshStallCase{"HeadersThenNothing", Fault::HeadersThenStall, 0, false},
                                           RefreshStallCase{"ListComesLate", Fault::None, 500, true}),
                         [](const ::testing::TestParamInfo<RefreshStallCase>& tested) { return tested.param.name; });

// While Docker's refresh is under way, the entry it tests is stored anew (a
// renewal): the answer that it has gone concerns the old record, so the new
// one stays; an untouched entry of the same answer goes.
TEST_F(InspectionsTest, ARefreshRemovesOnlyTheRecordItTested)
{
    const std::string renewed = TestKit::Id64('r');
    const std::string untouched = TestKit::Id64('u');
    docker.SetContainerList(Json::Value(Json::arrayValue));
    docker.SetDelayMs("/containers/json", 300);
    PutOf(0, renewed);
    PutOf(0, untouched);

    task.RefreshEngines();
    ASSERT_TRUE(TestSupport::Eventually([&] { return docker.RequestCount("/containers/json") == 1; }));
    PutOf(0, renewed);
    TestKit::SettleInspections(task);

    EXPECT_TRUE(Cached(renewed));
    EXPECT_FALSE(Cached(untouched));
    EXPECT_EQ(HeardGone(), std::vector<std::string>{untouched});
}

struct RenewalCase {
    const char* name;
    Fault fault;   // how the renewal's inspection misbehaves
    int delayMs;   // or how late it answers
    bool renewed;  // the engine's new record comes in the end
};
// A failing case is named in the output rather than dumped as bytes.
void PrintTo(const RenewalCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class RenewalTest : public InspectionsTest, public ::testing::WithParamInterface<RenewalCase> {};

// A cached container that did not run gets a process: its record is asked
// anew on the worker while a running container's process is announced; its
// own processes wait, then follow the container (told as running again, in
// the renewed record when the engine answered) in the order they came.
TEST_P(RenewalTest, ARenewalThatStallsHoldsUpOnlyItsOwnProcesses)
{
    const RenewalCase& c = GetParam();
    const std::string stopped = TestKit::Id64('s');
    const std::string running = TestKit::Id64('r');
    Serve(docker, stopped);
    docker.SetFault(Path(stopped), c.fault);
    if (c.delayMs > 0) docker.SetDelayMs(Path(stopped), c.delayMs);
    const auto old = TestKit::PutContainer(task, stopped, false);
    old->runtime = "docker";
    PutOf(0, running);

    Exec(base + 1, stopped);
    ASSERT_TRUE(TestSupport::Eventually([&] { return docker.RequestCount(Path(stopped)) == 1; }));
    Exec(base + 2, stopped);
    Exec(base + 3, running);
    EXPECT_EQ(Heard(), std::vector<std::string>{"+p:" + std::to_string(base + 3)})
        << "announced while the renewal is under way, the waiting ones not yet";
    EXPECT_EQ(docker.RequestCount(Path(stopped)), 1) << "its second process asked nothing";

    TestKit::SettleInspections(task);
    EXPECT_EQ(Heard(), (std::vector<std::string>{"+p:" + std::to_string(base + 3), "+p:" + std::to_string(base + 1),
                                                 "+p:" + std::to_string(base + 2)}));
    ASSERT_EQ(watcher->containers.size(), 1u);
    const auto& told = watcher->containers[0];
    EXPECT_FALSE(told.added);
    EXPECT_TRUE(Engine::ReadContainerState(*told.info).running) << "told as running again";
    EXPECT_EQ(told.info->startedAt != old->startedAt, c.renewed);
    EXPECT_FALSE(Engine::ReadContainerState(*old).running) << "the record sent before stays as it was";
}

INSTANTIATE_TEST_SUITE_P(Stalls, RenewalTest,
                         ::testing::Values(RenewalCase{"BodyDrips", Fault::SlowDrip, 0, false},
                                           RenewalCase{"AnswersLate", Fault::None, 500, true}),
                         [](const ::testing::TestParamInfo<RenewalCase>& tested) { return tested.param.name; });

struct ParentCase {
    const char* name;
    Fault fault;    // how the parent's inspection misbehaves
    int delayMs;    // or how late it answers
    bool resolved;  // the parent comes in the end and lends its mode
};
// A failing case is named in the output rather than dumped as bytes.
void PrintTo(const ParentCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class ParentTest : public InspectionsTest, public ::testing::WithParamInterface<ParentCase> {};

// A new container shares the pid namespace of one the cache does not hold,
// whose inspection stalls: the parent is fetched on the worker with the
// container, so a cached container's process is announced meanwhile; the
// container is stored once its parent's answer came, with the parent's mode
// when there was one, the parent stored unannounced.
TEST_P(ParentTest, AStalledParentHoldsUpOnlyItsChild)
{
    const ParentCase& c = GetParam();
    const std::string child = TestKit::Id64('k');
    const std::string parent = TestKit::Id64('m');
    const std::string running = TestKit::Id64('r');
    Serve(docker, child);
    Serve(docker, parent);
    Json::Value childDocument = document;
    childDocument["Id"] = child;
    childDocument["State"]["Pid"] = 0;
    childDocument["GraphDriver"]["Data"]["MergedDir"] = "/";
    childDocument["HostConfig"]["PidMode"] = "container:" + parent;
    docker.SetContainer(child, childDocument);
    Json::Value parentDocument = childDocument;
    parentDocument["Id"] = parent;
    parentDocument["HostConfig"]["PidMode"] = "host";
    docker.SetContainer(parent, parentDocument);
    docker.SetFault(Path(parent), c.fault);
    if (c.delayMs > 0) docker.SetDelayMs(Path(parent), c.delayMs);
    PutOf(0, running);

    Exec(base + 1, child);
    ASSERT_TRUE(TestSupport::Eventually([&] {
        task.TakeInspections();
        return docker.RequestCount(Path(parent)) == 1;
    }));
    Exec(base + 2, running);
    EXPECT_EQ(Heard(), std::vector<std::string>{"+p:" + std::to_string(base + 2)});
    EXPECT_FALSE(Cached(child)) << "it waits for its parent on the worker";

    TestKit::SettleInspections(task);
    EXPECT_EQ(Heard(), (std::vector<std::string>{"+c:" + child, "+p:" + std::to_string(base + 2),
                                                 "+p:" + std::to_string(base + 1)}));
    std::shared_ptr<Engine::ContainerInfo> stored;
    ASSERT_TRUE(task.GetContainer(child, stored));
    EXPECT_EQ(stored->pidMode, c.resolved ? "host" : "");
    EXPECT_EQ(Cached(parent), c.resolved);
    EXPECT_EQ(docker.RequestCount(Path(parent)), 1) << "the parent was asked once, on the worker";
}

INSTANTIATE_TEST_SUITE_P(Stalls, ParentTest,
                         ::testing::Values(ParentCase{"ParentDrips", Fault::SlowDrip, 0, false},
                                           ParentCase{"ParentAnswersLate", Fault::None, 500, true}),
                         [](const ::testing::TestParamInfo<ParentCase>& tested) { return tested.param.name; });

struct LateListCase {
    const char* name;
    Fault fault;  // how the late engine's list misbehaves
    int delayMs;  // or how late it comes
    bool stored;  // the list comes in the end and its container is stored
};
// A failing case is named in the output rather than dumped as bytes.
void PrintTo(const LateListCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class LateListTest : public InspectionsTest, public ::testing::WithParamInterface<LateListCase> {};

// Podman comes up after collection started and its list stalls or comes
// late: it is asked on Podman's worker, so the listing returns at once and a
// cached Docker container's process is announced meanwhile; a list that
// came takes its container in, one that failed leaves Podman to be listed
// again.
TEST_P(LateListTest, ALateEnginesListHoldsUpNothingElse)
{
    const LateListCase& c = GetParam();
    const std::string listed = TestKit::Id64('l');
    const std::string running = TestKit::Id64('r');
    Serve(podman, listed);
    Json::Value list(Json::arrayValue);
    list.append(Json::Value(Json::objectValue))["Id"] = listed;
    podman.SetContainerList(list);
    podman.SetJson("/info", Json::Value(Json::objectValue));
    podman.SetFault("/containers/json", c.fault);
    if (c.delayMs > 0) podman.SetDelayMs("/containers/json", c.delayMs);
    PutOf(0, running);
    Engine::TaskRuntimes::Slot& late = task.runtimes.Slots()[1];
    ASSERT_TRUE(late.runtime->Check());

    task.ListEngine(late);
    EXPECT_TRUE(late.listed) << "its list is under way";
    ASSERT_TRUE(TestSupport::Eventually([&] { return podman.RequestCount("/containers/json") == 1; }));
    Exec(base + 1, running);
    EXPECT_EQ(Heard(), std::vector<std::string>{"+p:" + std::to_string(base + 1)});
    EXPECT_EQ(podman.RequestCount(Path(listed)), 0) << "announced before Podman's list came";
    EXPECT_FALSE(Cached(listed));

    TestKit::SettleInspections(task);
    EXPECT_EQ(Cached(listed), c.stored);
    EXPECT_EQ(HeardOf("+c:" + listed), c.stored);
    EXPECT_EQ(late.listed, c.stored) << "a list that failed is asked again later";
    EXPECT_EQ(podman.RequestCount("/containers/json"), 1);
}

INSTANTIATE_TEST_SUITE_P(Stalls, LateListTest,
                         ::testing::Values(LateListCase{"ListStalls", Fault::HeadersThenStall, 0, false},
                                           LateListCase{"ListComesLate", Fault::None, 500, true}),
                         [](const ::testing::TestParamInfo<LateListCase>& tested) { return tested.param.name; });

// A cached container's start event on its engine's stream: its reader
// inspects it anew and, the record naming a parent the cache does not hold,
// the parent with it; applying the answers on the collection thread asks the
// engine for nothing more, and the renewed record has the parent's mode.
TEST_F(InspectionsTest, AStartEventsAnswersCarryTheParentItsRecordNames)
{
    const std::string child = TestKit::Id64('k');
    const std::string parent = TestKit::Id64('m');
    Json::Value childDocument = document;
    childDocument["Id"] = child;
    childDocument["State"]["Running"] = true;
    childDocument["State"]["Pid"] = 0;
    childDocument["State"]["StartedAt"] = "2026-12-24T10:00:00Z";
    childDocument["GraphDriver"]["Data"]["MergedDir"] = "/";
    childDocument["HostConfig"]["PidMode"] = "container:" + parent;
    docker.SetContainer(child, childDocument);
    Json::Value parentDocument = childDocument;
    parentDocument["Id"] = parent;
    parentDocument["HostConfig"]["PidMode"] = "host";
    docker.SetContainer(parent, parentDocument);
    PutOf(0, child);

    Engine::EngineEventReader::Notice notice;
    notice.kind = Engine::EngineEventReader::Notice::Kind::Event;
    notice.runtime = task.runtimes.First()->runtime->Name();
    notice.event["Type"] = "container";
    notice.event["Action"] = "start";
    notice.event["id"] = child;
    notice.event["Actor"]["ID"] = child;
    std::shared_ptr<const Engine::EngineAnswers> answers;
    std::thread reader(
        [&] { answers = task.AskEngine(notice, *task.runtimes.First()->runtime, [] { return false; }); });
    reader.join();
    ASSERT_TRUE(answers);
    EXPECT_EQ(answers->parents.count(parent), 1u);
    EXPECT_EQ(docker.RequestCount(Path(parent)), 1);

    notice.answers = answers;
    task.HandleEngineNotice(notice);
    EXPECT_EQ(docker.RequestCount(Path(parent)), 1) << "nothing asked on the collection thread";
    std::shared_ptr<Engine::ContainerInfo> renewed;
    ASSERT_TRUE(task.GetContainer(child, renewed));
    EXPECT_EQ(renewed->startedAt, "2026-12-24T10:00:00Z");
    EXPECT_EQ(renewed->pidMode, "host");
    EXPECT_TRUE(Cached(parent));
}

}  // namespace
