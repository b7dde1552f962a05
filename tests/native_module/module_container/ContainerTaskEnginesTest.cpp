// The collection task with two engines at once, Docker and Podman, each a
// scripted engine: every container is inspected, retried and streamed by its
// own engine alone, and an engine that goes leaves the other fully served.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "DockerApiRuntime.h"
#include "framework/Engine.h"
#include "sdk/DockerClient.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FakeDockerEngine.h"
#include "support/UnlistenedSocket.h"

namespace {

using Engine::ContainerRuntime;
using Engine::EngineEventReader;
using SDK::ProcessUtils;
using TestKit::MakeProc;
using TestKit::Probe;

// Drives the collection task by calling its handlers straight from the test's thread, then checks
// three things against each other: what the cache holds, which engine received requests, and which
// containers a subscribed probe was sent. A test first states what an engine serves, then hands in
// a process or an engine notice; the inspections that follow are settled and the probes drained
// before anything is checked. EnginesTest holds this sequence for the scripted Docker and Podman
// pair, and later fixtures add outages, event spellings and candidates that need confirming.
// HungEngineTest stands apart, with Podman behind a real socket and a prober whose notices the
// test must consume itself.
class EnginesTest : public TestKit::TaskTest {
protected:
    // Replaces the task's runtimes with the scripted pair, then subscribes the watcher, so its
    // containers count only what the tests themselves cause. Docker goes first in the list, an
    // order the counters' JSON repeats.
    void SetUp() override
    {
        LoadFirstContainer();
        podman.SetSystemInfo(Json::Value(Json::objectValue));
        // Both engines serve the same base document, so Podman needs its image as well; each
        // engine answers only from what it was given itself.
        podman.SetImage(document["Image"].asString(), TestSupport::DockerFixture("image-busybox.json"));
        std::vector<std::unique_ptr<ContainerRuntime>> engines;
        engines.push_back(std::make_unique<Engine::DockerApiRuntime>(ContainerRuntime::Kind::Docker, "/docker.sock",
                                                                     engine.ClientFactory()));
        // Pods are asked on the socket itself: one nobody serves.
        engines.push_back(std::make_unique<Engine::DockerApiRuntime>(
            ContainerRuntime::Kind::Podman, TestSupport::kMissingSocket, podman.ClientFactory()));
        task.UseRuntimes(std::move(engines));
        watcher = probes.Add("engines_watcher");
        for (const char* name : {"container_process_timer_task", "procs_real_task", "data_comm_report_task"}) {
            others.push_back(probes.Add(name));
        }
        task.AddConsumer(Engine::kContainerMessageType, "", watcher);
        task.eventWaiter.Cancel();
        // Set by hand because these tests send no report, and the report is what tests Docker's
        // connection.
        task.dockerConnected = true;
        task.started = true;
    }
    // Inspections are settled first, so that the containers they announce are already waiting when
    // the probes are drained. In the other order a count of the watcher's containers could come up
    // short.
    void DrainAll()
    {
        TestKit::SettleInspections(task);
        watcher->Drain();
        for (Probe* probe : others) probe->Drain();
    }
    // Puts a container on one chosen engine only, so a request sent to the wrong one cannot find
    // it there.
    void Serve(TestSupport::ScriptedDockerEngine& on, const std::string& id, bool running = true)
    {
        Json::Value served = Served(id, running);
        // A main pid of 0 keeps the base document's own pid out of the test, where that number
        // could belong to an unrelated process of the machine.
        served["State"]["Pid"] = 0;
        on.SetContainer(id, served);
    }
    // Hands the process straight to the task's handler and returns only once its inspections are
    // settled and the probes drained, so callers can check results at once, without polling.
    void Process(int pid, const std::string& id, ProcessUtils::CgroupEngine kind)
    {
        auto info = MakeProc(pid, id, "runc", "/usr/bin/runc");
        // The engine named here, not the id, decides which runtime is asked. It has to be set
        // before the handler sees the process.
        info->containerEngine = kind;
        task.ProcsMessageAction(pid, 1, info);
        DrainAll();
    }
    // Builds the notice an event reader would deliver. The runtime's name ties the event to its
    // engine, since the event body carries only type, action and id.
    void Event(const std::string& runtime, const std::string& action, const std::string& id)
    {
        EngineEventReader::Notice notice;
        notice.kind = EngineEventReader::Notice::Kind::Event;
        notice.runtime = runtime;
        notice.event["Type"] = "container";
        notice.event["Action"] = action;
        notice.event["id"] = id;
        task.HandleEngineNotice(notice);
        DrainAll();
    }
    // The lookup's own result is dropped: info starts out null, so a null return is how the tests
    // read "not cached".
    std::shared_ptr<Engine::ContainerInfo> Cached(const std::string& id)
    {
        std::shared_ptr<Engine::ContainerInfo> info;
        task.GetContainer(id, info);
        return info;
    }
    // The path an inspection requests, used as the key when asking an engine how often a container
    // was inspected.
    static std::string Path(const std::string& id) { return "/containers/" + id + "/json"; }

