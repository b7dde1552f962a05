// Query threads and a watcher thread against a busy intake on the collection
// task's thread. Run under ThreadSanitizer: any race is a report.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "sdk/JsonUtils.h"
#include "sdk/TimeUtils.h"
#include "support/ScriptedDockerClient.h"

namespace {

using TestKit::Probe;

constexpr int kContainers = 4;
constexpr int kRounds = 1500;

TEST(ContainerTaskStressTest, QueriesAndWatchersRaceNothingWithTheIntake)
{
    TestSupport::ScriptedDockerEngine engine;
    std::vector<std::string> ids;
    for (int i = 0; i < kContainers; ++i) {
        ids.push_back(TestKit::Id64(static_cast<char>('a' + i)));
        Json::Value document(Json::objectValue);
        document["Id"] = ids.back();
        document["Name"] = "/stress-" + std::to_string(i);
        document["Image"] = "sha256:none";
        document["State"]["Running"] = true;
        document["GraphDriver"]["Name"] = "overlay2";
        document["GraphDriver"]["Data"]["MergedDir"] = "/";
        document["Mounts"][0]["Source"] = "/srv/vol";
        document["Mounts"][0]["Destination"] = "/data";
        engine.SetContainer(ids.back(), document);
    }

    TestKit::ProbeModule probes;
    Probe* postpone = probes.Add("container_process_timer_task");
    Probe* watcher = probes.Add("stress_watcher");
    Engine::ContainerTask task;
    task.cache.SetClientFactory(engine.ClientFactory());
    task.eventWaiter.Cancel();
    task.AddConsumer(Engine::kContainerMessageType, "", watcher);
    task.AddConsumer(Engine::kContainerProcMessageType, "", watcher);
    SDK::TimeUtils::SetTestTimestampMS(1700000000000);

    std::atomic<bool> done{false};
    std::atomic<long> answers{0};
    auto query = [&](int seed) {
        long found = 0;
        // At least one round, also for a thread a busy machine starts late.
        for (int n = seed, first = 1; first == 1 || !done.load(); ++n, first = 0) {
            const std::string& id = ids[static_cast<std::size_t>(n % kContainers)];
            std::shared_ptr<Engine::ContainerInfo> info;
            if (task.GetContainer(id, info)) {
                const Engine::ContainerState state = Engine::ReadContainerState(*info);
                found += state.namespaces.size() + (state.running ? 1 : 0) + info->name.size();
            }
            std::shared_ptr<Engine::ContainerProcInfo> proc;
            if (task.GetContainerProc(2000000 + n % 60, proc)) {
                found += proc->processPath.size() + proc->containerId.size();
            }
            std::string hostPath, name, image, imageId;
            if (task.GetPathInContainer("/data/x", id, hostPath, name, image, imageId)) {
                found += hostPath.size();
            }
            found += task.IsDockerConnected() ? 1 : 0;
        }
        answers += found;
    };
    // A watcher on its own thread, reading what the messages carry.
    auto watch = [&] {
        while (!done.load()) {
            watcher->eventWaiter.BulkConsumeMsg(1024);
            for (const auto& event : watcher->containers) {
                const Engine::ContainerState state = Engine::ReadContainerState(*event.info);
                answers += static_cast<long>(state.namespaces.size());
            }
            watcher->containers.clear();
            watcher->procs.clear();
            postpone->eventWaiter.BulkConsumeMsg(1024);
            postpone->procs.clear();
        }
    };

    // The containers are inspected on their engine's worker: each is cached
    // before the race starts, so that the queries have records to race on
    // however slowly the worker runs on a busy machine.
    const int self = static_cast<int>(getpid());
    for (const std::string& id : ids) {
        task.ProcsMessageAction(self, 1, TestKit::MakeProc(self, id, "sh", "/bin/sh"));
    }
    TestKit::SettleInspections(task);

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back(query, t * 17);
    }
    threads.emplace_back(watch);

    // The collection task's thread: creation events (new containers, running
    // and namespaces rewritten), stores and exits, postponements, cycles.
    for (int round = 0; round < kRounds; ++round) {
        const std::string& id = ids[static_cast<std::size_t>(round % kContainers)];
        task.ProcsMessageAction(self, 1, TestKit::MakeProc(self, id, "sh", "/bin/sh"));
        const int pid = 2000000 + round % 60;
        task.ProcsMessageAction(pid, 1, TestKit::MakeProc(pid, id, "runc", "/usr/bin/runc"));
        if (round % 3 == 0) {
            task.ProcsMessageAction(pid, 3, nullptr);
        }
        if (round % 10 == 0) {
            // What the refresh does to a record whose root file system went.
            std::shared_ptr<Engine::ContainerInfo> info;
            if (task.cache.GetContainer(id, info)) {
                std::lock_guard<Engine::RecordStateLock> guard(info->stateLock);
                info->running = false;
            }
        }
        if (round % 100 == 0) {
            SDK::TimeUtils::AdvanceTestTimestampMS(30001);
            task.Run();  // sweep: the made-up pids are not alive
        }
    }
    done = true;
    for (auto& thread : threads) {
        thread.join();
    }
    TestKit::SettleInspections(task);
    SDK::TimeUtils::ClearTestTimestamp();

    EXPECT_EQ(task.cache.containers.size(), static_cast<std::size_t>(kContainers));
    EXPECT_LE(task.processTable.procs.size(), 65u);
    EXPECT_GT(answers.load(), 0);
}

}  // namespace
