// The cache against the real engine: a container that shares the pid and ipc
// namespaces of another is stored with the other's modes, and a removed
// container is announced gone by the next refresh.
#include "ContainerCache.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerMessages.h"
#include "framework/Module.h"
#include "framework/Task.h"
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

}  // namespace
