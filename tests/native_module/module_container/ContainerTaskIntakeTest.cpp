// Process intake of the collection task, driven on the test thread with
// hand-made process records and a scripted engine: attribution, the container
// announcement rule, the process table, the initial scan and subscriptions.

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "framework/Engine.h"
#include "sdk/JsonUtils.h"
#include "sdk/NamespaceUtils.h"
#include "sdk/TimeUtils.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/ScriptedDockerClient.h"

namespace {

using TestKit::MakeProc;
using TestKit::Probe;
using TestKit::ScriptedFullTask;

// Shared fixture for the intake tests. Probes stand in for the tasks that ContainerTask talks to:
// a test pushes a process record in through Event, then reads what the probes recorded and what
// task.processTable holds. Everything runs on the test thread, so a message shows up in a probe
// only after that probe has been drained. The scripted engine counts its requests, which lets a
// test tell an answer from the cache from an inspection.
class IntakeTest : public TestKit::TaskTest {
protected:
    void SetUp() override
    {
        LoadFirstContainer();
        postpone = probes.Add("container_process_timer_task");
        real = probes.Add("procs_real_task");
        reports = probes.Add("data_comm_report_task");
        watcher = probes.Add("intake_watcher");
        bystander = probes.Add("intake_bystander");
        // The watcher is put on the consumer lists directly, without a ContainerRegisterMessage.
        // It therefore receives announcements from the first event on, but gets no snapshot and
        // does not set off collection; ReportWithoutAnySubscriptionStartsNothing depends on that
        // difference. The bystander is left off both lists, so that a test can check who is not
        // told.
        task.AddConsumer(Engine::kContainerMessageType, "", watcher);
        task.AddConsumer(Engine::kContainerProcMessageType, "", watcher);
        task.eventWaiter.Cancel();
    }

    // Serves an inspect document for id, with the host pid of its main
    // process (0: none, so that no namespaces are read when it is stored);
    // returns the request path it counts.
    std::string Serve(const std::string& id, bool running = true, int mainPid = 0)
    {
        Json::Value served = Served(id, running);
        // Overrides whatever pid the served document carries. With 0 the new record starts with an
        // empty namespace map, and the process named in the event becomes the one that fills it;
        // with a real pid the map is there before the event's process matters.
        served["State"]["Pid"] = mainPid;
        engine.SetContainer(id, served);
        return "/containers/" + id + "/json";
    }

    // Lets each probe handle its waiting messages, which is what fills vectors such as containers,
    // procs and registrations. A test that sends something without going through Event has to call
    // this before its expectations. A probe added by a derived fixture is not in this list and
    // must be drained separately.
    void DrainAll()
    {
        for (Probe* probe : {postpone, real, reports, watcher, bystander}) {
            probe->Drain();
        }
    }
    // Forgets what the probes recorded, so that later size checks count from here. The task's
    // cache and process table stay as they are, and so do the engine's request counts, which need
    // engine.ResetCounts().
    void ClearAll()
    {
        for (Probe* probe : {postpone, real, reports, watcher, bystander}) {
            probe->Clear();
        }
    }

    // A process record in a container that the test has cached (running).
    void Event(unsigned kind, int pid, const std::string& id, const std::string& comm,
               const std::string& path = "/usr/bin/runc")
    {
        // The order of the three steps matters: the record goes in, inspections it caused are
        // settled, and only then are the probes drained. Draining earlier could miss a container
        // announcement that comes out of an inspection.
        task.ProcsMessageAction(pid, kind, MakeProc(pid, id, comm, path));
        TestKit::SettleInspections(task);
        DrainAll();
    }

