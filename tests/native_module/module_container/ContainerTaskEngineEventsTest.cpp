// The collection task's side of the engine's event stream. On the test
// thread with a scripted engine: what a stream that opens does (the late
// engine, the reconciliation after a loss) and what each event does to the
// cache. Then once through the whole path on the task's own thread, from the
// fake engine's stream to a subscriber.

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "EngineEventReader.h"
#include "EngineTimes.h"
#include "framework/Engine.h"
#include "framework/Module.h"
#include "sdk/DockerClient.h"
#include "support/Eventually.h"
#include "support/FakeDockerEngine.h"
#include "support/Fixtures.h"
#include "support/ScriptedDockerClient.h"

namespace {

using Notice = Engine::EngineEventReader::Notice;
using TestKit::Id64;
using TestKit::Probe;
using TestKit::PutContainer;
using TestKit::ReportKind;

// Builds the notice handed to the task when an event stream opens. It leaves the event document
// empty, because the kind and the two flags are what the stream-open cases vary.
Notice StreamOpen(bool afterLoss, bool firstOpen = false)
{
    Notice notice;
    notice.kind = Notice::Kind::StreamOpen;
    notice.afterLoss = afterLoss;
    notice.firstOpen = firstOpen;
    return notice;
}

// The id goes into both the top-level field and the Actor object, and the name into the Actor's
// attributes. The time is the same fixed value for each notice, so a test in which the order
// against a start time matters has to overwrite timeNano, as ReplayTest does.
Notice EventNotice(const std::string& action, const std::string& id, const std::string& name = "")
{
    Notice notice;
    notice.kind = Notice::Kind::Event;
    notice.event["Type"] = "container";
    notice.event["Action"] = action;
    notice.event["id"] = id;
    notice.event["Actor"]["ID"] = id;
    notice.event["Actor"]["Attributes"]["name"] = name;
    notice.event["timeNano"] = Json::Int64(1700000000000000000LL);
    return notice;
}

// Runs the task's notice handler directly on the test thread, with three probes standing for the
// process task, the report task and a subscriber. Messages pile up in the probes over a whole
// test, so expectations after a second notice still include what the first one caused.
class EngineEventsTest : public TestKit::TaskTest {
protected:
    void SetUp() override
    {
        LoadFirstContainer();
        real = probes.Add("procs_real_task");
        reports = probes.Add("data_comm_report_task");
        watcher = probes.Add("events_watcher");
        task.AddConsumer(Engine::kContainerMessageType, "", watcher);
        // With the waiter cancelled beforehand, a wait inside the task returns at once and does
        // not hold up the test thread.
        task.eventWaiter.Cancel();
    }

    // The order matters: the handler may leave inspections to the engine's worker, so they are
    // settled first and the probes drained last. Draining earlier could miss an announcement that
    // follows from an inspection's answer.
    void Handle(const Notice& notice)
    {
        task.HandleEngineNotice(notice);
        TestKit::SettleInspections(task);
        for (Probe* probe : {real, reports, watcher}) probe->Drain();
    }
    bool Cached(const std::string& id)
    {
        std::shared_ptr<Engine::ContainerInfo> info;
        return task.GetContainer(id, info);
    }
    // "+id" for an announcement, "-id" for a gone one, in order.
    std::vector<std::string> Announced() const
    {
        // The sign comes from the added flag alone. A known container running again is also sent
        // with added false and would show as "-" here, so ReplayTest and RenewTest build their own
        // lists to tell the two apart.
        std::vector<std::string> out;
        for (const Probe::ContainerEvent& event : watcher->containers) {
            out.push_back((event.added ? "+" : "-") + event.info->containerId);
        }
        return out;
    }

