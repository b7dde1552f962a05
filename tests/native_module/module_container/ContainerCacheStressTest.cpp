// Readers on other threads look containers up and read the records while the
// test thread plays the collection thread: it inserts (with mode resolution),
// refreshes away containers whose root file system vanished and snapshots.
// Meant to run under ThreadSanitizer; without it, it still checks that
// readers only ever see complete records.
#include "ContainerCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "ContainerMessages.h"
#include "framework/Module.h"
#include "framework/Task.h"
#include "support/ModuleProbe.h"
#include "support/ScriptedDockerClient.h"
#include "support/TestIds.h"

namespace {

using Engine::ContainerInfo;

constexpr int kContainers = 8;
constexpr int kRounds = 40;
constexpr int kReaders = 4;

using TestSupport::FullId;
using Sink = TestSupport::Probe;

TEST(ContainerCacheStressTest, ReadersRaceTheCollectionThread)
{
    TestSupport::ScriptedDockerEngine engine;
    char pattern[] = "/tmp/cache_stress_XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    const std::string dir = made;

    // Container i shares the pid namespace of container i-1 (by name), so
    // every insertion also resolves a parent.
    std::vector<std::string> rootfs;
    for (int i = 0; i < kContainers; ++i) {
        rootfs.push_back(dir + "/c" + std::to_string(i));
        Json::Value document;
        document["Name"] = "/c" + std::to_string(i);
        document["Driver"] = "overlay2";
        document["GraphDriver"]["Data"]["MergedDir"] = rootfs.back();
        document["HostConfig"]["PidMode"] = i == 0 ? "host" : "container:c" + std::to_string(i - 1);
        document["State"]["Running"] = true;
        engine.SetContainer(FullId(i), document);
        engine.SetContainer("c" + std::to_string(i), document);
    }

    auto module = std::make_unique<Framework::Module>("cache_stress_module");
    auto* collector = new Sink("cache_stress_collector");
    auto* watcher = new Sink("cache_stress_watcher");
    module->RegisterTask(collector, false);
    module->RegisterTask(watcher, false);
    collector->AddConsumer(Engine::kContainerMessageType, "", watcher);
    int mismatches = 0;
    watcher->onContainer = [&mismatches](const Engine::ContainerMessage& message) {
        // Reads the record on this thread, as a watcher would.
        const Engine::ContainerState state = Engine::ReadContainerState(*message.containerInfo);
        if (message.added != state.running) {
            ++mismatches;
        }
    };

    Engine::ContainerCache cache(engine.ClientFactory());
    std::atomic<bool> stop{false};
    std::atomic<long> hits{0};
    std::atomic<int> broken{0};
    std::atomic<long> runningSeen{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            std::vector<std::shared_ptr<ContainerInfo>> held;
            int n = r;
            while (!stop.load()) {
                const int i = n++ % kContainers;
                std::shared_ptr<ContainerInfo> info;
                if (!cache.GetContainer(i % 2 == 0 ? FullId(i) : "c" + std::to_string(i), info)) {
                    continue;
                }
                ++hits;
                const Engine::ContainerState state = Engine::ReadContainerState(*info);
                if (state.running) {
                    ++runningSeen;
                }
                // Entries under ids were completed (the chain ends at c0's
                // host mode); parents under names are stored as inspected.
                const bool complete = !info->containerId.empty() && !info->rootfs.empty() &&
                                      info->name.rfind('c', 0) == 0 && (i % 2 != 0 || info->pidMode == "host");
                if (!complete) {
                    ++broken;
                }
                // Keep a few records beyond their removal from the cache.
                held.push_back(info);
                if (held.size() > 16) {
                    held.erase(held.begin());
                }
            }
        });
    }

    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kContainers; ++i) {
            ::mkdir(rootfs[i].c_str(), 0700);
        }
        for (int i = 0; i < kContainers; ++i) {
            std::shared_ptr<ContainerInfo> info;
            cache.AddContainer(FullId(i), info);
        }
        cache.SendAllContainers(watcher);
        watcher->eventWaiter.BulkConsumeMsg(100000);
        // Half of the containers vanish; the refresh announces and drops them.
        for (int i = round % 2; i < kContainers; i += 2) {
            ::rmdir(rootfs[i].c_str());
        }
        cache.RefreshContainerCache(collector);
        watcher->eventWaiter.BulkConsumeMsg(100000);
    }
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }

    EXPECT_GT(hits.load(), 0);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(mismatches, 0);
    collector->DelConsumer(Engine::kContainerMessageType, "", watcher);
    module.reset();
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