    Probe* postpone = nullptr;
    Probe* real = nullptr;
    Probe* reports = nullptr;
    Probe* watcher = nullptr;
    Probe* bystander = nullptr;
    // The test's own pid is the handiest live process: its namespaces, cgroup and start time can
    // be read from the system, and it cannot end while the test runs. Cases that need an
    // unreadable process use TestKit::DeadPid() instead.
    const int self = static_cast<int>(getpid());
};

// One event kind and whether it puts the process in the table. Kinds 1 and 2 both create, 3 is the
// exit, and 0 and 4 are the neighbours on either side that must be ignored.
struct KindCase {
    unsigned kind;
    bool stored;
};

class EventKindTest : public IntakeTest, public ::testing::WithParamInterface<KindCase> {};

// The container is cached as running and the program is runc, so neither an inspection nor
// postponing can interfere and the kind alone decides the outcome. For the kinds that store, the
// test goes on to remove the same process again.
TEST_P(EventKindTest, CreationKindsStoreExitRemovesOthersDoNothing)
{
    const std::string id = TestKit::Id64('a');
    TestKit::PutContainer(task, id, true);
    const KindCase& c = GetParam();
    Event(c.kind, self, id, "runc");
    EXPECT_EQ(task.processTable.procs.count(self), c.stored ? 1u : 0u);
    EXPECT_EQ(watcher->procs.size(), c.stored ? 1u : 0u);
    EXPECT_TRUE(watcher->containers.empty()) << "a cached running container is not announced again";

    if (c.stored) {
        ClearAll();
        // The exit record carries no container id and no program name: the pid is enough to find
        // the entry. The watcher is told with added set to false.
        Event(3, self, "", "");
        EXPECT_TRUE(task.processTable.procs.empty());
        ASSERT_EQ(watcher->procs.size(), 1u);
        EXPECT_FALSE(watcher->procs[0].added);
    }
}

// Kind 3 appears here with stored false because the table is still empty when it arrives, so it
// has nothing to remove and nobody is told.
INSTANTIATE_TEST_SUITE_P(Kinds, EventKindTest,
                         ::testing::Values(KindCase{0, false}, KindCase{1, true}, KindCase{2, true}, KindCase{3, false},
                                           KindCase{4, false}));

// A program name and its route: direct means stored and announced at once, otherwise the process
// goes to container_process_timer_task and stays out of the table for now.
struct CommCase {
    const char* comm;
    bool direct;
};

class RuntimeNameTest : public IntakeTest, public ::testing::WithParamInterface<CommCase> {};

// Checks both routes as exclusive: a process that is stored is not also postponed, and a postponed
// one is neither in the table nor known to the watcher yet.
TEST_P(RuntimeNameTest, RuntimeProgramsAreStoredOthersPostponed)
{
    const std::string id = TestKit::Id64('b');
    TestKit::PutContainer(task, id, true);
    const CommCase& c = GetParam();
    // The path is the same neutral one for each case, so the decision can rest on the program name
    // alone.
    Event(1, self, id, c.comm, "/usr/bin/something");
    if (c.direct) {
        EXPECT_EQ(task.processTable.procs.count(self), 1u);
        ASSERT_EQ(watcher->procs.size(), 1u);
        EXPECT_TRUE(watcher->procs[0].added);
        EXPECT_TRUE(postpone->procs.empty());
    } else {
        EXPECT_TRUE(task.processTable.procs.empty());
        EXPECT_TRUE(watcher->procs.empty());
        ASSERT_EQ(postpone->procs.size(), 1u);
        EXPECT_TRUE(postpone->procs[0].added);
        // The postponed record has to be complete, since it is the one handed back later for
        // storing. The image name is filled in from the container's record, here the one cached
        // for the id made of b's, while auxId and auxValue must come through exactly as MakeProc
        // set them.
        const auto& proc = *postpone->procs[0].proc;
        EXPECT_EQ(proc.containerId, id);
        EXPECT_EQ(proc.pid, self);
        EXPECT_EQ(proc.commName, c.comm);
        EXPECT_EQ(proc.imageName, "image-of-bbbbbb");
        EXPECT_EQ(proc.auxId, 0xfedcba98u);
        EXPECT_EQ(proc.auxValue, 0x0123456789abcdefull);
    }
}

// Names are compared whole and with case. Linux cuts a process name to 15 characters, so
// docker-container shows up as "docker-containe"; the full 16-character spelling is not accepted.
// "run" and "runc:[2:INIT]" show that neither a shorter nor a longer form of runc matches, and
// "RUNC" that case counts.
INSTANTIATE_TEST_SUITE_P(Names, RuntimeNameTest,
                         ::testing::Values(CommCase{"docker-containe", true}, CommCase{"containerd-shim", true},
                                           CommCase{"docker-runc", true}, CommCase{"runc", true},
                                           CommCase{"runc:[2:INIT]", false}, CommCase{"run", false},
                                           CommCase{"docker-container", false}, CommCase{"RUNC", false},
                                           CommCase{"Containerd-shim", false}, CommCase{"sh", false}));

// A process record that arrives without a container id. The program name and the path decide
// whether the id is looked up a second time, and deadPid makes that lookup fail by naming a
// process that no longer exists.
struct EmptyIdCase {
    const char* name;
    const char* comm;
    const char* path;
    bool deadPid;
    const char* logFragment;  // null: nothing logged at all
};

class EmptyIdTest : public IntakeTest, public ::testing::WithParamInterface<EmptyIdCase> {};

// In each case the process is dropped: nothing stored, nothing postponed, no engine request. The
// cases therefore differ only in the log, which is the sole sign of whether a second lookup took
// place.
TEST_P(EmptyIdTest, OnlyRuntimeProgramsWithAPathAreAskedAgain)
{
    const EmptyIdCase& c = GetParam();
    TestSupport::LogCapture log;
    const int pid = c.deadPid ? TestKit::DeadPid() : self;
    Event(1, pid, "", c.comm, c.path);
    EXPECT_TRUE(task.processTable.procs.empty());
    EXPECT_TRUE(postpone->procs.empty());
    EXPECT_EQ(engine.TotalRequests(), 0);
    if (c.logFragment == nullptr) {
        EXPECT_TRUE(log.Texts().empty());
    } else {
        EXPECT_EQ(log.Count(c.logFragment), 1);
        const auto texts = log.Texts();
        // Compares whole log lines rather than fragments. The retry's own message contains the
        // words "got container process" too, so a fragment count could mistake it for the line of
        // a normal, attributed process.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "got container process " + std::to_string(pid) + " " + c.path),
                  0);
    }
}

// The first two cases fail one condition each: sh is no runtime program, and runc without a path
// is not looked up again. The last two pass both conditions and differ in whether the pid can
// still be read.
INSTANTIATE_TEST_SUITE_P(Retry, EmptyIdTest,
                         ::testing::Values(EmptyIdCase{"NotRuntime", "sh", "/bin/sh", false, nullptr},
                                           EmptyIdCase{"RuntimeWithoutPath", "runc", "", false, nullptr},
                                           // The retry reads this process's cgroup: outside any container.
                                           EmptyIdCase{"RetryFindsNone", "runc", "/usr/bin/runc", false,
                                                       "try again, then got container process"},
                                           EmptyIdCase{"RetryFails", "runc", "/usr/bin/runc", true,
                                                       "got containerID failed for /usr/bin/runc runc."}),
                         [](const ::testing::TestParamInfo<EmptyIdCase>& param) {
                             // GoogleTest builds the test's name from this string, so each name
                             // must be unique and made of letters, digits or underscores.
                             return std::string(param.param.name);
                         });

// Follows the full path for an unknown container: one inspection, one announcement with added set,
// then the process itself in the table. The served main pid is 0, so the namespaces found in the
// record were read from the event's process, which is the test itself.
TEST_F(IntakeTest, FirstProcessOfAnUncachedContainerInspectsAndAnnouncesOnce)
{
    const std::string id = TestKit::Id64('c');
    const std::string path = Serve(id);
    Event(1, self, id, "runc");
    EXPECT_EQ(engine.RequestCount(path), 1);
    ASSERT_EQ(watcher->containers.size(), 1u);
    EXPECT_TRUE(watcher->containers[0].added);
    const auto record = watcher->containers[0].info;
    ASSERT_TRUE(record);
    EXPECT_EQ(record->containerId, id);
    const Engine::ContainerState state = Engine::ReadContainerState(*record);
    EXPECT_TRUE(state.running);
    EXPECT_FALSE(state.namespaces.empty());
    EXPECT_EQ(state.namespaces.count("pid"), 1u);
    EXPECT_EQ(task.processTable.procs.count(self), 1u);
    // The event's record did not name an image; this one comes from the inspected document, by way
    // of the container record.
    EXPECT_EQ(task.processTable.procs[self]->imageName, "velmora-test/busybox:latest");

    // A second process of the same running container: nothing of the above.
    ClearAll();
    engine.ResetCounts();
    // A different pid, so it is a new process and not a later record of the stored one. The
    // container is now cached and running, hence no request and no announcement; the program is
    // sh, hence it lands in postpone and not in the table.
    Event(2, self + 100000, id, "sh", "/bin/sh");
    EXPECT_EQ(engine.TotalRequests(), 0);
    EXPECT_TRUE(watcher->containers.empty());
    EXPECT_EQ(postpone->procs.size(), 1u);
}