    Probe* real = nullptr;
    Probe* reports = nullptr;
    Probe* watcher = nullptr;
};

// --------------------------------------------------- a stream that opens

struct OpenCase {
    const char* name;
    bool connectedBefore;  // what the last report said
    bool subscribed;       // a register message has come
    bool startedBefore;    // collection was running
    bool afterLoss;
    // Expected:
    std::vector<std::string> reports;  // reports sent on the notice
    bool started;
    int listRequests;  // the engine's list: the start's fill or the reconciliation
    // Stands last with a default, so that just the one row about the first stream has to set it.
    bool firstOpen = false;
};

class StreamOpenTest : public EngineEventsTest, public ::testing::WithParamInterface<OpenCase> {};

// Sets the three pieces of state a notice is judged by, sends one stream-open notice and reads the
// effects off the probes and the engine's request counter. The state is written straight into the
// task, so no cycle has to run first and add reports or list requests of its own.
TEST_P(StreamOpenTest, ReportsStartsOrReconcilesAsTheStateCalls)
{
    const OpenCase& c = GetParam();
    const std::string listed = Id64('5');
    Serve(listed, true);
    List({listed});
    // These three values are independent: what was last reported, whether a subscriber waits, and
    // whether collection runs. The last row of the table has collection running although the last
    // report said there was no Docker.
    task.dockerConnected.store(c.connectedBefore);
    task.registerPending = c.subscribed;
    task.started = c.startedBefore;

    Handle(StreamOpen(c.afterLoss, c.firstOpen));

    std::vector<std::string> sent;
    for (const Probe::Report& report : reports->reports) sent.push_back(ReportKind(report.payload));
    // A report is expected exactly in the rows where connectedBefore is false. An open stream
    // proves the engine is there, so the notice corrects the earlier statement at once; where the
    // last report already said "docker", a second one would be noise.
    EXPECT_EQ(sent, c.reports);
    EXPECT_TRUE(task.IsDockerConnected());
    EXPECT_EQ(task.started, c.started);
    // One list request is expected when the notice starts collection, and also when collection
    // already runs and the stream is either the first one or back after a loss. Events may have
    // been missed in both of the latter cases. A plain open while collecting asks for nothing.
    EXPECT_EQ(engine.RequestCount("/containers/json"), c.listRequests);
    // Whichever way collection learnt of it, the listed container reached
    // the subscriber exactly when collection runs.
    EXPECT_EQ(Announced(), c.listRequests > 0 ? std::vector<std::string>{"+" + listed} : std::vector<std::string>{});
    // The three process registrations belong to the start of collection. They are expected when
    // this notice made started go from false to true, and a collection that was already running
    // must not register a second time.
    EXPECT_EQ(real->registrations, c.started && !c.startedBefore ? (std::vector<int>{1, 2, 3}) : std::vector<int>{});
}

// The first two rows differ only in the waiting subscriber: both send the "docker" report, but
// without a subscriber collection stays off and the list is not requested. The third and fifth
// differ only in afterLoss, which takes the list requests from 0 to 1.
INSTANTIATE_TEST_SUITE_P(
    States, StreamOpenTest,
    ::testing::Values(OpenCase{"LateEngineWithAWaitingSubscriber", false, true, false, true, {"docker"}, true, 1},
                      OpenCase{"LateEngineWithoutSubscriber", false, false, false, true, {"docker"}, false, 0},
                      OpenCase{"AnOpenWhileCollecting", true, true, true, false, {}, true, 0},
                      // The list was taken before the stream opened.
                      OpenCase{"TheFirstStreamWhileCollecting", true, true, true, false, {}, true, 1, true},
                      OpenCase{"BackAfterALossWhileCollecting", true, true, true, true, {}, true, 1},
                      OpenCase{"BackAfterALossTheReportMissed", false, true, true, true, {"docker"}, true, 1}),
    [](const ::testing::TestParamInfo<OpenCase>& p) { return std::string(p.param.name); });

// Puts five containers in different relations to the engine and lets one reconciliation sort them
// out. An entry missing from the list is not dropped for that alone: the answer to its own
// inspection decides between gone, stopped and still running.
TEST_F(EngineEventsTest, ReconcileAfterALossFollowsTheEngine)
{
    task.dockerConnected.store(true);
    task.started = true;
    const std::string kept = Id64('a');        // listed and cached: untouched
    const std::string gone = Id64('b');        // cached, the engine does not know it
    const std::string stopped = Id64('c');     // cached, the engine has it stopped
    const std::string fresh = Id64('d');       // listed, not cached
    const std::string parent = "parent-name";  // a parent cached by its name, running
    // The gone container is left out here, so the engine answers its inspection with "not found".
    // The stopped one is served as not running, which must lead to a changed record and not to a
    // removal.
    for (const std::string& id : {kept, stopped, fresh, parent}) Serve(id, id != stopped);
    // The parent runs but is cached under its name, which a list of ids cannot match. It therefore
    // survives only if it is inspected under its own key.
    List({kept, fresh});
    const auto keptRecord = PutContainer(task, kept, true);
    // Start time and name are made equal on both sides, since a difference in either would renew
    // the record and announce it. The engine writes names with a leading slash and the record
    // holds them without, hence the "/" added below.
    keptRecord->startedAt = document["State"]["StartedAt"].asString();
    Json::Value keptServed = Served(kept, true);
    keptServed["Name"] = "/" + keptRecord->name;
    engine.SetContainer(kept, keptServed);
    const auto goneRecord = PutContainer(task, gone, true);
    const auto stoppedRecord = PutContainer(task, stopped, true);
    PutContainer(task, parent, true);

    Handle(StreamOpen(true));

    // Two messages for five containers: the removal comes before the addition, and the stopped
    // container changes its record without any message.
    EXPECT_EQ(Announced(), (std::vector<std::string>{"-" + gone, "+" + fresh}));
    EXPECT_FALSE(Cached(gone));
    EXPECT_FALSE(watcher->containers[0].info->running) << "the gone message says it does not run";
    // The gone message carries a record of its own with running false. Subscribers may still hold
    // the earlier record, so that one must not be altered under them.
    EXPECT_TRUE(goneRecord->running) << "the record that was sent stays as it was";
    std::shared_ptr<Engine::ContainerInfo> stoppedNow;
    ASSERT_TRUE(task.GetContainer(stopped, stoppedNow));
    EXPECT_FALSE(Engine::ReadContainerState(*stoppedNow).running);
    EXPECT_TRUE(stoppedRecord->running) << "a new record says it stopped";
    EXPECT_TRUE(Cached(fresh));
    EXPECT_TRUE(Cached(parent));
    std::shared_ptr<Engine::ContainerInfo> now;
    ASSERT_TRUE(task.GetContainer(kept, now));
    EXPECT_EQ(now, keptRecord) << "asked whether it was restarted or renamed, and it was not";
    // Being on the list does not spare a cached container its inspection, because a restart or a
    // rename during the loss does not show from its id. One request is enough.
    EXPECT_EQ(engine.RequestCount("/containers/" + kept + "/json"), 1);
}

// Three stream openings in a row against the same cached entry: engine unreachable, inspection
// timed out, and "not found". Only the last is proof that the container is gone; treating the
// other two alike would announce running containers as gone during a short disturbance.
TEST_F(EngineEventsTest, ReconcileWithAnEngineThatCannotBeAskedChangesNothing)
{
    task.dockerConnected.store(true);
    task.started = true;
    const std::string id = Id64('b');
    const auto record = PutContainer(task, id, true);
    {
        // The outage lasts as long as this block, so the notices further down meet an engine that
        // answers again.
        TestSupport::ScriptedDockerEngine::ScopedOutage outage(engine);
        Handle(StreamOpen(true));
    }
    EXPECT_TRUE(Cached(id));
    EXPECT_TRUE(Announced().empty());
    // A list that came, but an inspection that failed otherwise than "not
    // found", keeps the entry as it is.
    List({});
    // The list is now empty and arrives, so the entry's fate hangs on this one inspection. A
    // timeout says nothing about the container.
    engine.FailNextInspection(id, SDK::DockerClient::Outcome::TimedOut);
    Handle(StreamOpen(true));
    EXPECT_TRUE(Cached(id));
    EXPECT_TRUE(Engine::ReadContainerState(*record).running);
    EXPECT_TRUE(Announced().empty());
    // Drops whatever failure is still scripted, so that the next inspection gets the engine's real
    // answer for an id it was never given.
    engine.Script().inspectFailures.clear();
    // Once the engine answers, its "not found" removes the entry.
    Handle(StreamOpen(true));
    EXPECT_EQ(Announced(), (std::vector<std::string>{"-" + id})) << "not found: gone";
}

// ------------------------------------------- a reconnect and its replays

// The engine's times: a cached record started at T1, the engine's at T2.
constexpr const char* kT1 = "2026-03-01T10:00:01.000000000Z";
constexpr const char* kT2 = "2026-03-01T10:00:05.000000000Z";

// Describes what the engine says at the reconnect and which events are replayed afterwards. Start
// times use the two constants above, 1 and 5 seconds past 10:00:00, and the events use the same
// base, so both can be compared by reading the seconds.
struct ReplayCase {
    const char* name;
    bool engineRunning;              // what the reconnect finds (listed or stopped)
    const char* engineStartedAt;     // its start time by then
    const char* engineName;          // its name by then
    std::vector<std::string> after;  // events that follow, "action@seconds past 10:00:00"
    // Expected:
    std::vector<std::string> announced;  // "~" running again, "-" gone
    bool runningAtTheEnd;
    const char* startedAtTheEnd;
    const char* nameAtTheEnd;
};

class ReplayTest : public EngineEventsTest, public ::testing::WithParamInterface<ReplayCase> {};

// A reconnect first reconciles with the engine's present state and then receives older events
// again. The test checks that an event from before the start time now on record changes nothing,
// while a later one still counts.
TEST_P(ReplayTest, ReplayedEventsAfterTheReconcileChangeOnlyWhatIsNewer)
{
    const ReplayCase& c = GetParam();
    task.dockerConnected.store(true);
    task.started = true;
    const std::string id = Id64('7');
    // The cache still holds the state from before the loss: running, started at T1, called
    // "first". What the engine serves below may differ in each of these points.
    const auto old = PutContainer(task, id, true);
    old->startedAt = kT1;
    old->name = "first";
    Json::Value served = Served(id, c.engineRunning);
    served["State"]["StartedAt"] = c.engineStartedAt;
    served["Name"] = std::string("/") + c.engineName;
    engine.SetContainer(id, served);
    List(c.engineRunning ? std::vector<std::string>{id} : std::vector<std::string>{});

    Handle(StreamOpen(true));
    const long long base = Engine::EngineTimes::Parse("2026-03-01T10:00:00Z");
    for (const std::string& event : c.after) {
        const std::size_t at = event.find('@');
        Notice notice = EventNotice(event.substr(0, at), id, c.engineName);
        // For "die@3" the action is the text before the "@" and the time becomes
        // 10:00:03.000000007. That lies before T2 (10:00:05), so a record started at T2 ignores
        // it, while "die@6" lies after T2 and applies. The extra 7 ns put "start@5" just after T2
        // instead of exactly on it.
        notice.event["timeNano"] = Json::Int64(base + std::stoll(event.substr(at + 1)) * 1000000000LL + 7);
        Handle(notice);
    }

    std::vector<std::string> announced;
    for (const Probe::ContainerEvent& event : watcher->containers) {
        // An update of a known container has added false, so its running flag has to separate
        // "running again" from "gone". No row expects a "+", because the container is cached from
        // the beginning.
        announced.push_back(event.added ? "+" : (event.info->running ? "~" : "-"));
    }
    EXPECT_EQ(announced, c.announced);
    std::shared_ptr<Engine::ContainerInfo> now;
    ASSERT_TRUE(task.GetContainer(id, now));
    EXPECT_EQ(now->running, c.runningAtTheEnd);
    EXPECT_EQ(now->startedAt, c.startedAtTheEnd);
    EXPECT_EQ(now->name, c.nameAtTheEnd);
    // The renewal has to replace the cached record and not write into it, so the one put in before
    // the reconnect keeps T1, its first name and its running flag in all rows.
    EXPECT_EQ(old->startedAt, kT1) << "the record sent first stays as it was";
    EXPECT_EQ(old->name, "first");
    EXPECT_TRUE(old->running);
}

INSTANTIATE_TEST_SUITE_P(
    Reconnects, ReplayTest,
    ::testing::Values(
        // Restarted during the loss: the reconcile renews it once; the
        // replayed die and start of that restart change nothing more.
        ReplayCase{"RestartedDuringTheLoss", true, kT2, "first", {"die@3", "start@5"}, {"~"}, true, kT2, "first"},
        // Restarted and stopped again: the reconcile finds it stopped, the
        // replayed start renews the record, not running, and announces
        // nothing; the last die holds.
        ReplayCase{"RestartedAndStoppedDuringTheLoss",
                   false,
                   kT2,
                   "first",
                   {"die@3", "start@5", "die@6"},
                   {},
                   false,
                   kT2,
                   "first"},
        // A die after the reconcile is news, not a replay.
        ReplayCase{"DiedAfterTheReconcile", true, kT1, "first", {"die@9"}, {}, false, kT1, "first"},
        // Renamed while the engine's history no longer holds the rename.
        ReplayCase{"RenamedDuringTheLoss", true, kT1, "second", {}, {"~"}, true, kT1, "second"}),
    [](const ::testing::TestParamInfo<ReplayCase>& p) { return std::string(p.param.name); });

// --------------------------------------------------------------- events

TEST_F(EngineEventsTest, DieMarksTheRecordAndDestroyRemovesItOnce)
{
    task.dockerConnected.store(true);
    task.started = true;
    const std::string id = Id64('e');
    const auto record = PutContainer(task, id, true);

    // A die leads to a new cached record that is not running, and to no message. The container
    // still exists and may be started again, so subscribers hear of it only when it is removed.
    Handle(EventNotice("die", id));
    std::shared_ptr<Engine::ContainerInfo> stopped;
    ASSERT_TRUE(task.GetContainer(id, stopped)) << "a stopped container stays until it is removed";
    EXPECT_FALSE(Engine::ReadContainerState(*stopped).running);
    EXPECT_TRUE(Announced().empty());

    // The gone message is built from the cached record, so it still has the name although the
    // container no longer exists, and it says not running.
    Handle(EventNotice("destroy", id));
    EXPECT_FALSE(Cached(id));
    EXPECT_EQ(Announced(), (std::vector<std::string>{"-" + id}));
    ASSERT_EQ(watcher->containers.size(), 1u);
    EXPECT_EQ(watcher->containers[0].info->name, record->name);
    EXPECT_FALSE(watcher->containers[0].info->running);

    // The entry has already left the cache, so the repeated event finds nothing to remove and the
    // message count stays at 1.
    Handle(EventNotice("destroy", id));  // the engine repeats the event at the resume time
    EXPECT_EQ(watcher->containers.size(), 1u);
}

// A parent that mode resolution stored under the reference a container
// named it by, and a destroy event: the parent's own, or one of another
// container named after the parent's key.
struct DestroyByNameCase {
    const char* name;
    const char* reference;  // the key the parent is stored under (empty: its id)
    bool byResolution;      // stored by mode resolution (else by the intake, under its id)
    bool destroyIsParent;   // the parent's own destroy, else the other's
    // Expected:
    bool parentStays;
};

class DestroyByNameTest : public EngineEventsTest, public ::testing::WithParamInterface<DestroyByNameCase> {};

// A destroy event carries both an id and a name, and a cache key can be either. Matching the name
// alone against the keys would remove a parent when some other container happens to be called like
// its key, so the test pits the two against each other.
TEST_P(DestroyByNameTest, RemovesOnlyTheEntriesStoredUnderAReferenceToThatContainer)
{
    const DestroyByNameCase& c = GetParam();
    task.started = true;
    const std::string parent = Id64('f');
    const std::string other = Id64('e');
    const std::string reference = *c.reference != '\0' ? c.reference : parent;
    if (c.byResolution) {
        // The document is made for the parent's id but filed under the reference, as an engine
        // answers a question asked by name or short id. Mode resolution then stores the entry
        // under the reference, while its document still tells which container it really is.
        Json::Value served = Served(parent, true);
        served["Name"] = "/db";
        engine.SetContainer(reference, served);
        // The reference is needed again for the checks below, so the resolution gets a copy of it.
        std::string asked = reference;
        task.cache.GetRealNetworkMode(asked);
        ASSERT_TRUE(Cached(reference));
    } else {
        // Stored directly under the key, this entry does not count as unannounced, unlike one that
        // mode resolution brings in. The last check of the test depends on that difference.
        PutContainer(task, reference, true)->name = "db";
    }
    PutContainer(task, other, true);

    // The other container is named after the parent's key.
    Handle(c.destroyIsParent ? EventNotice("destroy", parent, "db") : EventNotice("destroy", other, reference));

    EXPECT_EQ(Cached(reference), c.parentStays);
    std::vector<std::string> expected;
    // In each row exactly one of these two conditions holds, so one gone message is expected: the
    // parent's when the destroy is its own, otherwise that of the other container.
    if (!c.destroyIsParent) expected.push_back("-" + other);
    if (!c.parentStays) expected.push_back("-" + reference);
    std::vector<std::string> announced;
    for (const Probe::ContainerEvent& event : watcher->containers) {
        // Whatever is not the other container is taken for the parent and written as its key, so
        // the comparison does not depend on which of its ids the message carries.
        announced.push_back((event.added ? "+" : "-") + (event.info->containerId == other ? other : reference));
    }
    EXPECT_EQ(announced, expected);
    // An entry brought in by mode resolution is kept in a separate set until it is announced. It
    // must stay there while the parent stays and leave it together with the parent; a leftover
    // would refer to an entry that no longer exists.
    EXPECT_EQ(task.cache.unannounced.count(reference), c.parentStays && c.byResolution ? 1u : 0u);
}

// The first two rows destroy the parent itself, stored under its name and under a short id. The
// other three destroy a container whose name equals the parent's key, be it a full or a short id,
// and the parent has to survive all of them.
INSTANTIATE_TEST_SUITE_P(
    Events, DestroyByNameTest,
    ::testing::Values(DestroyByNameCase{"TheParentsOwnDestroyRemovesItsNamedEntry", "db", true, true, false},
                      DestroyByNameCase{"AShortIdReferenceGoesWithItsContainer", "ffffffffffff", true, true, false},
                      DestroyByNameCase{"AContainerNamedAfterAParentsIdLeavesIt", "", true, false, true},
                      DestroyByNameCase{"AContainerNamedAfterAnotherIdLeavesIt", "", false, false, true},
                      DestroyByNameCase{"AContainerNamedAfterAShortIdLeavesIt", "ffffffffffff", true, false, true}),
    [](const ::testing::TestParamInfo<DestroyByNameCase>& p) { return std::string(p.param.name); });

// What a subscriber was sent is what was true when it was sent: every later
// change of the container makes a new record.
struct HeldRecordCase {
    const char* name;
    std::vector<std::string> actions;  // events after the announcement, in order
    const char* engineStartedAt;       // the engine's start time by then
    const char* engineName;
};

class HeldRecordTest : public EngineEventsTest, public ::testing::WithParamInterface<HeldRecordCase> {};

// Gets a record announced through a start event, keeps the pointer as a subscriber would, and then
// lets the container change. The task shares records by pointer, so any write into the old one
// would show up in the checks at the end.
TEST_P(HeldRecordTest, ASentRecordNeverChanges)
{
    const HeldRecordCase& c = GetParam();
    task.started = true;
    const std::string id = Id64('8');
    Serve(id, true);
    Json::Value served = Served(id, true);
    served["State"]["StartedAt"] = "T1";
    served["Name"] = "/first";
    engine.SetContainer(id, served);
    Handle(EventNotice("start", id, "first"));
    ASSERT_EQ(watcher->containers.size(), 1u);
    const std::shared_ptr<Engine::ContainerInfo> sent = watcher->containers[0].info;
    // A copy by value, because the shared pointer alone would show later changes on both sides of
    // the comparison.
    const Engine::ContainerInfo before = *sent;

    served["State"]["StartedAt"] = c.engineStartedAt;
    served["Name"] = std::string("/") + c.engineName;
    // The engine's document now differs in the sandbox key in all rows. Had a renewal written into
    // the sent record, the key would give it away even where start time and name are unchanged.
    served["NetworkSettings"]["SandboxKey"] = "/var/run/docker/netns/later";
    engine.SetContainer(id, served);
    for (const std::string& action : c.actions) {
        // The engine's document has to say "not running" before the die event is handled, so that
        // an inspection and the event agree.
        if (action == "die") {
            served["State"]["Running"] = false;
            engine.SetContainer(id, served);
        }
        Handle(EventNotice(action, id, c.engineName));
    }

    const Engine::ContainerState after = Engine::ReadContainerState(*sent);
    EXPECT_TRUE(after.running);
    EXPECT_EQ(after.namespaces, before.namespaces);
    EXPECT_EQ(after.hostsAgent, before.hostsAgent);
    EXPECT_EQ(sent->name, "first");
    EXPECT_EQ(sent->startedAt, "T1");
    EXPECT_EQ(sent->sandboxKey, before.sandboxKey);
    // Each later message carries a record of its own.
    for (std::size_t i = 1; i < watcher->containers.size(); ++i) {
        EXPECT_NE(watcher->containers[i].info, sent);
    }
}

INSTANTIATE_TEST_SUITE_P(Events, HeldRecordTest,
                         ::testing::Values(HeldRecordCase{"Die", {"die"}, "T1", "first"},
                                           HeldRecordCase{"DieThenDestroy", {"die", "destroy"}, "T1", "first"},
                                           HeldRecordCase{"Rename", {"rename"}, "T1", "second"},
                                           HeldRecordCase{"Restart", {"die", "start"}, "T2", "first"},
                                           HeldRecordCase{"RestartWithoutADieSeen", {"start"}, "T2", "first"}),
                         [](const ::testing::TestParamInfo<HeldRecordCase>& p) { return std::string(p.param.name); });

// A cached record and the engine's document of the same container, after a
// start or a rename event.
struct RenewCase {
    const char* name;
    const char* action;
    bool cached;
    bool cachedRunning;
    const char* cachedStartedAt;
    bool engineKnowsIt;
    bool engineRunning;
    const char* engineStartedAt;
    const char* engineName;
    // Expected:
    const char* outcome;                 // "renewed", "kept", "stored" or "absent"
    std::vector<std::string> announced;  // "+" new, "~" known container running again
};

class RenewTest : public EngineEventsTest, public ::testing::WithParamInterface<RenewCase> {};

// Sets up a cached record and an engine document that can be told apart field by field, sends one
// event, and then reads from the result which of the two the cached entry was made from.
TEST_P(RenewTest, StartAndRenameFollowTheEngine)
{
    const RenewCase& c = GetParam();
    task.started = true;
    const std::string id = Id64('9');
    std::shared_ptr<Engine::ContainerInfo> old;
    if (c.cached) {
        // These values mark the old record: a sandbox key the engine never serves and a set
        // hostsAgent flag. They show afterwards whether a field was carried over or read anew.
        old = PutContainer(task, id, c.cachedRunning);
        old->startedAt = c.cachedStartedAt;
        old->name = "old-name";
        old->sandboxKey = "/var/run/docker/netns/old";
        old->hostsAgent = true;
        // Its main process is one whose namespaces can be read.
        old->mainPid = static_cast<int>(getpid());
    }
    // When the engine does not know the container, the inspection fails. An uncached container
    // then stays absent, and a cached one keeps its record unchanged.
    if (c.engineKnowsIt) {
        Serve(id, c.engineRunning);
        Json::Value served = engine.Script().containers[id];
        served["State"]["StartedAt"] = c.engineStartedAt;
        served["Name"] = std::string("/") + c.engineName;
        served["NetworkSettings"]["SandboxKey"] = "/var/run/docker/netns/new";
        engine.SetContainer(id, served);
    }

    Handle(EventNotice(c.action, id, c.engineName));

    std::vector<std::string> announced;
    for (const Probe::ContainerEvent& event : watcher->containers) {
        ASSERT_EQ(event.info->containerId, id);
        // Here "~" stands for any message with added false. The check that follows rules out a
        // gone message, which would say not running.
        announced.push_back(event.added ? "+" : "~");
        EXPECT_TRUE(Engine::ReadContainerState(*event.info).running) << "an announcement of a running container";
    }
    EXPECT_EQ(announced, c.announced);
    std::shared_ptr<Engine::ContainerInfo> now;
    const bool cachedNow = task.GetContainer(id, now);
    const std::string outcome = c.outcome;
    EXPECT_EQ(cachedNow, outcome != "absent");
    // Nothing is cached under the id, so there is no record left to compare.
    if (!cachedNow) {
        return;
    }
    if (!watcher->containers.empty()) {
        EXPECT_EQ(watcher->containers.back().info, now) << "the announcement carries the cached record";
    }
    if (outcome == "renewed") {
        EXPECT_NE(now, old);
        EXPECT_EQ(now->startedAt, c.engineStartedAt);
        EXPECT_EQ(now->name, c.engineName);
        EXPECT_EQ(now->sandboxKey, "/var/run/docker/netns/new");
        // The old record had the flag set. A rename leaves the same processes running, so it still
        // holds; after a restart the processes are new and the flag must not be carried over.
        EXPECT_EQ(now->hostsAgent, std::string(c.action) == "rename") << "only the same processes keep it";
        // The old record stays as its holders had it.
        EXPECT_EQ(old->sandboxKey, "/var/run/docker/netns/old");
        EXPECT_EQ(old->name, "old-name");
    } else if (outcome == "kept") {
        // "Kept" has two forms. Without an announcement the cached pointer is the very same
        // record. When the container runs again with an unchanged start time, a new record is made
        // from the old one, so the old still says not running while the new one is announced.
        if (c.announced.empty()) {
            EXPECT_EQ(now, old);
        }
        EXPECT_EQ(old->running, c.cachedRunning) << "a change is a new record";
        // The engine serves the "new" key in this case too, so finding the old key proves that the
        // record was not rebuilt from the inspection.
        EXPECT_EQ(now->sandboxKey, "/var/run/docker/netns/old");
        if (!c.announced.empty()) {
            EXPECT_EQ(Engine::ReadContainerState(*now).namespaces.count("pid"), 1u)
                << "running again: namespaces read from its main process";
        }
    } else {
        EXPECT_EQ(now->sandboxKey, "/var/run/docker/netns/new") << "stored as inspected";
    }
}

// For cached containers the start time and the name decide. T1 against T2 renews even if the
// record still says running, and equal values keep it although the served sandbox key differs. The
// running flag at the engine then decides about the message: "RestartedAndStoppedAgainAtOnce" is
// renewed but not announced.
INSTANTIATE_TEST_SUITE_P(
    Events, RenewTest,
    ::testing::Values(
        RenewCase{"StartOfAnUncachedContainer", "start", false, false, "", true, true, "T2", "web", "stored", {"+"}},
        RenewCase{
            "StartOfAContainerTheEngineDoesNotKnow", "start", false, false, "", false, false, "", "web", "absent", {}},
        // `docker run --rm … true`: stopped by the time it is inspected.
        RenewCase{"StartOfAContainerStoppedAgain", "start", false, false, "", true, false, "T2", "web", "stored", {}},
        RenewCase{"RestartedAfterItsDie", "start", true, false, "T1", true, true, "T2", "web", "renewed", {"~"}},
        RenewCase{"RestartedWithoutADieSeen", "start", true, true, "T1", true, true, "T2", "web", "renewed", {"~"}},
        RenewCase{
            "RestartedAndStoppedAgainAtOnce", "start", true, false, "T1", true, false, "T2", "web", "renewed", {}},
        RenewCase{"TheSameStartSeenAgain", "start", true, true, "T1", true, true, "T1", "old-name", "kept", {}},
        RenewCase{"RunningAgainWithTheSameStartTime",
                  "start",
                  true,
                  false,
                  "T1",
                  true,
                  true,
                  "T1",
                  "old-name",
                  "kept",
                  {"~"}},
        RenewCase{"StartWhoseInspectionFails", "start", true, true, "T1", false, false, "", "old-name", "kept", {}},
        RenewCase{"Renamed", "rename", true, true, "T1", true, true, "T1", "new-name", "renewed", {"~"}},
        RenewCase{"RenameSeenAgain", "rename", true, true, "T1", true, true, "T1", "old-name", "kept", {}},
        RenewCase{
            "RenameOfAnUncachedContainer", "rename", false, false, "", true, true, "T1", "new-name", "absent", {}}),
    [](const ::testing::TestParamInfo<RenewCase>& p) { return std::string(p.param.name); });

// Fills the cache to its limit with distinct ids and starts one more container that the engine
// would gladly describe. The limit has to be checked before the inspection; checked afterwards,
// the request count would be 1.
TEST_F(EngineEventsTest, StartOfANewContainerHonoursTheCapacity)
{
    task.started = true;
    for (std::size_t i = 0; i < Engine::ContainerCache::kCapacity; ++i) {
        PutContainer(task, Id64('a') + std::to_string(i), true);
    }
    const std::string id = Id64('9');
    Serve(id, true);
    Handle(EventNotice("start", id));
    EXPECT_FALSE(Cached(id));
    EXPECT_TRUE(Announced().empty());
    EXPECT_EQ(engine.RequestCount("/containers/" + id + "/json"), 0) << "a full cache inspects nothing";
}

struct IgnoredCase {
    const char* name;
    bool started;
    Notice notice;
};

class IgnoredEventTest : public EngineEventsTest, public ::testing::WithParamInterface<IgnoredCase> {};

// Besides the cache and the messages, this checks that the engine was not asked at all: an event
// that cannot matter has to be dropped before it costs a request.
TEST_P(IgnoredEventTest, ChangesNothing)
{
    const IgnoredCase& c = GetParam();
    task.started = c.started;
    const auto record = PutContainer(task, Id64('1'), true);
    Handle(c.notice);
    EXPECT_TRUE(Cached(Id64('1')));
    EXPECT_TRUE(Engine::ReadContainerState(*record).running);
    EXPECT_TRUE(Announced().empty());
    EXPECT_EQ(engine.TotalRequests(), 0);
}

// Uses the id of the cached container and an action that would remove it, so the type is the one
// thing that can keep the entry.
Notice ImageEvent()
{
    Notice notice = EventNotice("destroy", Id64('1'));
    notice.event["Type"] = "image";
    return notice;
}

// Two rows send events that would act if collection ran, a destroy of the cached container and a
// start of an unknown one. The others run with collection on and are ignored for their id, their
// action or their type.
INSTANTIATE_TEST_SUITE_P(
    Events, IgnoredEventTest,
    ::testing::Values(IgnoredCase{"BeforeCollectionStarted", false, EventNotice("destroy", Id64('1'))},
                      IgnoredCase{"AnotherContainer", true, EventNotice("destroy", Id64('2'))},
                      IgnoredCase{"WithoutId", true, EventNotice("die", "")},
                      IgnoredCase{"AnActionThatChangesNothing", true, EventNotice("create", Id64('1'))},
                      IgnoredCase{"StartBeforeCollectionStarted", false, EventNotice("start", Id64('3'))},
                      IgnoredCase{"NotAContainerEvent", true, ImageEvent()}),
    [](const ::testing::TestParamInfo<IgnoredCase>& p) { return std::string(p.param.name); });

// ------------------------------------------------------ the reader's life

// Threads of this process named name (/proc/self/task/*/comm).
int ThreadsNamed(const std::string& name)
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    // An unreadable directory counts as no threads, so a result of 0 alone does not prove that the
    // directory could be read.
    if (tasks == nullptr) return 0;
    while (dirent* entry = readdir(tasks)) {
        // Skips the "." and ".." entries; the others are thread ids.
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string threadName;
        // A thread may end between the directory read and the opening of its file. The read then
        // fails and the thread is not counted. Linux cuts thread names to 15 characters, so only
        // names up to that length can match; "engine_events" has 13.
        if (std::getline(comm, threadName) && threadName == name) ++count;
    }
    closedir(tasks);
    return count;
}

