/*
 * Drives the container cache with scripted engine answers and checks what its map holds
 * afterwards, how many requests the engine received and what a subscribed task was told. Records
 * get in by two ways: served by the engine, and so inspected and completed, or put straight into
 * the map as if stored earlier. Announcements go from the cache through a collector task to a
 * watcher, whose queue is drained before it is read. Tests that fill the map in a loop clear it
 * first, since cases would otherwise meet each other's entries. The reachability test uses a fake
 * engine behind a socket instead.
 */
#include "ContainerCache.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "ContainerMessages.h"
#include "framework/Module.h"
#include "framework/Task.h"
#include "sdk/DockerClient.h"
#include "sdk/NamespaceUtils.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FakeDockerEngine.h"
#include "support/Fixtures.h"
#include "support/HeldReadLock.h"
#include "support/LogCapture.h"
#include "support/ModuleProbe.h"
#include "support/ScriptedDockerClient.h"
#include "support/TestIds.h"

namespace {

using Engine::ContainerCache;
using Engine::ContainerInfo;
using TestSupport::FakeDockerEngine;
using TestSupport::FullId;

// The key under which the engine counts inspections of ref, be it an id or a name: "web" gives
// "/containers/web/json".
std::string ContainerPath(const std::string& ref)
{
    return "/containers/" + ref + "/json";
}

using Watcher = TestSupport::Probe;

// Wires a scripted engine, a cache that takes its clients from it, and a collector that publishes
// to a watcher. The cache is called on the test's own thread unless a test starts another.
class ContainerCacheTest : public ::testing::Test {
protected:
    ContainerCacheTest()
    {
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/cache_test_XXXXXX";
        const char* made = mkdtemp(pattern);
        tempDir_ = made != nullptr ? made : "/tmp";
        module_ = std::make_unique<Framework::Module>("cache_test_module");
        collector_ = new Watcher("cache_test_collector");
        watcher_ = new Watcher("cache_test_watcher");
        // After registration the tasks are left to the module: the fixture keeps bare pointers and
        // does not delete them.
        module_->RegisterTask(collector_, false);
        module_->RegisterTask(watcher_, false);
        collector_->AddConsumer(Engine::kContainerMessageType, "", watcher_);
    }

    ~ContainerCacheTest() override
    {
        // The subscription is undone while both tasks still exist; after the reset neither pointer
        // may be used.
        collector_->DelConsumer(Engine::kContainerMessageType, "", watcher_);
        module_.reset();
        std::system(("rm -rf " + tempDir_).c_str());
    }

    // A directory standing for a container's root file system.
    std::string MakeRootfs(const std::string& stem)
    {
        // The result of mkdir is ignored, so a folder that an earlier case made for the same stem
        // is simply used again.
        const std::string path = tempDir_ + "/" + stem;
        ::mkdir(path.c_str(), 0700);
        return path;
    }

    // Builds a short inspection answer of a container on overlay2. It has no State.Pid, so a
    // record made from it has main pid 0 and no namespaces unless the test adds one.
    static Json::Value Document(const std::string& name, const std::string& pidMode, const std::string& rootfs,
                                bool running = true)
    {
        Json::Value document;
        // The engine writes names with a leading slash; the record drops it, so "/web" is expected
        // back as "web".
        document["Name"] = "/" + name;
        document["Image"] = "sha256:" + std::string(64, 'e');
        document["Driver"] = "overlay2";
        // For this driver the record's rootfs is taken from here, which lets a test choose the
        // folder.
        document["GraphDriver"]["Data"]["MergedDir"] = rootfs;
        document["HostConfig"]["PidMode"] = pidMode;
        document["HostConfig"]["IpcMode"] = "";
        document["HostConfig"]["NetworkMode"] = "";
        document["State"]["Running"] = running;
        return document;
    }

    // The engine's running list of these ids.
    static Json::Value Listing(const std::vector<std::string>& ids)
    {
        // Made an array from the start, so that no ids give an empty list and not a JSON null.
        Json::Value list(Json::arrayValue);
        for (const std::string& id : ids) {
            Json::Value entry;
            entry["Id"] = id;
            list.append(entry);
        }
        return list;
    }

    // Serves a container under ref with the given raw pid mode.
    void Serve(const std::string& ref, const std::string& pidMode = "")
    {
        // substr takes what there is when ref is shorter than eight characters: "abc" is named
        // "name-abc". The folder carries the whole ref, so two containers with the same first
        // eight characters still have different roots.
        engine_.SetContainer(ref, Document("name-" + ref.substr(0, 8), pidMode, MakeRootfs("rootfs-" + ref)));
    }

    // Puts a record straight into the map, as if stored earlier.
    std::shared_ptr<ContainerInfo> Store(const std::string& key, const std::string& rootfs, bool running = true,
                                         const std::string& pidMode = "")
    {
        // No inspection, mode resolution or capacity check takes place here, and the name stays
        // empty. The record is not noted as unannounced either.
        auto record = std::make_shared<ContainerInfo>();
        record->containerId = key;
        record->rootfs = rootfs;
        record->running = running;
        record->pidMode = pidMode;
        // Replaces an entry already under this key, unlike InsertContainer. It is written without
        // containersLock, so no other thread may be using the cache at that moment.
        cache_.containers[key] = record;
        return record;
    }

    // Fills the cache with entries whose keys no test asks for: Prefill(32) gives prefill-100 to
    // prefill-131.
    void Prefill(int count)
    {
        for (int i = 0; i < count; ++i) {
            Store("prefill-" + std::to_string(100 + i), tempDir_);
        }
    }

    // Copies the keys in the map's own order without sorting, so a test has to write its expected
    // list in key order.
    std::vector<std::string> Keys()
    {
        std::vector<std::string> keys;
        for (const auto& entry : cache_.containers) {
            keys.push_back(entry.first);
        }
        return keys;
    }