// A process event from a container cached as stopped shows that it runs after all. The cached
// record and the engine's document both say it started at "T1", so this is the same run: the
// container is marked running and announced with added set to false, because subscribers may know
// it already.
TEST_F(IntakeTest, CachedContainerNotRunningIsMarkedAndAnnouncedAsNotNew)
{
    const std::string id = TestKit::Id64('d');
    const auto record = TestKit::PutContainer(task, id, false);
    record->startedAt = "T1";
    Json::Value served = document;
    served["State"]["StartedAt"] = "T1";
    engine.SetContainer(id, served);
    Event(1, self, id, "sh", "/bin/sh");
    // Asked once whether it was started anew meanwhile; it was not.
    EXPECT_EQ(engine.RequestCount("/containers/" + id + "/json"), 1);
    ASSERT_EQ(watcher->containers.size(), 1u);
    EXPECT_FALSE(watcher->containers[0].added);
    std::shared_ptr<Engine::ContainerInfo> cached;
    ASSERT_TRUE(task.GetContainer(id, cached));
    EXPECT_EQ(watcher->containers[0].info, cached) << "the message carries the record now cached";
    const Engine::ContainerState state = Engine::ReadContainerState(*cached);
    EXPECT_TRUE(state.running);
    EXPECT_EQ(state.namespaces.count("mnt"), 1u);
    // The change is made in a new record that replaces the cached one. Whoever still holds the
    // earlier pointer keeps seeing a consistent old state.
    EXPECT_FALSE(record->running) << "the earlier record stays as it was";
}

// The counterpart of the case before: the engine now reports "T2" where the cache has "T1", so the
// container was started anew and its old details no longer hold. The sandbox key shows which
// document the announced record was built from. It still counts as not new, since the id was
// cached.
TEST_F(IntakeTest, CachedContainerNotRunningThatWasRestartedIsAnnouncedWithItsNewRecord)
{
    const std::string id = TestKit::Id64('d');
    const auto old = TestKit::PutContainer(task, id, false);
    old->startedAt = "T1";
    old->sandboxKey = "/var/run/docker/netns/old";
    // Serve sets up a running container with main pid 0; its document is then read back from the
    // script and amended, so that only the start time and the sandbox key differ from the usual
    // one.
    Serve(id);
    Json::Value served = engine.Script().containers[id];
    served["State"]["StartedAt"] = "T2";
    served["NetworkSettings"]["SandboxKey"] = "/var/run/docker/netns/new";
    engine.SetContainer(id, served);
    Event(1, self, id, "sh", "/bin/sh");
    ASSERT_EQ(watcher->containers.size(), 1u) << "one announcement, of the new record only";
    EXPECT_FALSE(watcher->containers[0].added);
    const std::shared_ptr<Engine::ContainerInfo> renewed = watcher->containers[0].info;
    EXPECT_NE(renewed, old);
    EXPECT_EQ(renewed->sandboxKey, "/var/run/docker/netns/new");
    EXPECT_TRUE(Engine::ReadContainerState(*renewed).running);
    std::shared_ptr<Engine::ContainerInfo> cached;
    ASSERT_TRUE(task.GetContainer(id, cached));
    EXPECT_EQ(cached, renewed);
    EXPECT_EQ(old->sandboxKey, "/var/run/docker/netns/old");
    EXPECT_FALSE(Engine::ReadContainerState(*old).running) << "the old record is left as it was";
}

// Three steps on one container: a process that cannot be read leaves the map empty and logs the
// failure, the next readable one fills it, and after that a further process leaves it alone. Each
// step fetches the record from the cache again, because filling the map replaces the record.
TEST_F(IntakeTest, EmptyNamespaceMapIsFilledFromTheNextReadableProcessOnce)
{
    // Cached and running, with no namespaces yet (its main process could
    // not be read when it was stored).
    const std::string id = TestKit::Id64('b');
    auto record = TestKit::PutContainer(task, id, true);
    TestSupport::LogCapture log;
    const int dead = TestKit::DeadPid();
    Event(1, dead, id, "sh", "/bin/sh");
    ASSERT_TRUE(task.GetContainer(id, record));
    EXPECT_TRUE(Engine::ReadContainerState(*record).namespaces.empty());
    EXPECT_EQ(log.Count("get container namespace failed. pid:" + std::to_string(dead) + ", container:" + record->name),
              1);

    Event(2, self, id, "sh", "/bin/sh");
    std::map<std::string, std::string> own;
    ASSERT_GT(SDK::NamespaceUtils::GetProcessNamespace(self, own), 0);
    // Keeps the pointer to the record from before the fill, so that both versions can be compared
    // below.
    const auto before = record;
    ASSERT_TRUE(task.GetContainer(id, record));
    EXPECT_EQ(Engine::ReadContainerState(*record).namespaces, own);
    EXPECT_TRUE(before->namespaces.empty()) << "filled in a new record";

    // Once read, the map stays while the container runs.
    const std::map<std::string, std::string> kept{{"net", "kept"}};
    {
        // The namespaces belong to the state guarded by stateLock. The braces release it again
        // before the next event goes in on this same thread.
        std::lock_guard<Engine::RecordStateLock> guard(record->stateLock);
        record->namespaces = kept;
    }
    Event(1, self, id, "runc");
    EXPECT_EQ(Engine::ReadContainerState(*record).namespaces, kept);
    EXPECT_TRUE(watcher->containers.empty()) << "a running container is not announced again";
}

// The served main pid is the test itself, so the map is complete by the time the container is
// announced. The absence of the failure line proves that the ended process in the event was never
// tried.
TEST_F(IntakeTest, NewContainerHasTheNamespacesOfItsMainProcess)
{
    const std::string id = TestKit::Id64('a');
    Serve(id, true, self);
    TestSupport::LogCapture log;
    // The event's process has already ended: the map comes from the main
    // process the engine names, and the process is not read at all.
    Event(1, TestKit::DeadPid(), id, "sh", "/bin/sh");
    ASSERT_EQ(watcher->containers.size(), 1u);
    EXPECT_TRUE(watcher->containers[0].added);
    const auto& record = *watcher->containers[0].info;
    EXPECT_EQ(record.mainPid, self);
    std::map<std::string, std::string> own;
    ASSERT_GT(SDK::NamespaceUtils::GetProcessNamespace(self, own), 0);
    EXPECT_EQ(Engine::ReadContainerState(record).namespaces, own);
    EXPECT_EQ(log.Count("get container namespace failed"), 0);
}

