// The collection task's settings and counters, driven on the test thread with
// a scripted engine and the application's configuration set in the test:
// what Init puts in force, the counters a scripted run leaves, and the
// counters message that follows every report.

#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "DockerUtilLabels.h"
#include "ModuleSettings.h"
#include "framework/Engine.h"
#include "sdk/JsonUtils.h"
#include "sdk/TimeUtils.h"
#include "support/LogCapture.h"
#include "support/ScriptedDockerClient.h"
#include "support/TestIds.h"

namespace {

using Engine::ModuleSettings;
using TestKit::MakeProc;
using TestKit::Probe;

class StatsTest : public TestKit::CyclingTaskTest {
protected:
    void SetUp() override
    {
        LoadFirstContainer();
        postpone = probes.Add("container_process_timer_task");
        real = probes.Add("procs_real_task");
        reports = probes.Add("data_comm_report_task");
        watcher = probes.Add("stats_watcher");
        task.eventWaiter.Cancel();
        // The scripted Docker alone: the host's own Podman is not watched.
        agent.config().setString(ModuleSettings::kPodmanSocketKey, "");
    }
    void TearDown() override { DockerUtil::SetLabelLimits(DockerUtil::LabelLimits()); }

    // Serves an inspect document for id with these labels.
    void Serve(const std::string& id, const std::map<std::string, std::string>& labels)
    {
        Json::Value served = Served(id, true);
        served["State"]["Pid"] = 0;
        Json::Value& labelObject = served["Config"]["Labels"] = Json::Value(Json::objectValue);
        for (const auto& label : labels) {
            labelObject[label.first] = label.second;
        }
        engine.SetContainer(id, served);
    }
    void Configure(const std::vector<std::pair<std::string, std::string>>& settings)
    {
        for (const auto& setting : settings) {
            agent.config().setString(setting.first, setting.second);
        }
    }

    void DrainAll()
    {
        TestKit::SettleInspections(task);
        for (Probe* probe : {postpone, real, reports, watcher}) {
            probe->Drain();
        }
    }
    void Cycle()
    {
        task.Run();
        TestKit::SettleInspections(task);
        SDK::TimeUtils::AdvanceTestTimestampMS(30001);
        DrainAll();
    }
    void Subscribe()
    {
        Engine::ContainerRegisterMessage message;
        message.sender = watcher;
        message.wantContainers = true;
        message.wantProcesses = true;
        task.Receive(message);
        DrainAll();
    }
    void Event(unsigned kind, const std::string& id, const std::string& comm)
    {
        task.ProcsMessageAction(self, kind, MakeProc(self, id, comm, "/usr/bin/" + comm));
        DrainAll();
    }

    static Json::Value Parse(const std::string& text)
    {
        Json::Value document;
        EXPECT_TRUE(SDK::JsonUtils::ParseJson(text, document)) << text;
        return document;
    }

    Framework::Engine agent;  // the application: its configuration, and FindTask
    Probe* postpone = nullptr;
    Probe* real = nullptr;
    Probe* reports = nullptr;
    Probe* watcher = nullptr;
    const int self = static_cast<int>(getpid());
};

// ---------------------------------------------------------------- settings

struct StartCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::size_t capacity;
    std::size_t stored;  // of 40 listed containers
    int refusedValueLines;
    int unknownKeyLines;
    std::map<std::string, std::string> labels;  // of each stored record
};

class StartSettingsTest : public StatsTest, public ::testing::WithParamInterface<StartCase> {};

// Init reads the settings; the start of collection fills the cache from 40
// listed containers under the capacity in force, and the containers it leaves
// out are logged once each at information priority and counted.
TEST_P(StartSettingsTest, TakeEffectWhenTheTaskStarts)
{
    const StartCase& c = GetParam();
    std::vector<std::string> ids;
    for (unsigned i = 0; i < 40; ++i) {
        ids.push_back(TestSupport::FullId(200 + i));
        Serve(ids.back(), {{"a.label", "a long value"}, {"b.label", "b"}});
    }
    List(ids);
    Configure(c.settings);
    TestSupport::LogCapture log;

    task.Init();
    Cycle();
    Subscribe();

    EXPECT_EQ(task.cache.containers.size(), c.stored);
    EXPECT_EQ(task.cache.Capacity(), c.capacity);
    EXPECT_EQ(watcher->containers.size(), c.stored) << "the snapshot holds every stored container";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const bool stored = i < c.stored;
        EXPECT_EQ(task.cache.containers.count(ids[i]), stored ? 1u : 0u) << i;
        EXPECT_EQ(log.Count("container " + ids[i] + " not stored: the cache is full"), stored ? 0 : 1) << i;
    }
    for (const auto& entry : log.Entries()) {
        if (entry.text.find("not stored: the cache is full") != std::string::npos) {
            EXPECT_EQ(entry.priority, Poco::Message::PRIO_INFORMATION);
        }
    }
    EXPECT_EQ(task.counters.Get(Engine::ModuleCounters::Counter::ContainersRefusedCapacity), 40 - c.stored);
    EXPECT_EQ(log.Count("refused: not a whole number"), c.refusedValueLines);
    EXPECT_EQ(log.Count("unknown setting"), c.unknownKeyLines);
    ASSERT_FALSE(task.cache.containers.empty());
    EXPECT_EQ(task.cache.containers.begin()->second->labels, c.labels);

    // A process of a refused container is dropped; its container is not
    // logged or counted again.
    if (c.stored < 40) {
        log.Clear();
        Event(1, ids.back(), "runc");
        Event(1, ids.back(), "runc");
        EXPECT_EQ(log.Count("not stored: the cache is full"), 0);
        EXPECT_EQ(task.counters.Get(Engine::ModuleCounters::Counter::ContainersRefusedCapacity), 40 - c.stored);
        EXPECT_EQ(task.counters.Get(Engine::ModuleCounters::Counter::ProcessesWithoutContainer), 2u);
    }
}

