// The cache against the real engine: a container that shares the pid and ipc
// namespaces of another is stored with the other's modes, a removed container
// is announced gone by the next refresh, and a stopped or crash-looping one
// keeps its record.
#include "ContainerCache.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerMessages.h"
#include "framework/Module.h"
#include "framework/Task.h"
#include "support/Eventually.h"
#include "support/ModuleProbe.h"
#include "support/RealEngine.h"

namespace {

using Engine::ContainerInfo;
using TestSupport::RealEngine;

using Watcher = TestSupport::Probe;

bool Exists(const std::string& path)
{
    struct stat status {};
    return !path.empty() && ::stat(path.c_str(), &status) == 0;
}

TEST(ContainerCacheRealEngineTest, SharedNamespacesResolveAndRemovalIsAnnounced)
{
    REQUIRE_REAL_ENGINE();
    const std::string parentName = RealEngine::UniqueName("cache-parent");
    const std::string childName = RealEngine::UniqueName("cache-child");
    TestSupport::ContainerGuard guard;
    guard.Add(childName);
    guard.Add(parentName);

    std::string parentId;
    std::string childId;
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", parentName, "--pid", "host", "--ipc", "shareable",
                                  RealEngine::kImage, "sleep", "300"},
                                 &parentId),
              0);
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", childName, "--pid", "container:" + parentName, "--ipc",
                                  "container:" + parentName, RealEngine::kImage, "sleep", "300"},
                                 &childId),
              0);

    Engine::ContainerCache cache;
    std::shared_ptr<ContainerInfo> child;
    ASSERT_TRUE(cache.AddContainer(childId, child));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->containerId, childId);
    EXPECT_EQ(child->name, childName);
    EXPECT_EQ(child->pidMode, "host");
    EXPECT_EQ(child->ipcMode, "shareable");
    ASSERT_FALSE(child->pidParent.empty());
    EXPECT_EQ(child->ipcParent, child->pidParent);
    EXPECT_TRUE(Exists(child->rootfs)) << child->rootfs;

    // The parent is stored under the reference the engine gave, as inspected.
    std::shared_ptr<ContainerInfo> parent;
    ASSERT_TRUE(cache.GetContainer(child->pidParent, parent));
    EXPECT_EQ(parent->pidMode, "host");
    EXPECT_EQ(cache.containers.size(), 2u);

    auto module = std::make_unique<Framework::Module>("cache_real_module");
    auto* collector = new Watcher("cache_real_collector");
    auto* watcher = new Watcher("cache_real_watcher");
    module->RegisterTask(collector, false);
    module->RegisterTask(watcher, false);
    collector->AddConsumer(Engine::kContainerMessageType, "", watcher);

    // Nothing vanished yet.
    cache.RefreshContainerCache(collector);
    watcher->eventWaiter.BulkConsumeMsg(100);
    EXPECT_TRUE(watcher->containers.empty());

    ASSERT_EQ(RealEngine::Docker({"rm", "-f", childName}), 0);
    cache.RefreshContainerCache(collector);
    watcher->eventWaiter.BulkConsumeMsg(100);
    ASSERT_EQ(watcher->containers.size(), 1u);
    EXPECT_FALSE(watcher->containers[0].added);
    EXPECT_EQ(watcher->containers[0].info->containerId, childId);
    EXPECT_FALSE(Engine::ReadContainerState(*watcher->containers[0].info).running);
    EXPECT_TRUE(Engine::ReadContainerState(*child).running) << "the stored record stays as it was";
    std::shared_ptr<ContainerInfo> missing;
    EXPECT_FALSE(cache.GetContainer(childId, missing));
    EXPECT_TRUE(cache.GetContainer(child->pidParent, parent));

    collector->DelConsumer(Engine::kContainerMessageType, "", watcher);
}