    TestSupport::ScriptedDockerEngine podman;
    Probe* watcher = nullptr;
    std::vector<Probe*> others;
    const std::string dockerId = TestKit::Id64('d');
    const std::string podmanId = TestKit::Id64('e');
};

// Each process goes to the engine its cgroup names: the record comes from
// that engine alone, carries its runtime, and the other engine is never asked
// about it.
TEST_F(EnginesTest, EachContainerIsInspectedByItsOwnEngineAlone)
{
    Serve(engine, dockerId);
    Serve(podman, podmanId);
    Process(101, dockerId, ProcessUtils::CgroupEngine::Docker);
    Process(102, podmanId, ProcessUtils::CgroupEngine::Podman);

    ASSERT_TRUE(Cached(dockerId));
    ASSERT_TRUE(Cached(podmanId));
    EXPECT_EQ(Cached(dockerId)->runtime, "docker");
    EXPECT_EQ(Cached(podmanId)->runtime, "podman");
    // The cross counts matter as much as the records: a task that tried both engines in turn would
    // cache the same two containers, but would leave a request here.
    EXPECT_EQ(engine.RequestCount(Path(podmanId)), 0);
    EXPECT_EQ(podman.RequestCount(Path(dockerId)), 0);
    EXPECT_EQ(watcher->containers.size(), 2u);

    // The runtimes are described in the order they were given to UseRuntimes, so index 1 is
    // Podman. It inspected one container, hence a count of 1 and not the 2 of both engines
    // together.
    const Json::Value described = task.CountersJson()["runtimes"];
    ASSERT_EQ(described.size(), 2u);
    EXPECT_EQ(described[0]["kind"].asString(), "docker");
    EXPECT_EQ(described[1]["kind"].asString(), "podman");
    EXPECT_EQ(described[1]["inspections"].asUInt64(), 1u) << "each engine counts its own";
}

// A process of an engine the task does not watch is counted as without
// container and sent to no engine (no 404 storms on Docker).
TEST_F(EnginesTest, AProcessOfAnEngineNotWatchedAsksNobody)
{
    std::vector<std::unique_ptr<ContainerRuntime>> dockerOnly;
    dockerOnly.push_back(std::make_unique<Engine::DockerApiRuntime>(ContainerRuntime::Kind::Docker, "/docker.sock",
                                                                    engine.ClientFactory()));
    // Takes the place of the pair that SetUp installed, leaving no runtime for Podman's cgroups.
    task.UseRuntimes(std::move(dockerOnly));
    // Docker is made to know the Podman id, so a process sent there by mistake would end in a
    // cached record and not just in a failed request.
    Serve(engine, podmanId);
    // Pids 200 to 204 share one container id, and the counter must still reach 5: it counts
    // processes, not containers.
    for (int pid = 200; pid < 205; ++pid) {
        Process(pid, podmanId, ProcessUtils::CgroupEngine::Podman);
    }
    EXPECT_EQ(engine.TotalRequests(), 0);
    EXPECT_FALSE(Cached(podmanId));
    EXPECT_EQ(task.counters.Get(Engine::ModuleCounters::Counter::ProcessesWithoutContainer), 5u);
}

// Podman's event spellings act as Docker's, on the engine that sent them:
// "died" marks the record not running, "remove" removes it.
struct SpellingCase {
    const char* name;
    const char* action;
    // Whether the record is still in the cache after the event.
    bool cached;
    // Looked at only when the record stays cached; for the removing actions there is no record to
    // read it from.
    bool running;
};

class SpellingTest : public EnginesTest, public ::testing::WithParamInterface<SpellingCase> {};

// The container is cached through a process first and that is asserted, as otherwise the removing
// cases would pass on a cache that never held it.
TEST_P(SpellingTest, PodmansActionsActAsDockers)
{
    const SpellingCase& c = GetParam();
    Serve(podman, podmanId);
    Process(102, podmanId, ProcessUtils::CgroupEngine::Podman);
    ASSERT_TRUE(Cached(podmanId));
    Event("podman", c.action, podmanId);
    // An assertion that ends the test on a mismatch, because the next check dereferences the
    // record.
    ASSERT_EQ(Cached(podmanId) != nullptr, c.cached);
    if (c.cached) {
        EXPECT_EQ(Cached(podmanId)->running, c.running);
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, SpellingTest,
                         ::testing::Values(SpellingCase{"Died", "died", true, false},
                                           SpellingCase{"Die", "die", true, false},
                                           SpellingCase{"Remove", "remove", false, false},
                                           SpellingCase{"Destroy", "destroy", false, false}),
                         [](const auto& param) { return std::string(param.param.name); });

// An engine whose socket went (unreachable) leaves the other fully served:
// its failures wait in its own retries, the other's containers are stored
// and announced at once, and a start event of the other engine is acted on.
struct GoneCase {
    const char* name;
    // True when Docker is the engine that goes, false when it is Podman; the ids, cgroup kinds and
    // expected names all follow from it.
    bool dockerGone;
};

class EngineGoneTest : public EnginesTest, public ::testing::WithParamInterface<GoneCase> {};

// Runs the same steps with the roles swapped, so neither engine may depend on the other. The
// failing process comes first, to show that a failure already pending does not hold up the live
// engine's container.
TEST_P(EngineGoneTest, TheOtherEngineStaysFullyServed)
{
    const GoneCase& c = GetParam();
    TestSupport::ScriptedDockerEngine& gone = c.dockerGone ? engine : podman;
    const std::string& goneId = c.dockerGone ? dockerId : podmanId;
    const std::string& liveId = c.dockerGone ? podmanId : dockerId;
    const auto goneKind = c.dockerGone ? ProcessUtils::CgroupEngine::Docker : ProcessUtils::CgroupEngine::Podman;
    const auto liveKind = c.dockerGone ? ProcessUtils::CgroupEngine::Podman : ProcessUtils::CgroupEngine::Docker;
    Serve(engine, dockerId);
    Serve(podman, podmanId);
    // The outage begins after both containers are set up and lasts until the end of the test, so
    // the later start event is also handled while this engine is gone.
    TestSupport::ScriptedDockerEngine::ScopedOutage outage(gone);

    Process(301, goneId, goneKind);
    Process(302, liveId, liveKind);
    EXPECT_FALSE(Cached(goneId));
    // The expected value is the parameter itself: with Docker gone the task's own list holds the
    // id, with Podman gone it must not.
    EXPECT_EQ(task.retries.Contains(goneId), c.dockerGone) << "retried by its own engine: Docker's are the task's";
    ASSERT_TRUE(Cached(liveId));
    EXPECT_EQ(watcher->containers.size(), 1u);

    // An id differing from both 'd' and 'e', for which no process was ever handed in. Only the
    // start event can bring it into the cache.
    const std::string started = TestKit::Id64(c.dockerGone ? 'f' : '9');
    Serve(c.dockerGone ? podman : engine, started);
    Event(c.dockerGone ? "podman" : "docker", "start", started);
    ASSERT_TRUE(Cached(started));
    EXPECT_EQ(Cached(started)->runtime, c.dockerGone ? "podman" : "docker");
    // One container from the live process plus one from the start event; the gone engine's
    // container adds nothing.
    EXPECT_EQ(watcher->containers.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Sockets, EngineGoneTest,
                         ::testing::Values(GoneCase{"DockerGone", true}, GoneCase{"PodmanGone", false}),
                         [](const auto& param) { return std::string(param.param.name); });

// A Podman that accepts and never answers costs the report nothing: it is
// tested on its prober's thread while the report goes out at once (Docker
// answers). Once it answers, the prober's notice takes its containers in on
// the task's thread.
class HungEngineTest : public TestKit::TaskTest {
protected:
    void SetUp() override
    {
        // The fault state outlives a single client, so a timeout left by another test could make
        // requests here be skipped. It is cleared again in TearDown, as this test causes a timeout
        // of its own.
        SDK::DockerClient::ResetFaultStateForTesting();
        LoadFirstContainer();
        std::vector<std::unique_ptr<ContainerRuntime>> engines;
        engines.push_back(std::make_unique<Engine::DockerApiRuntime>(ContainerRuntime::Kind::Docker, "/docker.sock",
                                                                     engine.ClientFactory()));
        // No client factory is passed, unlike for Docker: requests go over the fake engine's real
        // socket and run into the real deadline.
        engines.push_back(
            std::make_unique<Engine::DockerApiRuntime>(ContainerRuntime::Kind::Podman, podman.SocketPath()));
        task.UseRuntimes(std::move(engines));
        report = probes.Add("data_comm_report_task");
        watcher = probes.Add("engines_watcher");
        task.AddConsumer(Engine::kContainerMessageType, "", watcher);
    }
    void TearDown() override { SDK::DockerClient::ResetFaultStateForTesting(); }
    // Dereferences the lookup directly, so it may be used only after UseRuntimes has installed a
    // Podman runtime.
    Engine::TaskRuntimes::Slot& PodmanSlot() { return *task.runtimes.OfKind(ContainerRuntime::Kind::Podman); }

    TestSupport::FakeDockerEngine podman;
    Probe* report = nullptr;
    Probe* watcher = nullptr;
};

// Goes through two reports. The first meets a silent Podman and must return before the prober is
// done; the second meets one that answers, and the resulting notice must lead to a listing.
TEST_F(HungEngineTest, ItsTestRunsOffTheTaskThreadAndItsComingUpIsTakenIn)
{
    podman.SetFault("*", TestSupport::FakeDockerEngine::Fault::Hang);
    ASSERT_TRUE(PodmanSlot().prober) << "every engine but Docker has a prober";

    const auto began = std::chrono::steady_clock::now();
    task.SendContainerHost();
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    std::printf("[ figures  ] report with a hung Podman: %lld ms\n", ms);
    // Read right after the report returns. The hung test cannot finish before its deadline, so a
    // count of 0 shows that the report went ahead without it.
    EXPECT_EQ(PodmanSlot().prober->Completed(), 0u) << "the report did not wait for the hung engine's test";
    EXPECT_LT(ms, SDK::DockerClient::kDeadlineMs);
    report->Drain();
    ASSERT_EQ(report->reports.size(), 1u);
    EXPECT_TRUE(task.dockerConnected.load()) << "Docker's test is the report's own";
    // Completed counts failed tests too: it reaches 1 here although the engine gave no answer, as
    // the status check that follows shows.
    ASSERT_TRUE(TestSupport::Eventually([&] { return PodmanSlot().prober->Completed() >= 1; }));
    EXPECT_FALSE(PodmanSlot().runtime->Status().answers);
    EXPECT_GE(podman.TotalRequests(), 1);

    // Podman answers now, with one running container whose runtime program
    // the full process map shows.
    const std::string id = TestKit::Id64('e');
    Framework::Engine agent;  // the listing finds "procs_full_task" through it
    auto* full = new TestKit::ScriptedFullTask();
    // A living process: a lookup answers only a process that still runs.
    TestSupport::HeldChild runtimeProgram;
    const int conmon = runtimeProgram.Pid();
    ASSERT_GT(conmon, 0);
    // The process appears only in the full map and no process event is sent for it, so the listing
    // is the one way the task can learn of it.
    full->processes[conmon] = MakeProc(conmon, id, "runc", "/usr/bin/runc");
    // The child's real start time goes with its pid, since a pid alone could later belong to
    // another process.
    full->processes[conmon]->auxValue = TestKit::StartTime(conmon);
    full->processes[conmon]->containerEngine = ProcessUtils::CgroupEngine::Podman;
    Framework::Module scanModule("hung_engine_scan_module");
    scanModule.RegisterTask(full, false);
    // From here on the fake engine answers normally. What follows gives it each reply the task
    // needs: info and version for the prober, then the list, the container and its image.
    podman.SetFault("*", TestSupport::FakeDockerEngine::Fault::None);
    podman.SetJson("/info", Json::Value(Json::objectValue));
    Json::Value version;
    version["Version"] = "4.3.1";
    version["ApiVersion"] = "1.41";
    podman.SetJson("/version", version);
    Json::Value list(Json::arrayValue);
    // The list entry has nothing but the id; the rest of the record has to come from the
    // inspection.
    list.append(Json::Value(Json::objectValue))["Id"] = id;
    podman.SetContainerList(list);
    Json::Value served = Served(id, true);
    served["State"]["Pid"] = 0;
    podman.SetContainer(id, served);
    podman.SetImage(document["Image"].asString(), TestSupport::DockerFixture("image-busybox.json"));
    // The hung test left Podman counted as down, and requests made shortly after a timeout are
    // skipped without reaching the engine. Without this reset the second test could fail although
    // Podman now answers.
    SDK::DockerClient::ResetFaultStateForTesting();
    task.started = true;

    task.SendContainerHost();
    // The first report's test made the count 1, so 2 means that the test started by this second
    // report is done.
    ASSERT_TRUE(TestSupport::Eventually([&] { return PodmanSlot().prober->Completed() >= 2; }));
    EXPECT_TRUE(PodmanSlot().runtime->Status().answers);
    EXPECT_EQ(PodmanSlot().runtime->Status().version, "4.3.1");
    // The task's thread is not running in this test, so the prober's notice stays queued until
    // someone consumes it. The loop does that in the thread's place, and repeats because the
    // notice may arrive after the first pass.
    ASSERT_TRUE(TestSupport::Eventually([&] {
        task.eventWaiter.BulkConsumeMsg(Engine::ContainerTask::kBatch);
        return PodmanSlot().listed;
    })) << "the prober's notice lists the engine that came up";
    TestKit::SettleInspections(task);
    std::shared_ptr<Engine::ContainerInfo> info;
    ASSERT_TRUE(task.GetContainer(id, info));
    EXPECT_EQ(info->runtime, "podman");
    watcher->Drain();
    EXPECT_EQ(watcher->containers.size(), 1u);
    std::shared_ptr<Engine::ContainerProcInfo> proc;
    EXPECT_TRUE(task.GetContainerProc(conmon, proc)) << "a process that ran before the engine was seen is taken in";
}

// An engine whose cgroup forms a host folder could take (containerd's): the
// task asks it to confirm each candidate first. Scripted: the ids it
// confirms, the candidates it was asked about.
class ConfirmingRuntime : public Engine::DockerApiRuntime {
public:
    // Inspections still go through the Docker API code and the given client factory, so a scripted
    // engine can play containerd; only ownership and confirmation differ.
    ConfirmingRuntime(ClientFactory factory, std::set<std::string> confirmed)
        : DockerApiRuntime(Kind::Containerd, "/containerd.sock", std::move(factory)), confirmed_(std::move(confirmed))
    {
    }
    bool OwnsCgroup(ProcessUtils::CgroupEngine engine) const override
    {
        return engine == ProcessUtils::CgroupEngine::Containerd;
    }
    // Notes the candidate before answering, so refused ones are recorded too. The answer depends
    // on the id alone; the namespace is kept for the test to check.
    bool Confirm(const ProcessUtils::CgroupContainer& candidate) override
    {
        asked.push_back(candidate);
        return confirmed_.count(candidate.id) != 0;
    }
    std::vector<ProcessUtils::CgroupContainer> asked;

private:
    std::set<std::string> confirmed_;
};

// Candidates of containerd's forms: a confirmed one is inspected by
// containerd alone and attributed; a refused one, or one whose id the cache
// holds for another engine, is a process without container that no engine
// is asked about.
struct CandidateCase {
    const char* name;
    // Whether the scripted runtime would confirm the id if asked.
    bool confirmed;
    // Whether Docker's record of the same id is cached before the candidate arrives.
    bool dockerHoldsTheId;
    // The expected outcome. With the id held by Docker it is false even though the runtime would
    // confirm it.
    bool attributed;
};

class CandidateTest : public EnginesTest, public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(CandidateTest, OnlyAConfirmedCandidateIsAttributed)
{
    const CandidateCase& c = GetParam();
    // A containerd id need not be 64 hex digits, so a short name is used, except where the clash
    // needs Docker's own id.
    const std::string id = c.dockerHoldsTheId ? dockerId : std::string("cd-app");
    TestSupport::ScriptedDockerEngine containerd;
    containerd.SetImage(document["Image"].asString(), TestSupport::DockerFixture("image-busybox.json"));
    // Served in every case, including those where no request may come, so that an inspection made
    // by mistake would succeed and show up.
    Serve(containerd, id);
    std::vector<std::unique_ptr<ContainerRuntime>> engines;
    engines.push_back(std::make_unique<Engine::DockerApiRuntime>(ContainerRuntime::Kind::Docker, "/docker.sock",
                                                                 engine.ClientFactory()));
    auto owned = std::make_unique<ConfirmingRuntime>(containerd.ClientFactory(),
                                                     c.confirmed ? std::set<std::string>{id} : std::set<std::string>{});
    // Kept before ownership moves into the list, since the test reads the recorded candidates
    // later. It stays valid as long as the task keeps these runtimes.
    ConfirmingRuntime* confirming = owned.get();
    engines.push_back(std::move(owned));
    task.UseRuntimes(std::move(engines));
    if (c.dockerHoldsTheId) {
        Serve(engine, dockerId);
        Process(401, dockerId, ProcessUtils::CgroupEngine::Docker);
        ASSERT_TRUE(Cached(dockerId));
    }
    // Baselines, taken after Docker's container was cached: that inspection already cost Docker
    // requests, so only the change from here on says anything about the candidate.
    const int dockerRequests = engine.TotalRequests();
    const uint64_t without = task.counters.Get(Engine::ModuleCounters::Counter::ProcessesWithoutContainer);

    auto info = MakeProc(402, id, "sleep", "/bin/busybox");
    info->containerEngine = ProcessUtils::CgroupEngine::Containerd;
    info->containerNamespace = "k8s.io";
    task.ProcsMessageAction(402, 1, info);
    DrainAll();

    EXPECT_EQ(engine.TotalRequests(), dockerRequests) << "Docker is never asked about containerd's candidates";
    EXPECT_EQ(task.counters.Get(Engine::ModuleCounters::Counter::ProcessesWithoutContainer) - without,
              c.attributed ? 0u : 1u);
    EXPECT_EQ(containerd.RequestCount(Path(id)), c.attributed ? 1 : 0);
    // Left out when Docker holds the id: Cached(id) would then return Docker's record, which says
    // nothing about the candidate.
    if (!c.dockerHoldsTheId) {
        ASSERT_EQ(confirming->asked.size(), 1u);
        EXPECT_EQ(confirming->asked[0].ns, "k8s.io") << "the namespace the cgroup names is confirmed";
        EXPECT_EQ(Cached(id) != nullptr, c.attributed);
    }
    if (c.attributed) {
        EXPECT_EQ(Cached(id)->runtime, "containerd");
    }
}

INSTANTIATE_TEST_SUITE_P(Candidates, CandidateTest,
                         ::testing::Values(CandidateCase{"Confirmed", true, false, true},
                                           CandidateCase{"Refused", false, false, false},
                                           CandidateCase{"IdHeldByDocker", true, true, false}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
