// Main paths of the module that only a planted fault would show: the engine
// going away, a backed-up queue, the completion of records as they are
// stored, the refresh's view of symbolic links, the initial scan under
// concurrent queries (run under ThreadSanitizer) and a "procs_full_task" of
// the wrong kind.

#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "ContainerCache.h"
#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "framework/Engine.h"
#include "framework/Message.h"
#include "framework/Module.h"
#include "sdk/TimeUtils.h"
#include "support/ScriptedDockerClient.h"
#include "support/TempTree.h"

namespace {

using TestKit::kStartMs;
using TestKit::Probe;
using TestKit::ScriptedFullTask;

// An inspect document the parser accepts, with a root file system from the
// document unless rootfs is empty.
Json::Value Document(const std::string& name, const std::string& driver, const std::string& rootfs,
                     const std::string& image = "sha256:" + std::string(64, 'e'))
{
    Json::Value document;
    document["Name"] = "/" + name;
    document["Image"] = image;
    document["Driver"] = driver;
    if (!rootfs.empty()) {
        document["GraphDriver"]["Data"]["MergedDir"] = rootfs;
    }
    document["State"]["Running"] = true;
    return document;
}

// --- The collection task's main loop ---------------------------------------

class LoopTest : public TestKit::CyclingTaskTest {
protected:
    void SetUp() override
    {
        reports = probes.Add("data_comm_report_task");
        watcher = probes.Add("guards_watcher");
        task.AddConsumer(Engine::kContainerMessageType, "", watcher);
    }

    Probe* reports = nullptr;
    Probe* watcher = nullptr;
};

// Docker answers until cycle 5. The report of cycle 10 finds it gone: from
// then on IsDockerConnected is false and no cycle refreshes the cache.
TEST_F(LoopTest, EngineGoingAwayStopsTheRefresh)
{
    task.eventWaiter.Cancel();  // every wait returns at once
    std::set<int> refreshed;
    std::map<int, bool> connectedAfter;
    for (int cycle = 1; cycle <= 15; ++cycle) {
        if (cycle == 5) {
            // Docker fails the report's test from now on; its list and
            // inspections still answer, so a refresh would still show.
            engine.SetSystemInfo(Json::Value());
        }
        // A record the engine does not know shows whether this cycle
        // refreshed.
        TestKit::PutContainer(task, TestKit::Id64('f'), true, "");
        task.Run();
        // The refresh answers on the engine's worker.
        TestKit::SettleInspections(task);
        reports->Drain();
        if (task.cache.containers.count(TestKit::Id64('f')) == 0) {
            refreshed.insert(cycle);
        }
        connectedAfter[cycle] = task.IsDockerConnected();
        SDK::TimeUtils::AdvanceTestTimestampMS(30001);
    }
    std::set<int> expected;
    for (int cycle = 2; cycle <= 10; ++cycle) {
        expected.insert(cycle);
    }
    EXPECT_EQ(refreshed, expected);
    EXPECT_TRUE(connectedAfter[9]);
    EXPECT_FALSE(connectedAfter[10]);
    EXPECT_FALSE(connectedAfter[15]);
    ASSERT_EQ(reports->reports.size(), 2u);
    EXPECT_EQ(TestKit::ReportKind(reports->reports[1].payload), "nodocker");
}

// Counts how often it is handled.
class CountedMessage : public Framework::Message {
public:
    explicit CountedMessage(std::atomic<int>& handled) : handled_(handled) {}
    int MessageHandle(void*) override
    {
        ++handled_;
        return 0;
    }

private:
    std::atomic<int>& handled_;
};

// More messages wait than the queue limit: the pass handles its batch, is
// told of the backlog and drains a second batch at once. Below the limit a
// pass handles one batch.
TEST_F(LoopTest, BackloggedQueueIsDrainedInBulk)
{
    task.lastCycleMs = kStartMs;  // no cycle in these passes
    const int limit = static_cast<int>(task.GetQueueLimit());
    const int queued = limit + 3 * Engine::ContainerTask::kBatch;
    std::atomic<int> handled{0};
    for (int n = 0; n < queued; ++n) {
        ASSERT_TRUE(task.eventWaiter.Push(std::make_shared<CountedMessage>(handled)));
    }
    task.Run();
    EXPECT_EQ(handled.load(), 2 * Engine::ContainerTask::kBatch);
    task.Run();
    EXPECT_EQ(handled.load(), 3 * Engine::ContainerTask::kBatch) << "no backlog left above the limit";
    task.eventWaiter.Discard();
}

// --- The cache: records completed as they are stored, and the refresh ----

class CacheGuardsTest : public ::testing::Test {
protected:
    TestSupport::ScriptedDockerEngine engine;
    Engine::ContainerCache cache{engine.ClientFactory()};
    TestSupport::TempTree tree{"cache_guards"};
};

// The containerd image store's documents carry no "Data"; the root file
// system then comes from the layer rules, which for that store need the id
// alone (the files of the layer database are read by the same call, see the
// root file system tests).
TEST_F(CacheGuardsTest, InsertCompletesTheRootFsFromTheLayerRules)
{
    const std::string id = TestKit::Id64('1');
    engine.SetContainer(id, Document("store", "overlayfs", ""));
    std::shared_ptr<Engine::ContainerInfo> info;
    ASSERT_TRUE(cache.InsertContainer(id, info));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->rootfs, "/var/lib/docker/rootfs/overlayfs/" + id);
}