    // Declared before cache_, which takes its client factory from it: members are built in this
    // order and destroyed in reverse.
    TestSupport::ScriptedDockerEngine engine_;
    TestSupport::LogCapture log_;
    std::string tempDir_;
    std::unique_ptr<Framework::Module> module_;
    Watcher* collector_ = nullptr;
    Watcher* watcher_ = nullptr;
    ContainerCache cache_{engine_.ClientFactory()};
};

// A lookup neither shortens, folds case nor asks the engine; the id must be the key itself.
TEST_F(ContainerCacheTest, LookupMatchesTheWholeIdExactly)
{
    const std::string id = FullId(1);
    const auto stored = Store(id, tempDir_);
    // The upper-case query is a different string only because FullId gives an id with letters in
    // it.
    std::string upper = id;
    for (char& c : upper) {
        // toupper is undefined for a negative char, hence the cast to unsigned char first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const struct {
        std::string query;
        bool found;
    } cases[] = {
        {id, true}, {id.substr(0, 12), false}, {upper, false}, {id + "0", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // The out parameter starts with a record of its own, which shows that a miss leaves the
        // caller's pointer as it was.
        auto sentinel = std::make_shared<ContainerInfo>();
        std::shared_ptr<ContainerInfo> info = sentinel;
        EXPECT_EQ(cache_.GetContainer(c.query, info), c.found);
        EXPECT_EQ(info, c.found ? stored : sentinel);
    }
    EXPECT_EQ(engine_.TotalRequests(), 0);
    EXPECT_EQ(cache_.containers.size(), 1u);
}

// The result and the record have to be read together. True with a record means stored now, true
// without one means the cache is full; false with a record means it was cached already, false
// without one means the inspection failed.
TEST_F(ContainerCacheTest, AddContainerOutcomes)
{
    enum class Setup { Cached, Prefill31, Prefill32, NotServed };
    const struct {
        const char* label;
        Setup setup;
        bool result;
        bool recordSet;
        std::size_t sizeAfter;
        int inspections;
        int tryLines;
        int failedLines;
    } cases[] = {
        {"cached", Setup::Cached, false, true, 1, 0, 0, 0},
        {"31 entries", Setup::Prefill31, true, true, 32, 1, 1, 0},
        {"32 entries", Setup::Prefill32, true, false, 32, 0, 0, 0},
        {"inspection fails", Setup::NotServed, false, false, 0, 1, 1, 1},
    };
    const std::string id = FullId(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        cache_.containers.clear();
        engine_.ResetCounts();
        // A case before this one may have served the id; without the removal the last case would
        // be answered and its inspection would not fail.
        engine_.RemoveContainer(id);
        log_.Clear();
        std::shared_ptr<ContainerInfo> cached;
        switch (c.setup) {
        case Setup::Cached:
            cached = Store(id, tempDir_);
            break;
        case Setup::Prefill31:
            // One below the capacity of 32, so the new container is the 32nd entry and still fits.
            Prefill(31);
            Serve(id);
            break;
        case Setup::Prefill32:
            // The container is served here although the cache is full, so the expected 0
            // inspections show that capacity is checked before the engine is asked.
            Prefill(32);
            Serve(id);
            break;
        case Setup::NotServed:
            break;
        }

        std::shared_ptr<ContainerInfo> info;
        EXPECT_EQ(cache_.AddContainer(id, info), c.result);
        EXPECT_EQ(info != nullptr, c.recordSet);
        // For a cached id the caller receives the stored record itself, not an equal one.
        if (cached) {
            EXPECT_EQ(info, cached);
        } else if (info) {
            EXPECT_EQ(info->containerId, id);
            std::shared_ptr<ContainerInfo> stored;
            ASSERT_TRUE(cache_.GetContainer(id, stored));
            EXPECT_EQ(stored, info);
        }
        EXPECT_EQ(cache_.containers.size(), c.sizeAfter);
        EXPECT_EQ(engine_.RequestCount(ContainerPath(id)), c.inspections);
        // The "try" line goes with an inspection: it is expected in the two cases that ask the
        // engine and missing in the two that do not.
        EXPECT_EQ(log_.Count("try to insert container " + id), c.tryLines);
        EXPECT_EQ(log_.Count("insert container " + id + " get container info failed"), c.failedLines);
    }
}

// Completion turns modes to lower case, "Host" into "host", and leaves an empty mode without a
// parent empty.
TEST_F(ContainerCacheTest, InsertCompletesModesAndRootfs)
{
    const std::string id = FullId(8);
    Json::Value document = Document("web", "Host", MakeRootfs("web"));
    document["HostConfig"]["IpcMode"] = "Shareable";
    document["HostConfig"]["NetworkMode"] = "";
    engine_.SetContainer(id, document);

    std::shared_ptr<ContainerInfo> info;
    ASSERT_TRUE(cache_.InsertContainer(id, info));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pidMode, "host");
    EXPECT_EQ(info->ipcMode, "shareable");
    EXPECT_EQ(info->networkMode, "");
    EXPECT_EQ(info->pidParent, "");
    EXPECT_EQ(info->rootfs, tempDir_ + "/web");
    EXPECT_EQ(info->name, "web");

    // A present key is never replaced; the caller still gets the new record.
    std::shared_ptr<ContainerInfo> again;
    ASSERT_TRUE(cache_.InsertContainer(id, again));
    // The second call inspects the container again and builds another record, yet the lookup below
    // still finds the first.
    EXPECT_NE(again, info);
    std::shared_ptr<ContainerInfo> stored;
    ASSERT_TRUE(cache_.GetContainer(id, stored));
    EXPECT_EQ(stored, info);
}

// Init answers true in all three cases: a container that cannot be inspected costs only its own
// entry, and an empty list is no failure.
TEST_F(ContainerCacheTest, InitStoresListedContainersUpToCapacity)
{
    const struct {
        const char* label;
        int listed;
        // Positions in the list counted from 0, so {2} is the third container.
        std::set<int> failing;
        std::size_t stored;
    } cases[] = {
        {"40 listed", 40, {}, 32},
        {"third fails", 5, {2}, 4},
        {"nothing listed", 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        cache_.containers.clear();
        engine_.ResetCounts();
        log_.Clear();
        Json::Value list(Json::arrayValue);
        for (int i = 0; i < c.listed; ++i) {
            const std::string id = FullId(100 + i);
            Json::Value entry;
            entry["Id"] = id;
            list.append(entry);
            if (c.failing.count(i) != 0) {
                // The case before served this id too, so it has to be taken away to make the
                // inspection fail.
                engine_.RemoveContainer(id);
            } else {
                Serve(id);
            }
        }
        engine_.SetContainerList(list);

        EXPECT_TRUE(cache_.Init());
        EXPECT_EQ(cache_.containers.size(), c.stored);
        for (int i = 0; i < c.listed; ++i) {
            const std::string id = FullId(100 + i);
            const bool failing = c.failing.count(i) != 0;
            // With 40 listed, positions 0 to 31 are inspected and stored and 32 to 39 are not even
            // asked about. With 5 listed and position 2 failing, 5 are inspected and 4 stored.
            const bool reached = i < 32;
            EXPECT_EQ(engine_.RequestCount(ContainerPath(id)), reached ? 1 : 0) << id;
            EXPECT_EQ(cache_.containers.count(id), reached && !failing ? 1u : 0u) << id;
            EXPECT_EQ(log_.Count("insert container " + id + " get container info failed"), failing ? 1 : 0);
        }
    }
}

// A container refused for a full cache is logged at information priority and
// counted the first time only, and again once it was stored in between. The
// memory of refusals is bounded: after kMaxRefusedRemembered other refusals
// it starts afresh, and an old one is news again.
TEST_F(ContainerCacheTest, RefusalsForCapacityAreLoggedAndCountedOnceEach)
{
    Engine::ModuleCounters counters;
    // A cache of its own, because the fixture's has no counters; with a capacity of 1 a single
    // container fills it.
    ContainerCache cache(engine_.ClientFactory(), &counters);
    cache.SetCapacity(1);
    const std::string first = FullId(1);
    const std::string refused = FullId(2);
    Serve(first);
    Serve(refused);
    // The answer for a full cache is true with no record, so both halves are checked each time.
    const auto refuse = [&](const std::string& id) {
        std::shared_ptr<ContainerInfo> info;
        EXPECT_TRUE(cache.AddContainer(id, info));
        EXPECT_FALSE(info);
    };
    const auto lines = [&](const std::string& id) { return log_.Count("container " + id + " not stored"); };
    const auto refusals = [&] { return counters.Get(Engine::ModuleCounters::Counter::ContainersRefusedCapacity); };

    std::shared_ptr<ContainerInfo> info;
    ASSERT_TRUE(cache.AddContainer(first, info));
    ASSERT_TRUE(info);
    for (int i = 0; i < 3; ++i) {
        refuse(refused);
    }
    EXPECT_EQ(lines(refused), 1);
    EXPECT_EQ(refusals(), 1u);
    // The container is served, so an inspection would have been answered; 0 requests mean that
    // none was sent.
    EXPECT_EQ(engine_.RequestCount(ContainerPath(refused)), 0) << "a refused container is not inspected";
    for (const auto& entry : log_.Entries()) {
        if (entry.text.find(" not stored") != std::string::npos) {
            EXPECT_EQ(entry.priority, Poco::Message::PRIO_INFORMATION);
            EXPECT_NE(entry.text.find("the cache is full (1 containers"), std::string::npos) << entry.text;
        }
    }

    // Stored once there is room, refused again later: news again.
    cache.containers.clear();
    // Being stored wipes out the memory of the refusal. The map is then emptied and filled with
    // the other container, so that the next attempt meets a full cache again.
    ASSERT_TRUE(cache.AddContainer(refused, info));
    cache.containers.clear();
    ASSERT_TRUE(cache.AddContainer(first, info));
    refuse(refused);
    EXPECT_EQ(lines(refused), 2);
    EXPECT_EQ(refusals(), 2u);

    // The memory already holds one id when the loop starts, so these are one more than fits and it
    // is emptied on the way. Each id is new, so each one is counted, on top of the 2 from before.
    for (std::size_t i = 0; i < ContainerCache::kMaxRefusedRemembered; ++i) {
        refuse(FullId(1000 + static_cast<unsigned>(i)));
    }
    EXPECT_EQ(refusals(), 2u + ContainerCache::kMaxRefusedRemembered);
    refuse(refused);
    EXPECT_EQ(lines(refused), 3) << "the memory started afresh";
    // The last id of the loop, refused after the memory was emptied. The count was 2 plus the
    // loop's ids, the old container made it 3 plus them, and this repeat must not raise it.
    refuse(FullId(1000 + static_cast<unsigned>(ContainerCache::kMaxRefusedRemembered) - 1));
    EXPECT_EQ(refusals(), 3u + ContainerCache::kMaxRefusedRemembered) << "the newest are still remembered";
}

// Mode resolution through InsertContainer: each case serves some containers
// (reference -> raw pid mode), caches some (reference -> stored pid mode) and
// inserts the child.
TEST_F(ContainerCacheTest, PidModeResolution)
{
    const std::string child = FullId(50);
    const struct {
        const char* label;
        std::map<std::string, std::string> served;  // besides the child
        std::map<std::string, std::string> cached;
        // Entries put in beforehand; 32 fills the cache to its capacity, which must not keep a
        // parent from being stored.
        int prefill;
        std::string childMode;
        std::string expectedMode;
        // A parent is stored under the reference its child used: "container:web" leaves an entry
        // "web" and none under an id.
        std::vector<std::string> storedAfter;  // keys besides prefill and child
        std::vector<std::string> absentAfter;
        // Expected requests for each reference. 0 shows that a cached parent was used as it stood,
        // 1 that it was fetched once.
        std::map<std::string, int> inspections;
    } cases[] = {
        {"parent cached", {}, {{"abc", "host"}}, 0, "container:abc", "host", {"abc"}, {}, {{"abc", 0}}},
        {"parent not cached, at capacity",
         {{"abc", "Host"}},
         {},
         32,
         "container:abc",
         "host",
         {"abc"},
         {},
         {{"abc", 1}}},
        {"two levels",
         {{"parent", "container:grand"}, {"grand", "host"}},
         {},
         0,
         "container:parent",
         "host",
         {"parent", "grand"},
         {},
         {{"parent", 1}, {"grand", 1}}},
        {"cached parent points further",
         {{"grand", "Host"}},
         {{"parent", "container:grand"}},
         0,
         "container:parent",
         "host",
         {"parent", "grand"},
         {},
         {{"parent", 0}, {"grand", 1}}},
        {"cached parent without mode or parent",
         {},
         {{"parent", ""}},
         0,
         "container:parent",
         "",
         {"parent"},
         {},
         {{"parent", 0}}},
        {"parent cannot be inspected", {}, {}, 0, "container:ghost", "", {}, {"ghost"}, {{"ghost", 1}}},
        {"parent named by name",
         {{"web", "host"}},
         {},
         0,
         "container:web",
         "host",
         {"web"},
         {FullId(60)},
         {{"web", 1}}},
        {"upper case mode", {}, {}, 0, "Host", "host", {}, {}, {}},
        {"no mode, no parent", {}, {}, 0, "", "", {}, {}, {}},
        {"two-container cycle",
         {{"other", "container:" + child}},
         {},
         0,
         "container:other",
         "",
         {"other"},
         {},
         {{"other", 1}}},
        {"self-reference", {}, {}, 0, "container:" + child, "", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Only the map is cleared; containers served by earlier cases stay served. A case that
        // needs an unknown parent therefore uses a name that no case serves, such as "ghost".
        cache_.containers.clear();
        engine_.ResetCounts();
        Prefill(c.prefill);
        for (const auto& served : c.served) {
            Serve(served.first, served.second);
        }
        for (const auto& cached : c.cached) {
            // "container:X" stands for a record with parent X and no mode.
            const bool hasParent = cached.second.rfind("container:", 0) == 0;
            auto record = Store(cached.first, tempDir_, true, hasParent ? "" : cached.second);
            // "container:" has 10 characters, so "container:grand" leaves "grand" as the parent.
            record->pidParent = hasParent ? cached.second.substr(10) : "";
        }
        // The child is served last and never put into the map, so its own record always comes from
        // an inspection.
        Serve(child, c.childMode);

        std::shared_ptr<ContainerInfo> info;
        ASSERT_TRUE(cache_.InsertContainer(child, info));
        // In the cycle, child to other and back to child, and in the self-reference, resolution
        // has to end by itself; the mode is then left empty and the insertion still succeeds.
        EXPECT_EQ(info->pidMode, c.expectedMode);
        // Once even when the chain leads back to the child: meeting its own id again must not
        // cause a second inspection.
        EXPECT_EQ(engine_.RequestCount(ContainerPath(child)), 1);
        for (const auto& key : c.storedAfter) {
            EXPECT_EQ(cache_.containers.count(key), 1u) << key;
        }
        for (const auto& key : c.absentAfter) {
            EXPECT_EQ(cache_.containers.count(key), 0u) << key;
        }
        // The child and its parents come on top of the prefill. At capacity that is 32 + 1 + 1 =
        // 34 entries, since InsertContainer does not apply the limit that AddContainer does.
        EXPECT_EQ(cache_.containers.size(), c.prefill + 1 + c.storedAfter.size());
        for (const auto& expected : c.inspections) {
            EXPECT_EQ(engine_.RequestCount(ContainerPath(expected.first)), expected.second) << expected.first;
        }
        for (const auto& served : c.served) {
            // Parents are stored as inspected, without completion.
            if (cache_.containers.count(served.first) != 0) {
                // A parent served as "Host" keeps the capital while the child gets "host". One
                // served as "container:grand" has an empty mode, as the reference is kept apart
                // from it.
                EXPECT_EQ(cache_.containers[served.first]->pidMode,
                          served.second.rfind("container:", 0) == 0 ? "" : served.second);
            }
        }
    }
    // Parents are announced to nobody.
    EXPECT_TRUE(watcher_->Drain().empty());
}

// Checks both sides of the limit: a chain of kMaxModeDepth parents still gives its mode, and one
// parent more gives an empty one.
TEST_F(ContainerCacheTest, ModeResolutionStopsAtTheDepthLimit)
{
    // The child's parent is level 0; a chain of n parents ends at level n-1.
    const struct {
        int parents;
        std::string expected;
    } cases[] = {{ContainerCache::kMaxModeDepth, "host"}, {ContainerCache::kMaxModeDepth + 1, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parents);
        // Without this the second case would find p0 and the rest cached, with the last one still
        // saying "host", and the chain would end before the limit.
        cache_.containers.clear();
        for (int i = 0; i < c.parents; ++i) {
            // Each parent points to the next and the last has a real mode. Three parents would be
            // p0 to p1, p1 to p2, and p2 with "host".
            const std::string next = i + 1 < c.parents ? "container:p" + std::to_string(i + 1) : "host";
            Serve("p" + std::to_string(i), next);
        }
        const std::string child = FullId(70);
        Serve(child, "container:p0");
        std::shared_ptr<ContainerInfo> info;
        ASSERT_TRUE(cache_.InsertContainer(child, info));
        EXPECT_EQ(info->pidMode, c.expected);
    }
}

// The parent has a different value for each mode, so a mix-up between pid, ipc and network would
// show.
TEST_F(ContainerCacheTest, AllThreeModesFollowTheirOwnMembers)
{
    const std::string child = FullId(80);
    Json::Value parent = Document("parent", "host", tempDir_);
    parent["HostConfig"]["IpcMode"] = "Shareable";
    parent["HostConfig"]["NetworkMode"] = "Bridge";
    engine_.SetContainer("parent", parent);
    Json::Value document = Document("child", "container:parent", tempDir_);
    document["HostConfig"]["IpcMode"] = "container:parent";
    document["HostConfig"]["NetworkMode"] = "container:parent";
    engine_.SetContainer(child, document);

    std::shared_ptr<ContainerInfo> info;
    ASSERT_TRUE(cache_.InsertContainer(child, info));
    EXPECT_EQ(info->pidMode, "host");
    EXPECT_EQ(info->ipcMode, "shareable");
    EXPECT_EQ(info->networkMode, "bridge");
    EXPECT_EQ(info->pidParent, "parent");
    EXPECT_EQ(info->ipcParent, "parent");
    EXPECT_EQ(info->networkParent, "parent");
    // The pid step stores the parent; the other two find it.
    EXPECT_EQ(engine_.RequestCount(ContainerPath("parent")), 1);
    std::string reference = "parent";
    // The stored parent still says "Bridge"; the lower case seen in the child comes from
    // completing the child.
    EXPECT_EQ(cache_.GetRealNetworkMode(reference), "Bridge");
}

// The first container in the list shares the pid namespace of the second, so the second is stored
// as a parent before Init comes to it.
TEST_F(ContainerCacheTest, InitKeepsAParentStoredByResolution)
{
    const std::string first = FullId(90);
    const std::string second = FullId(91);
    Serve(first, "container:" + second);
    Serve(second, "Host");
    Json::Value list(Json::arrayValue);
    // append returns the new element, which is then given its id.
    list.append(Json::Value(Json::objectValue))["Id"] = first;
    list.append(Json::Value(Json::objectValue))["Id"] = second;
    engine_.SetContainerList(list);

    ASSERT_TRUE(cache_.Init());
    ASSERT_EQ(Keys(), (std::vector<std::string>{first, second}));
    EXPECT_EQ(cache_.containers[first]->pidMode, "host");
    // Inspected again when Init reaches it, but the entry stored as inspected stays.
    EXPECT_EQ(engine_.RequestCount(ContainerPath(second)), 2);
    // The capital letter shows which record stayed: one completed by Init would say "host".
    EXPECT_EQ(cache_.containers[second]->pidMode, "Host");
}

// How a container reaches the cache: from the engine's list at the start, or
// for a process of a container not cached yet.
enum class StoredBy { Init, AddContainer };

// One form of State.Pid in the inspection answer and what the stored record should make of it.
struct MainPidCase {
    const char* name;
    // Called inside the test, not when the cases are registered, so the pid is asked for at the
    // time it is used.
    std::function<Json::Value()> pid;  // null: the document has no "Pid"
    bool filled;                       // the map holds this process's namespaces
    // Expected only for a pid that looks valid but whose namespaces cannot be read; a pid of 0 or
    // a malformed one is passed over without a log line.
    bool warned;
};

class MainProcessNamespacesTest : public ContainerCacheTest, public ::testing::WithParamInterface<MainPidCase> {};

TEST_P(MainProcessNamespacesTest, AreReadWhenTheContainerIsStored)
{
    const MainPidCase& c = GetParam();
    std::map<std::string, std::string> own;
    // The expected namespaces are those of the test process itself, which is certain to be alive
    // and readable.
    ASSERT_GT(SDK::NamespaceUtils::GetProcessNamespace(static_cast<int>(getpid()), own), 0);
    const std::string id = FullId(30);
    for (const StoredBy by : {StoredBy::Init, StoredBy::AddContainer}) {
        SCOPED_TRACE(by == StoredBy::Init ? "Init" : "AddContainer");
        // The round for Init stores the same id; if it stayed, AddContainer would return false and
        // hand back the old record.
        cache_.containers.clear();
        log_.Clear();
        Json::Value document = Document("main", "", MakeRootfs("main"));
        // Without a function this is a JSON null, which is not an integer, so the check below
        // expects 0 for it as well.
        const Json::Value pid = c.pid ? c.pid() : Json::Value();
        if (c.pid) {
            document["State"]["Pid"] = pid;
        }
        engine_.SetContainer(id, document);
        std::shared_ptr<ContainerInfo> info;
        if (by == StoredBy::Init) {
            Json::Value list(Json::arrayValue);
            list.append(Json::Value(Json::objectValue))["Id"] = id;
            engine_.SetContainerList(list);
            ASSERT_TRUE(cache_.Init());
            ASSERT_TRUE(cache_.GetContainer(id, info));
        } else {
            ASSERT_TRUE(cache_.AddContainer(id, info));
            ASSERT_TRUE(info);
        }
        // Only a positive integer is taken over: 0, -5, the string "1" and a missing field all end
        // as 0.
        EXPECT_EQ(info->mainPid, pid.isInt() && pid.asInt() > 0 ? pid.asInt() : 0);
        using Namespaces = std::map<std::string, std::string>;
        EXPECT_EQ(Engine::ReadContainerState(*info).namespaces, c.filled ? own : Namespaces());
        EXPECT_EQ(
            log_.Count("get container namespace failed. pid:" + std::to_string(info->mainPid) + ", container:main"),
            c.warned ? 1 : 0);
    }
}

// gtest makes these names part of the test names, so each must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Pids, MainProcessNamespacesTest,
    ::testing::Values(MainPidCase{"Living", [] { return Json::Value(static_cast<int>(getpid())); }, true, false},
                      MainPidCase{"Ended", [] { return Json::Value(TestSupport::DeadPid()); }, false, true},
                      MainPidCase{"NotRunning", [] { return Json::Value(0); }, false, false},
                      MainPidCase{"Negative", [] { return Json::Value(-5); }, false, false},
                      MainPidCase{"NotANumber", [] { return Json::Value("1"); }, false, false},
                      MainPidCase{"Missing", nullptr, false, false}),
    [](const ::testing::TestParamInfo<MainPidCase>& param) { return std::string(param.param.name); });

// Runs body on a thread of its own whose mount namespace is private, with an
// empty tmpfs over /var/lib: the test can make the paths an engine would
// have there without touching the host's. False, body not run, when the
// namespace cannot be made (it needs root).
bool RunWithPrivateVarLib(const std::function<void()>& body)
{
    bool made = false;
    // The namespace is the thread's own and ends with it.
    std::thread thread([&] {
        // The order matters: the thread first gets its own mount namespace, then propagation is
        // switched off for the whole tree, and only then is the tmpfs mounted. Where mounts are
        // shared, leaving out the middle step would let the tmpfs show up on the host.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/var/lib", "tmpfs", 0, "size=1m") != 0) {
            return;
        }
        // Set before the body runs, so the result tells whether the namespace was made and not
        // whether the body's checks passed.
        made = true;
        body();
    });
    // The body uses the caller's variables by reference, so the caller waits here; after the join
    // it can also read made without a race.
    thread.join();
    return made;
}

TEST_F(ContainerCacheTest, ParentOnTheContainerdStoreIsCompletedAndKeptByTheRefresh)
{
    Json::Value parent = TestSupport::DockerFixture("container-containerd-store.json");
    const std::string parentId = parent["Id"].asString();
    // A living pid is needed for the namespaces to be read, and this process always has one.
    parent["State"]["Pid"] = static_cast<int>(getpid());
    engine_.SetContainer(parentId, parent);
    const std::string child = FullId(40);
    Serve(child, "container:" + parentId);

    std::shared_ptr<ContainerInfo> info;
    ASSERT_TRUE(cache_.InsertContainer(child, info));
    std::shared_ptr<ContainerInfo> stored;
    ASSERT_TRUE(cache_.GetContainer(parentId, stored));
    // The path is derived from the parent's id alone. It is compared as text first; the folder is
    // made only inside the private mount namespace below.
    const std::string rootfs = "/var/lib/docker/rootfs/overlayfs/" + parentId;
    EXPECT_EQ(stored->rootfs, rootfs);
    EXPECT_FALSE(Engine::ReadContainerState(*stored).namespaces.empty());
    EXPECT_EQ(stored->pidMode, parent["HostConfig"]["PidMode"].asString()) << "modes stay as inspected";

    const bool made = RunWithPrivateVarLib([&] {
        ASSERT_EQ(std::system(("mkdir -p " + rootfs).c_str()), 0);
        cache_.RefreshContainerCache(collector_);
        // No running list was scripted and the engine still serves both containers, so the refresh
        // has no word that either is unknown.
        EXPECT_EQ(Keys(), (std::vector<std::string>{child, parentId}));
    });
    if (!made) {
        // Only the refresh part is given up without root; the checks on the stored parent have
        // already run.
        GTEST_SKIP() << "a private mount namespace needs root";
    }
    EXPECT_TRUE(watcher_->Drain().empty()) << "nothing announced gone";
}

TEST_F(ContainerCacheTest, ParentStoredByResolutionCountsAsUnannouncedOnce)
{
    const std::string child = FullId(41);
    const std::string other = FullId(42);
    Serve("parent", "Host");
    Serve(child, "container:parent");
    Serve(other);
    std::shared_ptr<ContainerInfo> info;
    // This stores two entries, the child by insertion and "parent" by resolving its mode, and only
    // the second is noted as unannounced.
    ASSERT_TRUE(cache_.InsertContainer(child, info));
    ASSERT_TRUE(cache_.InsertContainer(other, info));
    EXPECT_FALSE(cache_.TakeUnannounced(child)) << "stored by insertion, announced by its caller";
    EXPECT_FALSE(cache_.TakeUnannounced(other));
    EXPECT_TRUE(cache_.TakeUnannounced("parent"));
    EXPECT_FALSE(cache_.TakeUnannounced("parent")) << "once";

    // The start's announcement tells everybody: nothing stays unannounced.
    cache_.containers.clear();
    // The note for the parent was taken above, so it must be stored anew to be unannounced again.
    ASSERT_TRUE(cache_.InsertContainer(child, info));
    cache_.AnnounceRunning(*collector_);
    const auto& announced = watcher_->Drain();
    ASSERT_EQ(announced.size(), 2u);
    // Announced in key order, the child's id before "parent". The parent's document has no id, so
    // its record carries the reference it was stored under.
    EXPECT_EQ(announced[0].info->containerId, child);
    EXPECT_EQ(announced[1].info->containerId, "parent");
    EXPECT_TRUE(announced[0].added && announced[1].added);
    EXPECT_FALSE(cache_.TakeUnannounced("parent"));

    // A parent the refresh dropped is forgotten with its entry.
    cache_.containers.clear();
    ASSERT_TRUE(cache_.InsertContainer(child, info));
    ASSERT_EQ(cache_.unannounced.count("parent"), 1u);
    // The child stays listed while the parent is neither listed nor served any more, so the
    // refresh drops the parent alone.
    engine_.SetContainerList(Listing({child}));
    engine_.RemoveContainer("parent");
    // A null task is allowed: entries are dropped all the same, only without a message.
    cache_.RefreshContainerCache(nullptr);
    EXPECT_EQ(cache_.unannounced.count("parent"), 0u);
}

TEST_F(ContainerCacheTest, RefreshAnnouncesAndDropsEntriesTheEngineForgotInKeyOrder)
{
    const std::string gone = tempDir_ + "/never-made";
    for (const bool withTask : {true, false}) {
        SCOPED_TRACE(withTask ? "with task" : "null task");
        cache_.containers.clear();
        watcher_->containers.clear();
        // Keeps the records alive after the cache has dropped them, so their running flags can
        // still be read.
        std::map<std::string, std::shared_ptr<ContainerInfo>> held;
        held["ccc"] = Store("ccc", gone);
        held["aaa"] = Store("aaa", gone);
        // Stored as not running, yet dropped and announced like the others: the flag in the record
        // does not decide.
        held["aa"] = Store("aa", gone, false);
        held["b"] = Store("b", "");
        // Listed, though its root file system has gone.
        held["d"] = Store("d", gone);
        // Not listed, known to the engine as stopped.
        held["e"] = Store("e", gone, false);
        engine_.SetContainer("e", Document("e", "", "", false));
        // Only "d" is listed, so the engine is asked about each of the other five; it knows "e"
        // and none of the rest.
        engine_.SetContainerList(Listing({"d"}));
        engine_.ResetCounts();
        std::map<std::string, bool> runningBefore;
        for (const auto& entry : held) {
            runningBefore[entry.first] = Engine::ReadContainerState(*entry.second).running;
        }

        cache_.RefreshContainerCache(withTask ? collector_ : nullptr);

        EXPECT_EQ(Keys(), (std::vector<std::string>{"d", "e"}));
        EXPECT_TRUE(Engine::ReadContainerState(*held["d"]).running);
        EXPECT_FALSE(Engine::ReadContainerState(*held["e"]).running);
        const auto& received = watcher_->Drain();
        // In key order, "aa" before "aaa", though they were stored in another order.
        const std::vector<std::string> vanished{"aa", "aaa", "b", "ccc"};
        ASSERT_EQ(received.size(), withTask ? vanished.size() : 0u);
        for (std::size_t i = 0; i < received.size(); ++i) {
            EXPECT_FALSE(received[i].added);
            EXPECT_EQ(received[i].info->name, held[vanished[i]]->name);
            EXPECT_FALSE(received[i].info->running) << "the gone message's own record";
        }
        for (const auto& key : vanished) {
            std::shared_ptr<ContainerInfo> info;
            EXPECT_FALSE(cache_.GetContainer(key, info)) << key;
            EXPECT_EQ(Engine::ReadContainerState(*held[key]).running, runningBefore[key])
                << key << ": the stored record stays as it was";
        }
        // One list, then one question for each entry it left out.
        EXPECT_EQ(engine_.RequestCount("/containers/json"), 1);
        // One request for the list and one each for aa, aaa, b, ccc and e; "d" is listed and needs
        // no question.
        EXPECT_EQ(engine_.TotalRequests(), 1 + 5);
    }
}

// What the engine says of one cached container that was running, and whether
// the refresh keeps it. Only the engine's word that it does not know the
// container removes it; a stopped or restarting one stays with its record.
struct RefreshCase {
    const char* name;
    // When false no list is scripted, and then even a container the engine does not know is kept.
    bool listAnswers;  // the list request is answered
    bool listed;       // the container is on the running list
    // NotFound means the engine answers that it has no such container; Fails means it has one, but
    // the question times out.
    enum class Inspect { Running, Stopped, Restarting, NotFound, Fails } inspect;
    bool kept;
};

// A failing case is named in the test's output rather than dumped as bytes.
void PrintTo(const RefreshCase& refreshCase, std::ostream* out)
{
    *out << refreshCase.name;
}

class RefreshRuleTest : public ContainerCacheTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshRuleTest, KeepsWhatTheEngineStillKnows)
{
    using Inspect = RefreshCase::Inspect;
    const RefreshCase& param = GetParam();
    const std::string id = FullId(60);
    // The root folder is never made, so in the cases that keep the entry a missing folder cannot
    // be taken for a removed container.
    const auto record = Store(id, tempDir_ + "/unmounted");
    if (param.listAnswers) {
        // The list holds another id in either case, so "not listed" is told apart from an empty
        // list.
        engine_.SetContainerList(param.listed ? Listing({FullId(61), id}) : Listing({FullId(61)}));
    }
    Json::Value document = Document("c", "", "", param.inspect == Inspect::Running);
    document["State"]["Restarting"] = param.inspect == Inspect::Restarting;
    // Fails gets a document too: the container exists, and only the next question about it goes
    // wrong.
    if (param.inspect != Inspect::NotFound) {
        engine_.SetContainer(id, document);
    }
    if (param.inspect == Inspect::Fails) {
        engine_.FailNextInspection(id, SDK::DockerClient::Outcome::TimedOut);
    }