const std::map<std::string, std::string> kAllLabels{{"a.label", "a long value"}, {"b.label", "b"}};

INSTANTIATE_TEST_SUITE_P(
    Settings, StartSettingsTest,
    ::testing::Values(
        StartCase{"NoSettings", {}, 32, 32, 0, 0, kAllLabels},
        StartCase{"CapacityRaised", {{ModuleSettings::kCacheCapacityKey, "64"}}, 64, 40, 0, 0, kAllLabels},
        StartCase{"CapacityOneShort", {{ModuleSettings::kCacheCapacityKey, "39"}}, 39, 39, 0, 0, kAllLabels},
        StartCase{"CapacityNotANumber", {{ModuleSettings::kCacheCapacityKey, "forty"}}, 32, 32, 1, 0, kAllLabels},
        StartCase{"CapacityOutOfRange", {{ModuleSettings::kCacheCapacityKey, "5000"}}, 32, 32, 1, 0, kAllLabels},
        StartCase{"UnknownKey", {{"container_module.cache_size", "64"}}, 32, 32, 0, 1, kAllLabels},
        StartCase{"LabelBounds",
                  {{ModuleSettings::kLabelsMaxKey, "1"}, {ModuleSettings::kLabelValueMaxBytesKey, "6"}},
                  32,
                  32,
                  0,
                  0,
                  {{"a.label", "a long"}}}),
    [](const ::testing::TestParamInfo<StartCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------- counters

// Over the counter rule's cycles, a counters message follows every report and
// comes in no other cycle.
TEST_F(StatsTest, ACountersMessageFollowsEveryReport)
{
    std::set<int> reported;
    std::set<int> counted;
    for (int cycle = 1; cycle <= 30; ++cycle) {
        if (cycle == 12) {
            engine.SetReachable(false);  // "nodocker" reports are followed too
        }
        const std::size_t reportsBefore = reports->reports.size();
        const std::size_t statsBefore = reports->stats.size();
        Cycle();
        if (reports->reports.size() > reportsBefore) {
            reported.insert(cycle);
        }
        if (reports->stats.size() > statsBefore) {
            counted.insert(cycle);
            ASSERT_EQ(reports->stats.size(), statsBefore + 1);
            EXPECT_EQ(reports->stats.back().afterReports, reports->reports.size()) << "right after the report";
            EXPECT_TRUE(Parse(reports->stats.back().payload).isObject());
        }
    }
    EXPECT_EQ(reported, (std::set<int>{1, 10, 30}));
    EXPECT_EQ(counted, reported);
}

// A scripted run: a listed container, a failed and a timed-out inspection, a
// container stored for its process, a postponed process, the hand-back of a
// program that is never kept, a refusal for a full
// cache (twice the same container), an exit, an event of an unknown kind, a
// process refused by the table limit and a container whose root file system
// went. The counters message of the next report says exactly that, and the
// query interface answers the same object.
TEST_F(StatsTest, AScriptedRunIsCountedExactly)
{
    const std::string listed = TestKit::Id64('a');
    const std::string stored = TestKit::Id64('b');
    const std::string failing = TestKit::Id64('c');  // not served
    const std::string timingOut = TestKit::Id64('d');
    const std::string refused = TestKit::Id64('e');
    const std::string vanishing = TestKit::Id64('f');
    const std::map<std::string, std::string> labels{{"k1", "0123456789"}, {"k2", "x"}, {"k3", "y"}};
    for (const std::string& id : {listed, stored, timingOut, refused}) {
        Serve(id, labels);
    }
    List({listed});
    engine.FailNextInspection(timingOut, SDK::DockerClient::Outcome::TimedOut);
    Configure({{ModuleSettings::kCacheCapacityKey, "2"},
               {ModuleSettings::kLabelsMaxKey, "1"},
               {ModuleSettings::kLabelValueMaxBytesKey, "4"}});
    const DockerUtil::LabelCounters& labelTotals = DockerUtil::LabelBoundCounts();
    const uint64_t droppedBefore = labelTotals.labelsDropped.load();
    const uint64_t cutBefore = labelTotals.valuesCut.load();

    task.Init();
    Cycle();  // the first report, and its counters: nothing happened yet
    ASSERT_EQ(reports->stats.size(), 1u);
    EXPECT_EQ(Parse(reports->stats[0].payload)["inspections"].asUInt64(), 0u);

    Subscribe();                  // stores the listed container (1 inspection)
    Event(1, failing, "runc");    // inspection fails
    Event(1, timingOut, "runc");  // inspection times out; retried later
    Event(1, stored, "runc");     // stored and announced, its process stored
    Event(2, listed, "sh");       // postponed
    {
        // A hand-back of a program that is never kept stores nothing.
        Engine::ContainerProcMessage handBack;
        handBack.containerProc = std::make_shared<Engine::ContainerProcInfo>();
        handBack.containerProc->pid = self + 1;
        handBack.containerProc->processPath = "/bin/sleep";
        task.Receive(handBack);
    }
    Event(1, refused, "runc");  // the cache is full
    Event(1, refused, "runc");  // the same container again
    Event(3, "", "");           // the stored process ends
    Event(7, stored, "runc");   // no such kind
    for (int pid = 1; pid <= 65; ++pid) {
        task.processTable.procs[1000000 + pid] = std::make_shared<Engine::ContainerProcInfo>();
    }
    Event(1, stored, "runc");  // the table holds more than its limit
    task.processTable.procs.clear();
    TestKit::PutContainer(task, vanishing, true, "");
    Engine::ContainerTask::cycleCounter = 19;
    Cycle();  // reports, counts, and asks for the refresh
    // The refresh's answer (the vanished one removed) came after that
    // report: the next counters message has it.
    task.SendCounters();
    DrainAll();

    ASSERT_EQ(reports->stats.size(), 3u);
    const Json::Value stats = Parse(reports->stats[2].payload);
    const std::map<std::string, uint64_t> expected{
        {"inspections", 4},
        {"inspections_failed", 2},
        {"inspections_timed_out", 1},
        {"containers_stored", 2},
        {"containers_refused_capacity", 1},
        {"containers_removed", 1},
        {"process_events_exec", 6},
        {"process_events_fork", 1},
        {"process_events_exit", 1},
        {"process_events_other", 1},
        {"processes_stored", 1},
        {"processes_postponed", 1},
        {"processes_dropped_table_limit", 1},
        {"processes_without_container", 3},  // the timed-out one's process waits for the retry
        {"announced_containers_added", 2},   // the listed one at the start, the stored one
        {"announced_containers_gone", 1},
        {"announced_containers_running_again", 0},
        {"announced_processes_added", 1},
        {"announced_processes_gone", 1},
        {"event_stream_reconnects", 0},
        {"retries_pending", 1},                 // not yet due: the last cycle came right after it failed
        {"labels_dropped", droppedBefore + 4},  // two inspections kept 1 of 3 labels
        {"label_values_cut", cutBefore + 2},
        {"process_event_overruns", 0},
    };
    std::map<std::string, uint64_t> actual;
    for (const std::string& key : stats.getMemberNames()) {
        if (key != "runtimes") {
            actual[key] = stats[key].asUInt64();
        }
    }
    EXPECT_EQ(actual, expected);
    // The one engine's own counters are the totals of those that concern an
    // engine.
    ASSERT_EQ(stats["runtimes"].size(), 1u) << SDK::JsonUtils::JsonToString(stats);
    const Json::Value& docker = stats["runtimes"][0];
    EXPECT_EQ(docker["kind"].asString(), "docker");
    EXPECT_TRUE(docker["answers"].asBool());
    for (const char* key : {"inspections", "inspections_failed", "inspections_timed_out", "containers_stored",
                            "event_stream_reconnects", "retries_pending"}) {
        EXPECT_EQ(docker[key].asUInt64(), expected.at(key)) << key;
    }

    std::string answered;
    ASSERT_TRUE(task.GetModuleCounters(answered));
    EXPECT_EQ(Parse(answered), stats) << "the query answers the same object";
}

// Other modules read the counters on their own threads while the collection
// task counts (run under ThreadSanitizer).
TEST_F(StatsTest, CountersAreReadWhileTheTaskCounts)
{
    const std::string id = TestKit::Id64('a');
    TestKit::PutContainer(task, id, true);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::string text;
        while (!done.load()) {
            ASSERT_TRUE(task.GetModuleCounters(text));
        }
    });
    for (int i = 0; i < 200; ++i) {
        Event(1, id, "sh");
        Event(3, "", "");
    }
    done = true;
    reader.join();
    std::string text;
    ASSERT_TRUE(task.GetModuleCounters(text));
    EXPECT_EQ(Parse(text)["process_events_exec"].asUInt64(), 200u);
    EXPECT_EQ(Parse(text)["processes_postponed"].asUInt64(), 200u);
}