// The container names its image by reference; the record takes the image's
// own "Id", and its first tag as the name.
TEST_F(CacheGuardsTest, ImageIdComesFromTheImagesId)
{
    const std::string id = TestKit::Id64('2');
    const std::string imageId = "sha256:" + std::string(64, 'b');
    engine.SetContainer(id, Document("web", "overlay2", tree.Path(), "velmora-test/busybox:latest"));
    Json::Value image;
    image["Id"] = imageId;
    image["RepoTags"][0] = "velmora-test/busybox:latest";
    engine.SetImage("velmora-test/busybox:latest", image);
    engine.SetImage(imageId, image);
    std::shared_ptr<Engine::ContainerInfo> info;
    ASSERT_TRUE(cache.InsertContainer(id, info));
    EXPECT_EQ(info->imageId, imageId);
    EXPECT_EQ(info->imageName, "velmora-test/busybox:latest");
}

// An entry present already stays; the caller's pointer, holding something
// else before the call, then holds the record just inspected.
TEST_F(CacheGuardsTest, InsertReplacesTheCallersPointerWhenAnOlderEntryStays)
{
    const std::string id = TestKit::Id64('3');
    auto older = std::make_shared<Engine::ContainerInfo>();
    older->name = "older";
    cache.containers[id] = older;
    engine.SetContainer(id, Document("newer", "overlay2", tree.Path()));

    auto passed = std::make_shared<Engine::ContainerInfo>();
    passed->name = "passed in";
    std::shared_ptr<Engine::ContainerInfo> info = passed;
    ASSERT_TRUE(cache.InsertContainer(id, info));
    ASSERT_TRUE(info);
    EXPECT_NE(info, passed);
    EXPECT_NE(info, older);
    EXPECT_EQ(info->name, "newer");
    EXPECT_EQ(cache.containers[id], older) << "the stored entry is never replaced";
}

// The refresh goes by what the engine knows, never by the root file system:
// a container stopped by its engine has its merged folder unmounted, and it
// keeps its record while the engine lists it, whatever the folder's state
// (a folder, a link to one, a link whose target has gone, nothing). Once the
// engine no longer knows it, it goes whatever the folder's state.
struct RootFsCase {
    const char* name;
    const char* setup;  // "folder", "link", "dangling" or "missing"
};

class RefreshRootFsTest : public CacheGuardsTest, public ::testing::WithParamInterface<RootFsCase> {};

TEST_P(RefreshRootFsTest, TheEngineDecidesNotTheFolder)
{
    const RootFsCase& c = GetParam();
    const std::string setup = c.setup;
    tree.Dir("target");
    if (setup == "folder") {
        tree.Dir("rootfs");
    } else if (setup == "link") {
        tree.Link("rootfs", tree.Path("target"));
    } else if (setup == "dangling") {
        tree.Link("rootfs", tree.Path("target-gone"));
    }
    auto record = std::make_shared<Engine::ContainerInfo>();
    record->rootfs = tree.Path("rootfs");
    record->running = true;
    cache.containers["c"] = record;
    Json::Value list(Json::arrayValue);
    list.append(Json::Value(Json::objectValue))["Id"] = "c";
    engine.SetContainerList(list);

    cache.RefreshContainerCache(nullptr);
    EXPECT_EQ(cache.containers.count("c"), 1u) << "listed";
    EXPECT_TRUE(Engine::ReadContainerState(*record).running);

    engine.SetContainerList(Json::Value(Json::arrayValue));
    cache.RefreshContainerCache(nullptr);
    EXPECT_EQ(cache.containers.count("c"), 0u) << "unknown to the engine";
    EXPECT_TRUE(Engine::ReadContainerState(*record).running) << "a removal leaves the stored record as it was";
}

INSTANTIATE_TEST_SUITE_P(RootFs, RefreshRootFsTest,
                         ::testing::Values(RootFsCase{"Folder", "folder"}, RootFsCase{"LinkToAFolder", "link"},
                                           RootFsCase{"LinkWhoseTargetIsGone", "dangling"},
                                           RootFsCase{"Missing", "missing"}),
                         [](const ::testing::TestParamInfo<RootFsCase>& param) {
                             return std::string(param.param.name);
                         });