    cache_.RefreshContainerCache(collector_);

    std::shared_ptr<ContainerInfo> found;
    EXPECT_EQ(cache_.GetContainer(id, found), param.kept);
    const auto& received = watcher_->Drain();
    if (param.kept) {
        EXPECT_EQ(found, record) << "the record stays the one stored";
        // Holds for the stopped and the restarting case too: the refresh does not write the
        // engine's state into the record.
        EXPECT_TRUE(Engine::ReadContainerState(*record).running) << "its running flag follows the events";
        EXPECT_TRUE(received.empty());
    } else {
        ASSERT_EQ(received.size(), 1u);
        EXPECT_FALSE(received[0].added);
        // Told in a copy that does not run; the record sent before stays.
        EXPECT_EQ(received[0].info->containerId, record->containerId);
        EXPECT_FALSE(Engine::ReadContainerState(*received[0].info).running);
        EXPECT_TRUE(Engine::ReadContainerState(*record).running);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EngineAnswers, RefreshRuleTest,
    ::testing::Values(RefreshCase{"ListedWithItsFolderUnmounted", true, true, RefreshCase::Inspect::NotFound, true},
                      RefreshCase{"StoppedNotListed", true, false, RefreshCase::Inspect::Stopped, true},
                      RefreshCase{"RestartingBetweenRuns", true, false, RefreshCase::Inspect::Restarting, true},
                      RefreshCase{"StartedSinceTheList", true, false, RefreshCase::Inspect::Running, true},
                      RefreshCase{"QuestionFails", true, false, RefreshCase::Inspect::Fails, true},
                      RefreshCase{"ListFailsAndUnknown", false, false, RefreshCase::Inspect::NotFound, true},
                      RefreshCase{"UnknownToTheEngine", true, false, RefreshCase::Inspect::NotFound, false}),
    [](const ::testing::TestParamInfo<RefreshCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(ContainerCacheTest, RefreshKeepsEveryEntryWhileTheEngineIsUnreachable)
{
    const auto record = Store(FullId(62), tempDir_ + "/unmounted");
    // The engine would answer with an empty list and does not know the container, so only the
    // outage keeps the entry from being dropped.
    engine_.SetContainerList(Listing({}));
    {
        // The outage lasts as long as this object, so the refresh has to run inside the block.
        TestSupport::ScriptedDockerEngine::ScopedOutage outage(engine_);
        cache_.RefreshContainerCache(collector_);
    }
    EXPECT_EQ(Keys(), (std::vector<std::string>{FullId(62)}));
    EXPECT_TRUE(watcher_->Drain().empty());
}

// A lookup on another thread holds the lock for reading all through the
// refresh. The refresh asks the engine without the lock for writing, so one
// that finds nothing vanished ends while the reader still holds on, and
// leaves every entry as it was; one that finds a vanished entry removes it
// once the reader lets go.
TEST_F(ContainerCacheTest, RefreshAsksTheEngineWhileLookupsHoldTheLock)
{
    const std::string kept = MakeRootfs("kept");
    const auto first = Store("k1", kept);
    const auto second = Store("k2", kept, false);
    // Both entries are listed, so the first refresh has nothing to remove and no need of the lock
    // for writing.
    engine_.SetContainerList(Listing({"k1", "k2"}));
    // The thread keeps a reference to done, so the flag must live until the thread is joined.
    const auto refreshOnItsOwnThread = [this](std::atomic<bool>& done) {
        return std::thread([this, &done] {
            cache_.RefreshContainerCache(collector_);
            done = true;
        });
    };

    std::atomic<bool> done{false};
    // Taken before the thread starts, so the whole refresh runs while the lock is held.
    TestSupport::HeldReadLock lookup(cache_.containersLock);
    std::thread refresh = refreshOnItsOwnThread(done);
    // The result is only remembered here. The lock is released and the thread joined before
    // anything is checked, so a refresh stuck on the lock can still finish and the test fails
    // instead of hanging.
    const bool endedWhileHeld = TestSupport::Eventually([&] { return done.load(); }, std::chrono::seconds(10));
    lookup.Release();
    refresh.join();
    EXPECT_TRUE(endedWhileHeld) << "the refresh waited for the lookup";
    EXPECT_EQ(Keys(), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(cache_.containers["k1"], first);
    EXPECT_EQ(cache_.containers["k2"], second);
    EXPECT_TRUE(Engine::ReadContainerState(*first).running);
    EXPECT_TRUE(watcher_->Drain().empty());

    // Neither listed nor served, so the next refresh has to remove it. The direct write to the map
    // is possible because the first refresh was joined.
    const auto gone = Store("k0", tempDir_ + "/never-made");
    done = false;
    TestSupport::HeldReadLock another(cache_.containersLock);
    // Assigning a new thread is allowed because the old one was joined; over a running one it
    // would end the program.
    refresh = refreshOnItsOwnThread(done);
    // Released at once, so the refresh may or may not have to wait; only its result is checked,
    // not its timing.
    another.Release();
    refresh.join();
    EXPECT_EQ(Keys(), (std::vector<std::string>{"k1", "k2"}));
    const auto& received = watcher_->Drain();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].added);
    EXPECT_EQ(received[0].info->name, gone->name);
    EXPECT_FALSE(received[0].info->running);
}

TEST_F(ContainerCacheTest, SnapshotSendsRunningEntriesToTheWatcherAlone)
{
    // Subscribed to the same messages as the watcher, so it would receive the snapshot if that
    // were published to all consumers.
    auto* bystander = new Watcher("cache_test_bystander");
    module_->RegisterTask(bystander, false);
    collector_->AddConsumer(Engine::kContainerMessageType, "", bystander);

    // An empty cache sends nothing and logs nothing.
    cache_.SendAllContainers(watcher_);
    EXPECT_TRUE(watcher_->Drain().empty());
    EXPECT_EQ(log_.Count("send container"), 0);

    const auto first = Store("k1", tempDir_);
    // Not running, so it must be left out of both the messages and the log.
    Store("k2", tempDir_, false);
    const auto third = Store("k3", tempDir_);
    cache_.SendAllContainers(watcher_);

    const auto& received = watcher_->Drain();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0].added);
    EXPECT_TRUE(received[1].added);
    // The snapshot passes on the stored record itself, where a gone message carries a copy.
    EXPECT_EQ(received[0].info, first);
    EXPECT_EQ(received[1].info, third);
    EXPECT_EQ(log_.Count("send container k1 to watcher cache_test_watcher"), 1);
    EXPECT_EQ(log_.Count("send container k3 to watcher cache_test_watcher"), 1);
    EXPECT_EQ(log_.Count("send container k2"), 0);
    EXPECT_TRUE(bystander->Drain().empty());
    // The fixture undoes only its own watcher's subscription, so this one is ended here, before
    // the module goes.
    collector_->DelConsumer(Engine::kContainerMessageType, "", bystander);
}