// The engine's events: a destroyed container is removed and announced gone; a
// stream that opens again after a loss is a reconnect (the first open is
// not), and its reconciliation stores the listed container anew as a start
// would, without a process to count.
TEST_F(StatsTest, EngineEventsAreCounted)
{
    const std::string listed = TestKit::Id64('a');
    Serve(listed, {});
    List({listed});
    task.Init();
    Cycle();
    Subscribe();
    ASSERT_EQ(task.cache.containers.count(listed), 1u);

    Engine::EngineEventReader::Notice destroy;
    destroy.kind = Engine::EngineEventReader::Notice::Kind::Event;
    destroy.event["Type"] = "container";
    destroy.event["Action"] = "destroy";
    destroy.event["id"] = listed;
    task.HandleEngineNotice(destroy);
    Engine::EngineEventReader::Notice open;
    open.kind = Engine::EngineEventReader::Notice::Kind::StreamOpen;
    task.HandleEngineNotice(open);
    open.afterLoss = true;
    task.HandleEngineNotice(open);
    DrainAll();

    using Counter = Engine::ModuleCounters::Counter;
    EXPECT_EQ(task.counters.Get(Counter::EventStreamReconnects), 1u);
    EXPECT_EQ(task.counters.Get(Counter::ContainersRemoved), 1u);
    EXPECT_EQ(task.counters.Get(Counter::AnnouncedContainersGone), 1u);
    EXPECT_EQ(task.counters.Get(Counter::Inspections), 2u);
    EXPECT_EQ(task.counters.Get(Counter::ContainersStored), 2u);
    EXPECT_EQ(task.counters.Get(Counter::AnnouncedContainersAdded), 2u);
    EXPECT_EQ(task.counters.Get(Counter::ProcessesWithoutContainer), 0u);
    EXPECT_EQ(task.cache.containers.count(listed), 1u);
}