// The engine's state of a container ("running", "restarting", "exited", ...).
std::string StatusOf(const std::string& name)
{
    std::string status;
    RealEngine::Docker({"inspect", "-f", "{{.State.Status}}", name}, &status);
    return status;
}

// A container that stops, and one whose restart policy restarts it every time
// it crashes, keep their records through refresh after refresh (their merged
// folders are unmounted between runs); each is announced gone once, when the
// engine removes it.
TEST(ContainerCacheRealEngineTest, StoppedAndCrashLoopingContainersKeepTheirRecords)
{
    REQUIRE_REAL_ENGINE();
    const std::string stoppedName = RealEngine::UniqueName("cache-stopped");
    const std::string loopName = RealEngine::UniqueName("cache-crashloop");
    TestSupport::ContainerGuard guard;
    guard.Add(stoppedName);
    guard.Add(loopName);
    std::string stoppedId;
    std::string loopId;
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", stoppedName, RealEngine::kImage, "sleep", "300"}, &stoppedId),
              0);
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", loopName, "--restart", "always", RealEngine::kImage, "sh",
                                  "-c", "sleep 1; exit 1"},
                                 &loopId),
              0);

    Engine::ContainerCache cache;
    std::shared_ptr<ContainerInfo> stopped;
    std::shared_ptr<ContainerInfo> loop;
    ASSERT_TRUE(cache.AddContainer(stoppedId, stopped));
    ASSERT_TRUE(cache.AddContainer(loopId, loop));
    ASSERT_TRUE(stopped && loop);
    ASSERT_EQ(RealEngine::Docker({"stop", "-t", "0", stoppedName}), 0);

    auto module = std::make_unique<Framework::Module>("cache_loop_module");
    auto* collector = new Watcher("cache_loop_collector");
    auto* watcher = new Watcher("cache_loop_watcher");
    module->RegisterTask(collector, false);
    module->RegisterTask(watcher, false);
    collector->AddConsumer(Engine::kContainerMessageType, "", watcher);

    // Refreshes every 100 ms through several crashes of the looping one; the
    // states it was seen in show the refreshes met it between runs too.
    std::set<std::string> loopStates;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < until) {
        cache.RefreshContainerCache(collector);
        loopStates.insert(StatusOf(loopName));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    watcher->eventWaiter.BulkConsumeMsg(100);
    EXPECT_TRUE(watcher->containers.empty()) << "no container announced gone while its engine lists it";
    std::shared_ptr<ContainerInfo> found;
    EXPECT_TRUE(cache.GetContainer(stoppedId, found));
    EXPECT_EQ(found, stopped);
    EXPECT_TRUE(cache.GetContainer(loopId, found));
    EXPECT_EQ(found, loop);
    EXPECT_GT(loopStates.size(), 1u) << "the looping container was met in one state only";
    std::string restarts;
    RealEngine::Docker({"inspect", "-f", "{{.RestartCount}}", loopName}, &restarts);
    EXPECT_GE(std::atoi(restarts.c_str()), 2) << "it crashed and was restarted";

    ASSERT_EQ(RealEngine::Docker({"rm", "-f", loopName, stoppedName}), 0);
    cache.RefreshContainerCache(collector);
    watcher->eventWaiter.BulkConsumeMsg(100);
    ASSERT_EQ(watcher->containers.size(), 2u);
    for (const auto& message : watcher->containers) {
        EXPECT_FALSE(message.added);
        // Each is told in a copy of its record that does not run.
        EXPECT_TRUE(message.info->containerId == stoppedId || message.info->containerId == loopId);
        EXPECT_FALSE(Engine::ReadContainerState(*message.info).running);
    }
    EXPECT_NE(watcher->containers[0].info, watcher->containers[1].info);
    EXPECT_FALSE(cache.GetContainer(loopId, found));
    EXPECT_FALSE(cache.GetContainer(stoppedId, found));

    collector->DelConsumer(Engine::kContainerMessageType, "", watcher);
}

}  // namespace