TEST_F(ContainerCacheTest, AFactoryWithoutClientFailsLikeAnAbsentEngine)
{
    // The factory works but gives a null client, so each call that needs the engine has to cope
    // with having none: Init still answers true with an empty map, and AddContainer fails as for a
    // failed inspection.
    ContainerCache cache([] { return std::unique_ptr<SDK::DockerClient>(); });
    EXPECT_TRUE(cache.Init());
    EXPECT_TRUE(cache.containers.empty());
    std::shared_ptr<ContainerInfo> info;
    EXPECT_FALSE(cache.AddContainer(FullId(5), info));
    EXPECT_FALSE(info);
    EXPECT_EQ(log_.Count("insert container " + FullId(5) + " get container info failed"), 1);
    std::string reference = "parent";
    // Without an inspection the parent has no mode to give, and nothing is stored for it, as the
    // final check shows.
    EXPECT_EQ(cache.GetRealPidMode(reference), "");
    EXPECT_FALSE(cache.TestDockerConnected());
    EXPECT_TRUE(cache.containers.empty());
}

// The reachability test goes through the client's own transport (the
// client does not let a subclass replace it), so it runs against the fake
// engine, reached through the default client factory.
class ContainerCacheConnectivityTest : public ::testing::Test {
protected:
    FakeDockerEngine engine_;
    // Stands after engine_, whose socket path it takes, and before cache_, so the host is already
    // set when the cache is built with its default factory.
    TestSupport::ScopedDockerHost host_{engine_.SocketPath()};
    TestSupport::LogCapture log_;
    ContainerCache cache_;
};