// A failed inspection waits in the retry set with its process; the retry that
// succeeds stores the container and its process, and the set is empty again.
TEST_F(StatsTest, RetriedInspectionsAreCounted)
{
    const std::string id = TestKit::Id64('d');
    Serve(id, {});
    List({});
    engine.FailNextInspection(id, SDK::DockerClient::Outcome::TimedOut);
    task.Init();
    Cycle();
    Subscribe();
    // A process that runs (its real start time), so that the retry keeps it.
    auto process = MakeProc(self, id, "runc", "/usr/bin/runc");
    process->auxValue = TestKit::StartTime(self);
    task.ProcsMessageAction(self, 1, process);
    DrainAll();
    using Counter = Engine::ModuleCounters::Counter;
    EXPECT_EQ(task.counters.Get(Counter::RetriesPending), 1u);
    EXPECT_EQ(task.counters.Get(Counter::InspectionsTimedOut), 1u);

    // A pass once the retry is due (no cycle yet): it succeeds.
    SDK::TimeUtils::AdvanceTestTimestampMS(Engine::InspectionRetries::kFirstDelayMs);
    task.Run();
    DrainAll();
    EXPECT_EQ(task.cache.containers.count(id), 1u);
    EXPECT_EQ(task.counters.Get(Counter::RetriesPending), 0u);
    EXPECT_EQ(task.counters.Get(Counter::Inspections), 2u);
    EXPECT_EQ(task.counters.Get(Counter::InspectionsFailed), 1u);
    EXPECT_EQ(task.counters.Get(Counter::ContainersStored), 1u);
    EXPECT_EQ(task.counters.Get(Counter::ProcessesStored), 1u);
    EXPECT_EQ(task.counters.Get(Counter::ProcessesWithoutContainer), 0u);
}

// A known container that runs again is announced with added false while it
// runs: counted as running again, not as gone.
TEST_F(StatsTest, AContainerRunningAgainIsNotCountedAsGone)
{
    const std::string id = TestKit::Id64('a');
    TestKit::PutContainer(task, id, false);
    Event(1, id, "runc");
    using Counter = Engine::ModuleCounters::Counter;
    EXPECT_EQ(task.counters.Get(Counter::AnnouncedContainersRunningAgain), 1u);
    EXPECT_EQ(task.counters.Get(Counter::AnnouncedContainersGone), 0u);
    EXPECT_EQ(task.counters.Get(Counter::AnnouncedContainersAdded), 0u);
}

}  // namespace
