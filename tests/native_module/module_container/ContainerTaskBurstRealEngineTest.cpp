// The container module with the real process collection, under a real
// framework engine, against the real engine: with the process-events
// receive buffer made small, bursts of short-lived processes in a container
// overrun it, and the module's process table still ends true to /proc
// without the help of the cycle's sweep: no process it announced alive has
// ended, and every living process of the container is in the table.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Message.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <gtest/gtest.h>

#include "ContainerMessages.h"
#include "ContainerMetaInfo.h"
#include "ContainerModule.h"
#include "ModuleSettings.h"
#include "framework/Engine.h"
#include "process_collect/ProcessCollectModule.h"
#include "process_collect/ProcessReader.h"
#include "process_collect/ProcsRealTask.h"
#include "sdk/ProcessUtils.h"
#include "sdk/TimeUtils.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/ModuleProbe.h"
#include "support/RealEngine.h"

namespace {

using TestSupport::Eventually;
using TestSupport::RealEngine;

// Small enough that a burst overruns it; the kernel raises it to its minimum.
constexpr int kSmallReceiveBufferBytes = 4096;
constexpr const char* kResyncLine = "resynced from /proc";
constexpr int kMaxBursts = 5;
constexpr int64_t kFrozenClockMs = 1700000000000;
constexpr int kSharedEngineCacheCapacity = 4096;
// One burst: short-lived programs, and every hundredth a sleeper that stays.
constexpr const char* kBurst =
    "i=0; while [ $i -lt 1000 ]; do /bin/true; if [ $((i % 100)) -eq 50 ]; then sleep 600 & fi; i=$((i+1)); done";

// The processes now in the container, by pid, with their start times.
std::map<int, uint64_t> ProcessesOf(const std::string& id)
{
    std::map<int, uint64_t> found;
    for (int pid : Engine::ProcessReader::ListPids()) {
        std::string containerId;
        uint64_t startTime = 0;
        if (SDK::ProcessUtils::GetContainerID(pid, containerId) == 0 && containerId == id &&
            SDK::ProcessUtils::GetProcessStartTime(pid, startTime) && SDK::ProcessUtils::IsProcessAlive(pid)) {
            found[pid] = startTime;
        }
    }
    return found;
}

TEST(ContainerTaskBurstRealEngineTest, OverrunsEndWithATableTrueToProc)
{
    REQUIRE_REAL_ENGINE();
    const std::string name = RealEngine::UniqueName("mt-burst");
    TestSupport::ContainerGuard guard(name);
    std::string id;
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "3600"}, &id), 0);
    ASSERT_EQ(id.size(), 64u);

    // The module's clock stands still after the first cycle, so no sweep
    // tidies the table: only the process events (and what the collection
    // makes good after an overrun) keep it true.
    SDK::TimeUtils::SetTestTimestampMS(kFrozenClockMs);
    struct ClockBack {
        ~ClockBack() { SDK::TimeUtils::ClearTestTimestamp(); }
    } clockBack;
    Framework::Engine agent;
    TestSupport::LogCapture collectLog("process_collect", Poco::Message::PRIO_INFORMATION);
    agent.config().setInt(Engine::ProcsRealTask::kReceiveBufferKey, kSmallReceiveBufferBytes);
    // The shared engine holds other containers too; none may crowd this
    // test's out of the cache.
    agent.config().setInt(Engine::ModuleSettings::kCacheCapacityKey, kSharedEngineCacheCapacity);
    // Docker alone: the processes of other engines' containers, which other
    // test programs run meanwhile, would share the process table.
    agent.config().setString(Engine::ModuleSettings::kPodmanSocketKey, "");
    agent.config().setString(Engine::ModuleSettings::kContainerdSocketKey, "");
    struct StopFirst {
        Framework::Engine& engine;
        ~StopFirst() { engine.StopTasks(); }
    } stopFirst{agent};
    agent.AddModule(new Engine::ProcessCollectModule());
    agent.AddModule(new Engine::ContainerModule());
    TestSupport::ProbeModule probes;  // not run by the engine: drained here
    TestSupport::Probe* watcher = probes.Add("burst_watcher");
    agent.StartTasks();

    auto* real = dynamic_cast<Engine::ProcsRealTask*>(agent.FindTask("procs_real_task"));
    ASSERT_NE(real, nullptr);
    ASSERT_TRUE(Eventually([&] { return real->IsListening(); }));
    if (real->UsesProcScan()) {
        GTEST_SKIP() << "the process-events connector is not available here";
    }
    ASSERT_LE(real->ReceiveBufferBytes(), 64 * 1024) << "the small buffer was not applied";
    Framework::Task* collect = agent.FindTask("container_collect_task");
    auto* queries = dynamic_cast<Engine::ContainerMetaInfo*>(collect);
    ASSERT_NE(queries, nullptr);

    auto subscribe = std::make_shared<Engine::ContainerRegisterMessage>();
    subscribe->sender = watcher;
    subscribe->wantContainers = true;
    subscribe->wantProcesses = true;
    collect->EnqueueMsg(subscribe);
    ASSERT_TRUE(Eventually(
        [&] {
            for (const auto& event : watcher->Drain()) {
                if (event.added && event.info->containerId == id) return true;
            }
            return false;
        },
        std::chrono::seconds(30)))
        << "the container was not announced";

    // The host's own processes may overrun so small a buffer already; the
    // bursts must overrun it once more. The reader is held during each burst
    // so that the overrun does not depend on how fast this machine reads.
    const int resyncsBefore = collectLog.Count(kResyncLine);
    int bursts = 0;
    do {
        ++bursts;
        real->HoldReading(true);
        const int status = RealEngine::Docker({"exec", name, "sh", "-c", kBurst});
        real->HoldReading(false);
        ASSERT_EQ(status, 0);
        Eventually([&] { return collectLog.Count(kResyncLine) > resyncsBefore; }, std::chrono::seconds(3));
    } while (bursts < kMaxBursts && collectLog.Count(kResyncLine) == resyncsBefore);
    ASSERT_GT(collectLog.Count(kResyncLine), resyncsBefore) << "no overrun was provoked in " << bursts << " bursts";

    // The last announcement of each pid of the container, in order.
    std::map<int, TestSupport::Probe::ProcEvent> last;
    std::string problem;
    const auto trueToProc = [&] {
        watcher->Drain();
        last.clear();
        for (const auto& event : watcher->procs) {
            if (event.proc->containerId == id) last[event.proc->pid] = event;
        }
        for (const auto& entry : last) {
            const auto& proc = *entry.second.proc;
            if (entry.second.added && !SDK::ProcessUtils::IsSameProcessAlive(proc.pid, proc.auxValue)) {
                problem = "process " + std::to_string(proc.pid) + " (" + proc.commName + ") announced alive has ended";
                return false;
            }
        }
        for (const auto& living : ProcessesOf(id)) {
            std::shared_ptr<Engine::ContainerProcInfo> stored;
            if (!queries->GetContainerProc(living.first, stored) || stored->auxValue != living.second) {
                problem = "living process " + std::to_string(living.first) + " is not in the table";
                return false;
            }
        }
        return true;
    };
    const auto settleStart = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually(trueToProc, std::chrono::seconds(60))) << problem;
    const auto settleMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - settleStart).count();
    std::printf("[ figures  ] %d bursts, %zu pids announced, %zu living in the container, settled in %lld ms\n", bursts,
                last.size(), ProcessesOf(id).size(), static_cast<long long>(settleMs));
    for (const std::string& text : collectLog.Texts()) {
        if (text.find(kResyncLine) != std::string::npos) std::printf("[ figures  ] %s\n", text.c_str());
    }
}

}  // namespace