TEST_F(EngineEventsTest, TheFirstSubscriptionStartsTheReaderAndUnInitEndsIt)
{
    // A reader left over from an earlier test would spoil the counts below, so the test stops here
    // if there is one.
    ASSERT_EQ(ThreadsNamed("engine_events"), 0);
    Engine::ContainerRegisterMessage message;
    message.sender = watcher;
    message.wantContainers = true;
    // The same subscription is handled twice on purpose: the second must find the reader already
    // started and not start another.
    task.Receive(message);
    task.Receive(message);
    // The new thread needs a moment to appear under its name, so this is polled.
    ASSERT_TRUE(TestSupport::Eventually([] { return ThreadsNamed("engine_events") == 1; })) << "one reader";
    task.UnInit();
    // Checked without polling, unlike the start: UnInit has to wait for the thread itself, since a
    // reader outliving it could still use the task.
    EXPECT_EQ(ThreadsNamed("engine_events"), 0) << "UnInit returns once the reader has ended";
    task.Receive(message);
    EXPECT_EQ(ThreadsNamed("engine_events"), 0) << "a stopped reader does not start again";
}

// ---------------------------------------------- the whole path, threaded

TEST(EngineEventsThreadTest, ADestroyOnTheStreamReachesTheSubscriberFromTheTasksThread)
{
    SDK::DockerClient::ResetFaultStateForTesting();
    // Everything goes over a real socket here: the client's requests, the event stream read by the
    // reader's thread, and the messages handled on the task's thread. The test thread only feeds
    // the fake engine and drains the probe.
    TestSupport::FakeDockerEngine fake;
    TestSupport::ScopedDockerHost host(fake.SocketPath());
    const std::string id = Id64('7');
    Json::Value served = TestSupport::DockerFixture("container-first.json");
    served["Id"] = id;
    // A running container is expected to have its merged folder, so the document names one that
    // exists on any host.
    served["GraphDriver"]["Data"]["MergedDir"] = "/";
    fake.SetContainer(id, served);
    fake.SetImage(served["Image"].asString(), TestSupport::DockerFixture("image-busybox.json"));
    Json::Value list(Json::arrayValue);
    list[0]["Id"] = id;
    fake.SetContainerList(list);
    fake.SetJson("/info", Json::Value(Json::objectValue));

    // The probes are drained on this thread; only the task runs on its own.
    TestKit::ProbeModule probes;
    Probe* watcher = probes.Add("events_thread_watcher");
    probes.Add("procs_real_task");
    probes.Add("data_comm_report_task");
    Framework::Engine agent;
    // Declared after the fake engine, the host setting, the probes and the agent, so it is
    // destroyed before them. The task's thread is thus stopped while all it uses still exists,
    // also when a failed assertion leaves the test early.
    struct StopFirst {
        Framework::Engine& engine;
        ~StopFirst() { engine.StopTasks(); }
    } stopFirst{agent};
    auto* module = new Framework::Module("events_thread_module");
    auto* task = new Engine::ContainerTask();
    module->RegisterTask(task, false);
    agent.AddModule(module);
    agent.StartTasks();
    // Waits for the task to have found Docker on its own thread, so that the subscription meets an
    // engine known to be present and collection can start with it.
    ASSERT_TRUE(TestSupport::Eventually([&] { return task->IsDockerConnected(); }));

    auto* subscribe = new Engine::ContainerRegisterMessage();
    subscribe->sender = watcher;
    subscribe->wantContainers = true;
    task->EnqueueMsg(std::shared_ptr<Framework::Message>(subscribe));
    // The list is filled before the subscriber is answered, so the container arrives as its first
    // message. Messages add up in the probe, which is why the later wait is for 2.
    ASSERT_TRUE(TestSupport::Eventually([&] { return watcher->Drain().size() == 1; })) << "the snapshot";
    // The stream opens some time after the subscription. An event pushed before anyone reads the
    // stream could be lost, and the wait for the second message would then run out.
    ASSERT_TRUE(fake.WaitForEventStreams(1, 20000));

    // Unlike EventNotice, this event has no Actor object; the top-level id has to be enough to
    // find the container.
    Json::Value destroy;
    destroy["Type"] = "container";
    destroy["Action"] = "destroy";
    destroy["id"] = id;
    destroy["timeNano"] = Json::Int64(1700000000000000000LL);
    fake.PushEvent(destroy);
    ASSERT_TRUE(TestSupport::Eventually([&] { return watcher->Drain().size() == 2; }));
    EXPECT_FALSE(watcher->containers[1].added);
    EXPECT_EQ(watcher->containers[1].info->containerId, id);
    std::shared_ptr<Engine::ContainerInfo> info;
    // By the time the gone message can be seen the entry must have left the cache, so this needs
    // no polling.
    EXPECT_FALSE(task->GetContainer(id, info));
}

}  // namespace