// Two ways to end up without a container record: the engine has no such container, or the cache
// has no room. In both the process is dropped with the same log line, even though runc would
// otherwise be stored at once.
TEST_F(IntakeTest, NoRecordMeansNothingStoredOrPostponed)
{
    TestSupport::LogCapture log;
    Event(1, self, TestKit::Id64('9'), "runc");  // the engine does not know it
    EXPECT_EQ(log.Count("add container failed"), 1);
    EXPECT_TRUE(task.processTable.procs.empty());
    EXPECT_TRUE(watcher->containers.empty());

    // A full cache yields no record either, without inspecting.
    for (int i = 0; i < 32; ++i) {
        // Four digits replace the first four characters, so the ids keep their usual length and
        // stay distinct: i = 0 gives "1000" followed by zeros, i = 31 gives "1031" followed by
        // zeros. These 32 entries fill the cache.
        TestKit::PutContainer(task, std::to_string(1000 + i) + TestKit::Id64('0').substr(4), true);
    }
    engine.ResetCounts();
    Event(1, self, TestKit::Id64('8'), "runc");
    EXPECT_EQ(engine.TotalRequests(), 0);
    // The log capture spans the whole test, so this count includes the failure from the first
    // half.
    EXPECT_EQ(log.Count("add container failed"), 2);
}

// The container is cached as stopped, so the first event marks it running and announces it; the
// second finds it running and adds no announcement. Both program routes are tried, runc for direct
// storing and sh for postponing, and neither lets a process of this container through.
TEST_F(IntakeTest, AgentsContainerIsAnnouncedButItsProcessesNeverKept)
{
    const std::string id = TestKit::Id64('e');
    const auto record = TestKit::PutContainer(task, id, false);
    {
        std::lock_guard<Engine::RecordStateLock> guard(record->stateLock);
        record->hostsAgent = true;
    }
    Event(1, self, id, "runc");
    Event(1, self + 1, id, "sh", "/bin/sh");
    EXPECT_EQ(watcher->containers.size(), 1u);
    EXPECT_TRUE(task.processTable.procs.empty());
    EXPECT_TRUE(postpone->procs.empty());
}

// How many entries the table holds beforehand, which route the new process takes, and whether it
// gets in.
struct TableSizeCase {
    std::size_t entries;
    bool direct;
    bool accepted;
};

class TableLimitTest : public IntakeTest, public ::testing::WithParamInterface<TableSizeCase> {};