// --- The initial scan --------------------------------------------------------

// Another module's task that took the name "procs_full_task". Its first
// operation of its own sits where the full-scan task's map operation sits,
// so a scan that trusted the name would call it and attribute its map.
class ImpostorFullTask : public Framework::Task {
public:
    ImpostorFullTask()
        : Framework::Task("procs_full_task", "other_feature", Framework::TaskCondition::TASK_TYPE_WORKER, 16)
    {
    }
    virtual int Answer(std::map<int, std::shared_ptr<Engine::ProcsMessage::procInfo>>& map)
    {
        ++calls;
        map = processes;
        return static_cast<int>(map.size());
    }
    std::map<int, std::shared_ptr<Engine::ProcsMessage::procInfo>> processes;
    int calls = 0;
};

class ScanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine.SetSystemInfo(Json::Value(Json::objectValue));
        engine.SetContainerList(Json::Value(Json::arrayValue));
        postpone = probes.Add("container_process_timer_task");
        real = probes.Add("procs_real_task");
        reports = probes.Add("data_comm_report_task");
        subscriber = probes.Add("guards_subscriber");
    }

    // Starts collection on task through a subscription, as the collection
    // task's thread does.
    void Start(Engine::ContainerTask& task)
    {
        task.SendContainerHost();
        ASSERT_TRUE(task.IsDockerConnected());
        Engine::ContainerRegisterMessage message;
        message.sender = subscriber;
        message.wantContainers = false;
        message.wantProcesses = false;
        task.Receive(message);
        ASSERT_TRUE(task.started);
        for (Probe* probe : {postpone, real, reports, subscriber}) {
            probe->Drain();
        }
    }

    TestSupport::ScriptedDockerEngine engine;
    Framework::Engine agent;  // the scan finds "procs_full_task" through it
    TestKit::ProbeModule probes;
    Probe* postpone = nullptr;
    Probe* real = nullptr;
    Probe* reports = nullptr;
    Probe* subscriber = nullptr;
    const int self = static_cast<int>(getpid());
};

TEST_F(ScanTest, AProcsFullTaskOfAnotherKindIsNotScanned)
{
    auto* impostor = new ImpostorFullTask();
    const std::string id = TestKit::Id64('4');
    impostor->processes[self + 1] = TestKit::MakeProc(self + 1, id, "runc", "/usr/bin/runc");
    impostor->processes[self + 2] = TestKit::MakeProc(self + 2, id, "sh", "/bin/sh");
    Framework::Module other("guards_other_module");
    other.RegisterTask(impostor, false);

    Engine::ContainerTask task;
    task.cache.SetClientFactory(engine.ClientFactory());
    TestKit::PutContainer(task, id, true);
    Start(task);
    EXPECT_EQ(impostor->calls, 0);
    EXPECT_TRUE(task.processTable.procs.empty());
    EXPECT_TRUE(postpone->procs.empty());
}

// The scan marks the container that runs the agent (hostsAgent) and writes
// the namespaces of a runtime process while other threads read the record
// through the query interface. ThreadSanitizer reports any write made
// without the record's lock.
TEST_F(ScanTest, ScanWritesRaceNothingWithQueries)
{
    const std::string id = TestKit::Id64('5');
    auto* full = new ScriptedFullTask();
    // The agent's own process, as a runtime program of its container.
    full->processes[self] = TestKit::MakeProc(self, id, "runc", "/usr/bin/runc");
    Framework::Module scanModule("guards_scan_module");
    scanModule.RegisterTask(full, false);

    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        Engine::ContainerTask task;
        task.cache.SetClientFactory(engine.ClientFactory());
        TestKit::PutContainer(task, id, true);
        std::atomic<bool> reading{false};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done.load()) {
                std::shared_ptr<Engine::ContainerInfo> record;
                if (task.GetContainer(id, record)) {
                    const Engine::ContainerState state = Engine::ReadContainerState(*record);
                    (void)state;
                }
                reading = true;
            }
        });
        while (!reading.load()) {
            std::this_thread::yield();
        }
        Start(task);
        done = true;
        reader.join();

        std::shared_ptr<Engine::ContainerInfo> record;
        ASSERT_TRUE(task.GetContainer(id, record));
        const Engine::ContainerState state = Engine::ReadContainerState(*record);
        EXPECT_TRUE(state.hostsAgent);
        EXPECT_TRUE(state.namespaces.count("pid") == 1) << "namespaces of the scanned process";
        EXPECT_TRUE(task.processTable.procs.empty()) << "the agent's own processes are never kept";
    }
}

}  // namespace