TEST_F(ContainerCacheConnectivityTest, TestDockerConnected)
{
    enum class State { Answers, InfoFails, Dead };
    const struct {
        const char* label;
        State state;
        bool result;
        int infoRequests;
    } cases[] = {
        {"answers", State::Answers, true, 1},
        {"info fails", State::InfoFails, false, 1},
        {"dead socket", State::Dead, false, 0},
    };
    Json::Value info;
    info["ID"] = "fake";
    // The client's own log shows whether a request for /info was attempted.
    TestSupport::LogCapture clientLog("sdk");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        engine_.ResetCounts();
        log_.Clear();
        clientLog.Clear();
        engine_.SetJson("/info", info);
        if (c.state == State::InfoFails) {
            engine_.SetFault("/info", FakeDockerEngine::Fault::Status500);
        }
        if (c.state == State::Dead) {
            // Stop is not undone in this loop, so the dead socket has to be the last case.
            engine_.Stop();
        }
        EXPECT_EQ(cache_.TestDockerConnected(), c.result);
        EXPECT_EQ(engine_.RequestCount("/info"), c.infoRequests);
        EXPECT_EQ(log_.Count("test docker connected called"), 1);
        // The client logs the request when the engine answers with an error and not when it
        // succeeds. On the dead socket there is no line either: the call gave up before asking for
        // /info.
        EXPECT_EQ(clientLog.Count("GET /info"), c.state == State::InfoFails ? 1 : 0);
        // Takes the fault back so that it does not reach the next case.
        engine_.SetFault("/info", FakeDockerEngine::Fault::None);
    }
}

}  // namespace