// The limit is checked before the new entry is added. With 64 entries the process is accepted and
// the table grows to 65; with 65 it is refused and the size stays 65. A process that would be
// postponed is held to the same limit, so it is turned away before it reaches the timer task.
TEST_P(TableLimitTest, SixtyFiveEntriesRefuseNewProcesses)
{
    const TableSizeCase& c = GetParam();
    const std::string id = TestKit::Id64('f');
    TestKit::PutContainer(task, id, true);
    for (std::size_t i = 0; i < c.entries; ++i) {
        auto proc = std::make_shared<Engine::ContainerProcInfo>();
        // Linux does not hand out pids this high, so the filler entries cannot collide with the
        // test's own pid. They are written straight into the map, past the table's own checks and
        // without announcements.
        proc->pid = static_cast<int>(5000000 + i);
        task.processTable.procs[proc->pid] = proc;
    }
    Event(1, self, id, c.direct ? "runc" : "sh", "/bin/x");
    if (c.direct) {
        EXPECT_EQ(task.processTable.procs.size(), c.entries + (c.accepted ? 1 : 0));
        EXPECT_EQ(watcher->procs.size(), c.accepted ? 1u : 0u);
    } else {
        EXPECT_EQ(postpone->procs.size(), c.accepted ? 1u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Limit, TableLimitTest,
                         ::testing::Values(TableSizeCase{64, true, true}, TableSizeCase{65, true, false},
                                           TableSizeCase{64, false, true}, TableSizeCase{65, false, false}));

// A program path and whether a process running it may enter the table.
struct EndingCase {
    const char* path;
    bool stored;
};

class EndingTest : public IntakeTest, public ::testing::WithParamInterface<EndingCase> {};

// Exercises the way back in for a postponed process: the record arrives as a ContainerProcMessage
// rather than as a process event. Receive returns 0 for a stored and for a skipped process alike,
// so the outcome has to be read from the table, the watcher and the log.
TEST_P(EndingTest, PauseAndSleepEndingsAreSkipped)
{
    const EndingCase& c = GetParam();
    TestSupport::LogCapture log;
    Engine::ContainerProcMessage handBack;
    handBack.added = false;  // not read
    handBack.containerProc = std::make_shared<Engine::ContainerProcInfo>();
    handBack.containerProc->pid = self;
    // The record must carry the real start time of the running process, as pid and start time
    // together tell one process from another that later gets the same pid.
    handBack.containerProc->auxValue = TestKit::StartTime(self);
    handBack.containerProc->containerId = TestKit::Id64('1');
    handBack.containerProc->processPath = c.path;
    EXPECT_EQ(task.Receive(handBack), 0);
    DrainAll();
    EXPECT_EQ(task.processTable.procs.count(self), c.stored ? 1u : 0u);
    ASSERT_EQ(watcher->procs.size(), c.stored ? 1u : 0u);
    if (c.stored) {
        EXPECT_TRUE(watcher->procs[0].added);
        // The one receiver in the message is the watcher, the sole subscriber in this fixture.
        EXPECT_EQ(
            log.Count("send process " + std::to_string(self) + " " + c.path + " audit notification to 1 receivers."),
            1);
    } else {
        EXPECT_TRUE(log.Texts().empty());
    }
}

// The test is on how the path ends, not on the file's name: "/usr/bin/mysleep" is skipped along
// with "/bin/sleep". Anything after the ending makes the path an ordinary one, be it "2", ".sh" or
// a single trailing space.
INSTANTIATE_TEST_SUITE_P(Endings, EndingTest,
                         ::testing::Values(EndingCase{"/pause", false}, EndingCase{"/bin/sleep", false},
                                           EndingCase{"/usr/bin/mysleep", false}, EndingCase{"/pause.sh", true},
                                           EndingCase{"/bin/sleep2", true}, EndingCase{"/bin/sleep ", true},
                                           EndingCase{"/bin/sh", true}));

// A second record for a stored pid: the same process (same start time) now
// running another program, or another process that was given the pid.
struct LaterRecordCase {
    const char* name;
    // Start time is what separates the two situations: if it is equal, the process has merely
    // executed another program; if not, the pid has a new owner.
    bool sameStartTime;
    const char* laterPath;
    // What subscribers receive after the first record's announcement:
    // 'f'/'l' for the first or later record, '+' added, '-' gone.
    std::vector<std::string> announced;
    bool laterStored;  // else the table holds nothing for the pid
};

class LaterRecordTest : public IntakeTest, public ::testing::WithParamInterface<LaterRecordCase> {};

// Stores two records for one pid directly in the table and compares the exact sequence of
// announcements. When the pid has a new owner, the old process must be reported gone before the
// new one is reported added; when the same process changed its program, one more added message
// with the new record is enough.
TEST_P(LaterRecordTest, TheTableKeepsTheCurrentProcessAndItsCurrentProgram)
{
    const LaterRecordCase& c = GetParam();
    auto first = std::make_shared<Engine::ContainerProcInfo>();
    first->pid = self;
    first->containerId = TestKit::Id64('1');
    first->processPath = "/";
    first->commName = "runc:[2:INIT]";
    // The later record is the process that runs now (a lookup answers only
    // that); the first is it or an earlier holder of the pid.
    const uint64_t now = TestKit::StartTime(self);
    // One unit less than the real start time is enough to make the first record belong to an
    // earlier holder of the pid.
    first->auxValue = c.sameStartTime ? now : now - 1;
    // A copy of the first record, including its possibly older start time, which is why auxValue
    // is set again below. It must be a separate object, since the events are told apart by
    // pointer.
    auto later = std::make_shared<Engine::ContainerProcInfo>(*first);
    later->processPath = c.laterPath;
    later->commName = "sh";
    later->auxValue = now;
    task.processTable.Store(first);
    task.processTable.Store(later);
    DrainAll();

    std::vector<std::string> announced;
    for (const auto& event : watcher->procs) {
        // Turns each message into a short code such as "f+" or "l+". A "?" would mean that a
        // subscriber was handed a record that is neither of the two stored ones.
        announced.push_back(std::string(event.proc == first   ? "f"
                                        : event.proc == later ? "l"
                                                              : "?") +
                            (event.added ? "+" : "-"));
    }
    std::vector<std::string> expected{"f+"};
    expected.insert(expected.end(), c.announced.begin(), c.announced.end());
    EXPECT_EQ(announced, expected);
    std::shared_ptr<Engine::ContainerProcInfo> answer;
    EXPECT_EQ(task.GetContainerProc(self, answer), c.laterStored);
    EXPECT_EQ(answer, c.laterStored ? later : nullptr);

    // The exit is announced with what the table holds now.
    ClearAll();
    // When the later record was not stored, its arrival has already removed and announced the
    // first one. The exit then finds nothing, and a second "gone" message would be wrong.
    Event(3, self, "", "");
    ASSERT_EQ(watcher->procs.size(), c.laterStored ? 1u : 0u);
    if (c.laterStored) {
        EXPECT_EQ(watcher->procs[0].proc, later);
        EXPECT_FALSE(watcher->procs[0].added);
    }
    EXPECT_TRUE(task.processTable.procs.empty());
}

// Read the lists as what follows "f+". For PidGivenToAnotherProcess the whole sequence is "f+",
// "f-", "l+". With a skipped program as the later record it is "f+", "f-" and the table is left
// empty, whichever process the record belongs to.
INSTANTIATE_TEST_SUITE_P(
    Records, LaterRecordTest,
    ::testing::Values(LaterRecordCase{"SameProcessExecutedItsProgram", true, "/bin/busybox", {"l+"}, true},
                      LaterRecordCase{"PidGivenToAnotherProcess", false, "/bin/busybox", {"f-", "l+"}, true},
                      LaterRecordCase{"SameProcessNowRunsASkippedProgram", true, "/pause", {"f-"}, false},
                      LaterRecordCase{"AnotherProcessRunsASkippedProgram", false, "/bin/sleep", {"f-"}, false}),
    [](const ::testing::TestParamInfo<LaterRecordCase>& param) { return std::string(param.param.name); });

// The same exit is sent twice, first with an empty table and then with an entry planted for the
// pid. Only the second has an effect, and the message carries the very record that was in the
// table.
TEST_F(IntakeTest, ExitOfAnUnknownPidSendsAndLogsNothing)
{
    TestSupport::LogCapture log;
    Event(3, 424242, "", "");
    EXPECT_TRUE(watcher->procs.empty());
    EXPECT_TRUE(log.Texts().empty());

    auto proc = std::make_shared<Engine::ContainerProcInfo>();
    proc->pid = 424242;
    task.processTable.procs[proc->pid] = proc;
    Event(3, 424242, "", "");
    EXPECT_EQ(log.Count("remove audit for pid 424242"), 1);
    ASSERT_EQ(watcher->procs.size(), 1u);
    EXPECT_EQ(watcher->procs[0].proc, proc);
    EXPECT_FALSE(watcher->procs[0].added);
}

// --- Subscriptions and the start of collection -----------------------------

struct FlagCase {
    bool containers;
    bool processes;
};

class SubscriptionTest : public IntakeTest, public ::testing::WithParamInterface<FlagCase> {};

// The table and the cache are filled by hand so that the snapshot's content and order can be
// checked exactly. Of the three containers the stopped one, made of 3's, must be left out, which
// is why two are expected. The watcher subscribes to both types as well, yet must see nothing of a
// snapshot meant for another task.
TEST_P(SubscriptionTest, FlagsAddOrWithdrawEachTypeAndSnapshotsGoToTheSenderAlone)
{
    const FlagCase& c = GetParam();
    TestKit::PutContainer(task, TestKit::Id64('2'), true);
    TestKit::PutContainer(task, TestKit::Id64('3'), false);
    TestKit::PutContainer(task, TestKit::Id64('4'), true);
    // Inserted out of order on purpose: the snapshot is expected by ascending pid, so the check
    // below wants 10, 20 and 30 for i = 0, 1 and 2.
    for (int pid : {30, 10, 20}) {
        auto proc = std::make_shared<Engine::ContainerProcInfo>();
        proc->pid = pid;
        proc->processPath = "/bin/p" + std::to_string(pid);
        task.processTable.procs[pid] = proc;
    }
    // Subscribed to both before; the message decides what stays.
    task.AddConsumer(Engine::kContainerMessageType, "", bystander);
    task.AddConsumer(Engine::kContainerProcMessageType, "", bystander);

    Engine::ContainerRegisterMessage message;
    message.sender = bystander;
    message.wantContainers = c.containers;
    message.wantProcesses = c.processes;
    EXPECT_EQ(task.Receive(message), 0);
    DrainAll();

    EXPECT_TRUE(watcher->containers.empty());
    EXPECT_TRUE(watcher->procs.empty());
    ASSERT_EQ(bystander->containers.size(), c.containers ? 2u : 0u);
    if (c.containers) {
        EXPECT_EQ(bystander->containers[0].info->containerId, TestKit::Id64('2'));
        EXPECT_EQ(bystander->containers[1].info->containerId, TestKit::Id64('4'));
    }
    ASSERT_EQ(bystander->procs.size(), c.processes ? 3u : 0u);
    for (std::size_t i = 0; i < bystander->procs.size(); ++i) {
        EXPECT_TRUE(bystander->procs[i].added);
        EXPECT_EQ(bystander->procs[i].proc->pid, static_cast<int>(10 * (i + 1)));
    }

    // What the consumer lists now hold.
    ClearAll();
    // Sends one message of each type through the task's ordinary delivery. Since the bystander was
    // on both lists before, receiving none now shows that a false flag withdrew it, and receiving
    // exactly one shows that a true flag did not add it twice.
    auto* containerMessage = new Engine::ContainerMessage();
    containerMessage->containerInfo = std::make_shared<Engine::ContainerInfo>();
    task.SendMsg(Engine::kContainerMessageType, "", containerMessage);
    auto* procMessage = new Engine::ContainerProcMessage();
    procMessage->containerProc = std::make_shared<Engine::ContainerProcInfo>();
    task.SendMsg(Engine::kContainerProcMessageType, "", procMessage);
    DrainAll();
    EXPECT_EQ(bystander->containers.size(), c.containers ? 1u : 0u);
    EXPECT_EQ(bystander->procs.size(), c.processes ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Flags, SubscriptionTest,
                         ::testing::Values(FlagCase{true, true}, FlagCase{true, false}, FlagCase{false, true},
                                           FlagCase{false, false}));

// Adds what is needed to drive whole cycles of the task: a clock that moves only when told to, and
// a running container in the engine's list. Tests combine Cycle, which lets the task find or miss
// Docker, with Subscribe, and check in which order of the two collection starts.
class StartTest : public IntakeTest {
protected:
    void SetUp() override
    {
        IntakeTest::SetUp();
        // The counter is static and so outlives each task object. Setting it here gives each test
        // the same starting point, whatever ran before.
        Engine::ContainerTask::cycleCounter = 10;
        SDK::TimeUtils::SetTestTimestampMS(1700000000000);
        listed = TestKit::Id64('5');
        Serve(listed, true);
        List({listed});
    }
    // The test clock is global as well; clearing it hands later tests the real time again.
    void TearDown() override { SDK::TimeUtils::ClearTestTimestamp(); }

    // One turn of the task. The clock is moved afterwards by just over thirty seconds, so that the
    // next Run sees that much time gone by without the test having to wait.
    void Cycle()
    {
        task.Run();
        SDK::TimeUtils::AdvanceTestTimestampMS(30001);
        DrainAll();
    }
    // Registers through a message, unlike AddConsumer in the base fixture. This is the route that
    // sends a snapshot to the sender and can start collection.
    void Subscribe(Framework::Task* sender)
    {
        Engine::ContainerRegisterMessage message;
        message.sender = sender;
        message.wantContainers = true;
        message.wantProcesses = true;
        task.Receive(message);
        DrainAll();
    }

    std::string listed;
};

// The outage ends with the inner block, so Docker could be reached again when the subscription
// arrives. The task goes by what its last cycle found and does not try again on its own at that
// moment; nothing is registered or cached, and the subscriber gets an empty snapshot.
TEST_F(StartTest, SubscriptionWhileDockerIsUnreachableStartsNothing)
{
    {
        TestSupport::ScriptedDockerEngine::ScopedOutage outage(engine);
        Cycle();
    }
    ASSERT_FALSE(task.IsDockerConnected());
    Subscribe(bystander);
    EXPECT_FALSE(task.started);
    EXPECT_TRUE(real->registrations.empty());
    EXPECT_TRUE(task.cache.containers.empty());
    EXPECT_TRUE(bystander->containers.empty()) << "empty snapshot";
}

// The normal order: Docker is found first and the subscription then starts collection within the
// same call. By the time the snapshot is sent, the container list and the process scan are done,
// so the new subscriber already gets one container and one process.
TEST_F(StartTest, SubscriptionWhileDockerIsReachableStartsOnce)
{
    Framework::Engine agent;  // the scan finds "procs_full_task" through it
    auto* full = new ScriptedFullTask();
    const int shim = self + 7;  // not the agent itself
    full->processes[shim] = MakeProc(shim, listed, "containerd-shim", "/usr/bin/containerd-shim");
    Framework::Module scanModule("test_scan_module");
    scanModule.RegisterTask(full, false);

    Cycle();  // the first report finds Docker
    ASSERT_TRUE(task.IsDockerConnected());
    Subscribe(bystander);
    EXPECT_TRUE(task.started);
    // The three event kinds that the intake acts on, creation by 1 and 2 and exit by 3, are each
    // registered once, with the task itself as the receiver.
    EXPECT_EQ(real->registrations, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(real->registrationTasks, (std::vector<Framework::Task*>{&task, &task, &task}));
    EXPECT_EQ(task.cache.containers.count(listed), 1u);
    // The scan stored the runtime process; the snapshot holds the container
    // and that process.
    EXPECT_EQ(task.processTable.procs.count(shim), 1u);
    ASSERT_EQ(bystander->containers.size(), 1u);
    EXPECT_TRUE(bystander->containers[0].added);
    EXPECT_EQ(bystander->procs.size(), 1u);

    ClearAll();
    Subscribe(bystander);
    EXPECT_TRUE(real->registrations.empty()) << "a second subscription registers nothing";
    EXPECT_EQ(bystander->containers.size(), 1u);
}

// The reverse order: the subscription comes first and is remembered, and the next cycle that
// reaches Docker starts collection. No snapshot can be given at subscription time, so the running
// container is announced to the container subscribers when collection begins. A further cycle must
// not start or announce anything again.
TEST_F(StartTest, SubscriptionBeforeDockerStartsAtTheFirstReportThatFindsIt)
{
    {
        TestSupport::ScriptedDockerEngine::ScopedOutage outage(engine);
        Cycle();
        Subscribe(watcher);  // the watcher is a consumer of both types
        ASSERT_FALSE(task.started);
        ASSERT_TRUE(watcher->containers.empty());
    }
    Cycle();  // cycle 2 reports, now with Docker reachable
    EXPECT_TRUE(task.IsDockerConnected());
    EXPECT_TRUE(task.started);
    EXPECT_EQ(real->registrations, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(watcher->containers.size(), 1u) << "the cached running container is announced";
    EXPECT_TRUE(watcher->containers[0].added);
    EXPECT_EQ(watcher->containers[0].info->containerId, listed);
    EXPECT_TRUE(bystander->containers.empty()) << "only container subscribers";

    ClearAll();
    Cycle();
    EXPECT_TRUE(real->registrations.empty());
    EXPECT_TRUE(watcher->containers.empty());
}

// Docker is reachable and the watcher is on both consumer lists, but no register message was ever
// sent. That message, not the presence of a consumer, is what asks for collection.
TEST_F(StartTest, ReportWithoutAnySubscriptionStartsNothing)
{
    Cycle();
    EXPECT_TRUE(task.IsDockerConnected());
    EXPECT_FALSE(task.started);
    EXPECT_TRUE(real->registrations.empty());
}

// The scan goes by ascending pid and learns which container holds the agent when it meets the
// agent's own pid. So self - 1 is stored although it is in that container, self marks the
// container with hostsAgent and is refused, and self + 1 is refused because of the mark.
TEST_F(StartTest, InitialScanRefusesTheAgentsContainerFromTheAgentsPidOn)
{
    Framework::Engine agent;
    auto* full = new ScriptedFullTask();
    const std::string own = TestKit::Id64('6');
    Serve(own, true);
    Json::Value list(Json::arrayValue);
    list[0]["Id"] = listed;
    list[1]["Id"] = own;
    engine.SetContainerList(list);
    const int before = self - 1;
    const int after = self + 1;
    full->processes[before] = MakeProc(before, own, "runc", "/usr/bin/runc");
    full->processes[self] = MakeProc(self, own, "runc", "/usr/bin/runc");
    full->processes[after] = MakeProc(after, own, "sh", "/bin/sh");
    full->processes[after + 1] = MakeProc(after + 1, listed, "sh", "/bin/sh");
    full->processes[after + 2] = MakeProc(after + 2, "", "runc", "/usr/bin/runc");
    full->processes[after + 3] = MakeProc(after + 3, TestKit::Id64('7'), "runc", "/usr/bin/runc");
    Framework::Module scanModule("test_scan_module");
    scanModule.RegisterTask(full, false);

    Cycle();
    // Drops the requests made by the first cycle, so that the last check looks at the start and
    // its scan alone.
    engine.ResetCounts();
    Subscribe(bystander);
    ASSERT_TRUE(task.started);
    std::shared_ptr<Engine::ContainerInfo> record;
    ASSERT_TRUE(task.GetContainer(own, record));
    EXPECT_TRUE(Engine::ReadContainerState(*record).hostsAgent);
    EXPECT_EQ(task.processTable.procs.count(before), 1u);
    EXPECT_EQ(task.processTable.procs.count(self), 0u);
    // The other container's process is stored at once, whatever its program
    // (it runs already, so nothing is postponed); the uncached one is never
    // inspected by the scan.
    EXPECT_EQ(task.processTable.procs.count(after), 0u);
    EXPECT_EQ(task.processTable.procs.count(after + 1), 1u);
    EXPECT_TRUE(postpone->procs.empty());
    EXPECT_EQ(engine.RequestCount("/containers/" + TestKit::Id64('7') + "/json"), 0);
}

// Three containers, three outcomes. The listed one has an empty map and a living process, so the
// scan fills it; fromMain got its map from its main process when it was stored; unread has only an
// ended process, so it stays empty until a later event brings one that can be read.
TEST_F(StartTest, InitialScanFillsEmptyNamespaceMapsFromAnyProcessOnce)
{
    Framework::Engine agent;
    auto* full = new ScriptedFullTask();
    const std::string fromMain = TestKit::Id64('8');
    const std::string unread = TestKit::Id64('9');
    Serve(fromMain, true, self);  // filled when stored
    Serve(unread, true);
    Json::Value list(Json::arrayValue);
    for (const std::string& id : {listed, fromMain, unread}) {
        list.append(Json::Value(Json::objectValue))["Id"] = id;
    }
    engine.SetContainerList(list);
    // A child process that stays alive for the test, so its namespaces can be read both by the
    // scan and by the test for comparison.
    TestSupport::HeldChild living;
    ASSERT_GT(living.Pid(), 0);
    const int endedInFromMain = TestKit::DeadPid();
    const int endedInUnread = TestKit::DeadPid();
    // No runtime program among them, as on engines whose shim runs outside
    // the container's cgroup.
    full->processes[living.Pid()] = MakeProc(living.Pid(), listed, "sleep", "/bin/busybox");
    full->processes[endedInFromMain] = MakeProc(endedInFromMain, fromMain, "sh", "/bin/sh");
    full->processes[endedInUnread] = MakeProc(endedInUnread, unread, "sh", "/bin/sh");
    Framework::Module scanModule("test_scan_module");
    scanModule.RegisterTask(full, false);

    TestSupport::LogCapture log;
    Cycle();
    Subscribe(bystander);
    ASSERT_TRUE(task.started);
    std::map<std::string, std::string> own;
    ASSERT_GT(SDK::NamespaceUtils::GetProcessNamespace(living.Pid(), own), 0);
    std::shared_ptr<Engine::ContainerInfo> record;
    ASSERT_TRUE(task.GetContainer(listed, record));
    EXPECT_EQ(Engine::ReadContainerState(*record).namespaces, own) << "from the scan's sleep";
    ASSERT_TRUE(task.GetContainer(fromMain, record));
    EXPECT_FALSE(Engine::ReadContainerState(*record).namespaces.empty());
    // Only the container whose map was empty tried its ended process.
    EXPECT_EQ(log.Count("get container namespace failed. pid:" + std::to_string(endedInFromMain)), 0);
    EXPECT_EQ(log.Count("get container namespace failed. pid:" + std::to_string(endedInUnread)), 1);
    ASSERT_TRUE(task.GetContainer(unread, record));
    EXPECT_TRUE(Engine::ReadContainerState(*record).namespaces.empty());

    // The next process of that container that can be read fills it.
    Event(1, living.Pid(), unread, "sh", "/bin/sh");
    ASSERT_TRUE(task.GetContainer(unread, record));
    EXPECT_EQ(Engine::ReadContainerState(*record).namespaces, own);
}

// A subscriber that records containers and processes in one sequence, in the
// order they reach it.
class OrderProbe : public Probe {
public:
    struct Entry {
        bool container;
        bool added;
        std::string containerId;
    };
    using Probe::Probe;
    int Receive(const Engine::ContainerMessage& message) override
    {
        // Noted first and then passed on, so the base class's own vectors are filled as usual.
        sequence.push_back(Entry{true, message.added, message.containerInfo->containerId});
        return Probe::Receive(message);
    }
    int Receive(const Engine::ContainerProcMessage& message) override
    {
        sequence.push_back(Entry{false, message.added, message.containerProc->containerId});
        return Probe::Receive(message);
    }
    std::vector<Entry> sequence;
};

// The situations in which a subscriber may come to hear of containers and processes together:
// subscribing while Docker is reachable, subscribing before it is, and a container that was cached
// as another one's parent before any process of its own was seen.
enum class OrderPath { RegisterWhileEngineIsUp, DelayedStart, ParentStartsRunningProcesses };

struct OrderCase {
    const char* name;
    OrderPath path;
};

// Subscribes an OrderProbe to a task whose scan finds two processes of the listed container, a
// shim and a shell. The helpers mirror those of the base fixtures but also drain the extra probe.
class OrderTest : public StartTest, public ::testing::WithParamInterface<OrderCase> {
protected:
    void SetUp() override
    {
        StartTest::SetUp();
        order = new OrderProbe("order_watcher");
        probes.RegisterTask(order, false);
        auto* full = new ScriptedFullTask();
        full->processes[self + 1] = MakeProc(self + 1, listed, "containerd-shim", "/usr/bin/containerd-shim");
        // Postponed, then stored only while it runs.
        full->processes[shell.Pid()] = MakeProc(shell.Pid(), listed, "sh", "/bin/sh");
        // Replaces the fixed value from MakeProc by the child's real start time. Without it the
        // record would not match the running process when it is checked.
        full->processes[shell.Pid()]->auxValue = TestKit::StartTime(shell.Pid());
        scanModule.RegisterTask(full, false);
    }
    // Does for this fixture what the end of Event does for the others; the order probe is not part
    // of DrainAll and comes last.
    void DrainOrder()
    {
        TestKit::SettleInspections(task);
        DrainAll();
        order->Drain();
    }
    // What the postponed-process task would do: hand every postponed
    // process back.
    void HandBack()
    {
        std::vector<Probe::ProcEvent> postponed;
        // Takes the postponed records out of the probe before handing them back. The loop then
        // runs over a local list, and a later call does not return the same processes a second
        // time.
        postponed.swap(postpone->procs);
        for (const auto& event : postponed) {
            Engine::ContainerProcMessage message;
            message.containerProc = event.proc;
            task.Receive(message);
        }
        DrainOrder();
    }
    void Subscribe()
    {
        Engine::ContainerRegisterMessage message;
        message.sender = order;
        message.wantContainers = true;
        message.wantProcesses = true;
        task.Receive(message);
        DrainOrder();
    }
    // A container started now whose pid namespace is that of parent.
    void ServeChild(const std::string& id, const std::string& parent)
    {
        Json::Value served = document;
        served["Id"] = id;
        served["State"]["Pid"] = 0;
        served["GraphDriver"]["Data"]["MergedDir"] = "/";
        // Sharing the parent's pid namespace ties the child's record to the parent's, so that
        // storing the child makes the task look up and cache the parent too.
        served["HostConfig"]["PidMode"] = "container:" + parent;
        engine.SetContainer(id, served);
    }
    void ProcessEvent(int pid, const std::string& id)
    {
        task.ProcsMessageAction(pid, 1, MakeProc(pid, id, "runc", "/usr/bin/runc"));
        DrainOrder();
    }
    // Counts container messages for one id whether added or not, so that a repeated announcement
    // shows up in either form.
    int ContainerMessagesFor(const std::string& id) const
    {
        int count = 0;
        for (const auto& entry : order->sequence) {
            count += entry.container && entry.containerId == id ? 1 : 0;
        }
        return count;
    }

    // A live child for the whole test, since a process is only stored while it runs.
    TestSupport::HeldChild shell;
    OrderProbe* order = nullptr;
    Framework::Engine agent;  // the scan finds "procs_full_task" through it
    // Declared after the agent and therefore destroyed before it.
    Framework::Module scanModule{"test_scan_module"};
};

// Each path produces a mix of messages, and the common check at the end walks through them in
// order of arrival. A subscriber that got a process first could not tell which container it
// belongs to.
TEST_P(OrderTest, EveryContainerReachesTheSubscriberBeforeAnyOfItsProcesses)
{
    const std::string parent = TestKit::Id64('d');
    const std::string child = TestKit::Id64('e');
    switch (GetParam().path) {
    case OrderPath::RegisterWhileEngineIsUp:
        Cycle();
        Subscribe();
        HandBack();
        break;
    // The block limits the outage to the first cycle and the subscription. The cycle after it is
    // the first to reach Docker.
    case OrderPath::DelayedStart: {
        TestSupport::ScriptedDockerEngine::ScopedOutage outage(engine);
        Cycle();
        Subscribe();
        ASSERT_FALSE(task.started);
    }
        Cycle();  // finds Docker: collection starts for the earlier subscriber
        ASSERT_TRUE(task.started);
        HandBack();
        break;
    case OrderPath::ParentStartsRunningProcesses:
        Cycle();
        Subscribe();
        HandBack();
        Serve(parent, true);
        ServeChild(child, parent);
        // The first event names the child only. The parent gets cached on the way but has no
        // process yet; its announcement waits for self + 11, and self + 12 must not repeat it.
        ProcessEvent(self + 10, child);  // stores the parent by mode resolution
        ASSERT_EQ(task.cache.containers.count(parent), 1u);
        EXPECT_EQ(ContainerMessagesFor(parent), 0) << "stored, but nobody is told yet";
        ProcessEvent(self + 11, parent);
        ProcessEvent(self + 12, parent);
        EXPECT_EQ(ContainerMessagesFor(parent), 1) << "announced once, at its first process";
        break;
    }

    // Ids of the containers announced as added so far. A container message with added false does
    // not count, so a process must have had a real "added" message for its container earlier in
    // the sequence.
    std::set<std::string> told;
    std::size_t processes = 0;
    for (std::size_t i = 0; i < order->sequence.size(); ++i) {
        const auto& entry = order->sequence[i];
        if (entry.container) {
            if (entry.added) {
                told.insert(entry.containerId);
            }
            continue;
        }
        ++processes;
        EXPECT_EQ(told.count(entry.containerId), 1u)
            << "message " << i << ": a process of " << entry.containerId << " before its container";
    }
    EXPECT_EQ(told.count(listed), 1u);
    EXPECT_GE(processes, 2u) << "the scan's shim and its postponed sh";
    if (GetParam().path == OrderPath::ParentStartsRunningProcesses) {
        EXPECT_EQ(told.count(parent), 1u);
        EXPECT_EQ(told.count(child), 1u);
        // The shim and the shell from the scan, one process of the child and two of the parent: 2
        // + 1 + 2 = 5. An exact number guards against the order check passing because messages
        // went missing.
        EXPECT_EQ(processes, 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OrderTest,
    ::testing::Values(OrderCase{"RegisterWhileEngineIsUp", OrderPath::RegisterWhileEngineIsUp},
                      OrderCase{"DelayedStart", OrderPath::DelayedStart},
                      OrderCase{"ParentStartsRunningProcesses", OrderPath::ParentStartsRunningProcesses}),
    [](const ::testing::TestParamInfo<OrderCase>& param) { return std::string(param.param.name); });

}  // namespace
