// Process-event intake of the collection task through the real framework
// queues, with the module's tasks on their own threads:
//  - events/s for processes outside containers (dropped at once),
//  - events/s for processes of a cached running container (postponed; their
//    pids are dead, so the postponed-process pass drops them),
//  - time from a container's first process event to its container message,
//    against the real engine (p50/p99 as counters).
// Each batch ends with a hand-back sentinel: the collection task stores and
// announces it, and the watcher seeing it means the whole batch was handled.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ContainerModule.h"
#include "ContainerTask.h"
#include "framework/Engine.h"
#include "native_module/module_container/ContainerTaskTestKit.h"
#include "process_collect/ProcsMessage.h"
#include "support/RealEngine.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Harness {
    Framework::Engine engine;
    TestKit::ProbeModule probes;
    TestKit::Probe* watcher = nullptr;
    Engine::ContainerTask* collect = nullptr;
    int deadPid = 0;

    Harness()
    {
        watcher = probes.Add("bench_watcher");
        engine.AddModule(new Engine::ContainerModule());
        collect = static_cast<Engine::ContainerTask*>(engine.FindTask("container_collect_task"));
        collect->AddConsumer(Engine::kContainerMessageType, "", watcher);
        collect->AddConsumer(Engine::kContainerProcMessageType, "", watcher);
        deadPid = TestKit::DeadPid();
        engine.StartTasks();
    }
    ~Harness() { engine.StopTasks(); }

    // Sends the sentinel, then its exit, and waits until the watcher has the
    // exit's announcement: everything sent before has been handled by then,
    // and the sentinel has left the table again.
    void Sync()
    {
        auto proc = std::make_shared<Engine::ContainerProcInfo>();
        // A hand-back is stored only while its process runs: this one's.
        proc->pid = static_cast<int>(getpid());
        proc->auxValue = TestKit::StartTime(proc->pid);
        proc->containerId = "sentinel";
        proc->processPath = "/bench/sentinel";
        auto* message = new Engine::ContainerProcMessage();
        message->added = true;
        message->containerProc = proc;
        watcher->SendAgileMsg(collect, message);
        Send(proc->pid, 3, nullptr);
        for (bool gone = false; !gone;) {
            watcher->eventWaiter.BulkConsumeMsg(1024);
            for (const auto& event : watcher->procs) {
                // Stored under its current command name, in a record of its own.
                gone = gone || (!event.added && event.proc->containerId == proc->containerId);
            }
            if (!gone) {
                std::this_thread::yield();
            }
        }
        watcher->Clear();
    }

    void Send(int pid, unsigned kind, const std::shared_ptr<Engine::ProcsMessage::procInfo>& info)
    {
        watcher->SendAgileMsg(collect, new Engine::ProcsMessage(pid, kind, info));
    }
};

Harness* harness = nullptr;

void RunIntake(benchmark::State& state, const std::string& containerId)
{
    const int batch = static_cast<int>(state.range(0));
    auto info = TestKit::MakeProc(harness->deadPid, containerId, "sh", "/bin/sh");
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            harness->Send(harness->deadPid, 1, info);
        }
        harness->Sync();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}

void BM_IntakeOutsideContainers(benchmark::State& state)
{
    RunIntake(state, "");
}
BENCHMARK(BM_IntakeOutsideContainers)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IntakeCachedContainer(benchmark::State& state)
{
    const std::string id(64, 'c');
    TestKit::PutContainer(*harness->collect, id, true);
    RunIntake(state, id);
}
BENCHMARK(BM_IntakeCachedContainer)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// First process event of an uncached container to its container message;
// the container is dropped from the cache before every round, so every
// round inspects it anew (one container and two image inspections).
void BM_FirstEventToContainerMessage(benchmark::State& state)
{
    if (!TestSupport::RealEngine::Available()) {
        state.SkipWithError("no Docker engine");
        return;
    }
    const std::string name = TestSupport::RealEngine::UniqueName("mt-bench");
    TestSupport::ContainerGuard guard(name);
    std::string id;
    if (TestSupport::RealEngine::Docker({"run", "-d", "--name", name, TestSupport::RealEngine::kImage, "sleep", "3600"},
                                        &id) != 0) {
        state.SkipWithError("docker run failed");
        return;
    }
    // Not the sentinel's pid: this record is stored in the table.
    const int pid = TestKit::DeadPid();
    auto info = TestKit::MakeProc(pid, id, "runc", "/usr/bin/runc");
    std::vector<double> micros;
    for (auto _ : state) {
        {
            Poco::ScopedWriteRWLock lock(harness->collect->cache.containersLock);
            harness->collect->cache.containers.erase(id);
        }
        const auto start = Clock::now();
        harness->Send(pid, 1, info);
        bool seen = false;
        while (!seen) {
            harness->watcher->eventWaiter.BulkConsumeMsg(1024);
            for (const auto& event : harness->watcher->containers) {
                seen = seen || (event.added && event.info->containerId == id);
            }
            if (!seen) {
                std::this_thread::yield();
            }
        }
        const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        micros.push_back(elapsed);
        state.SetIterationTime(elapsed / 1e6);
        harness->watcher->Clear();
        harness->Send(pid, 3, nullptr);
        harness->Sync();  // the event's own effects and its exit are done too
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}
BENCHMARK(BM_FirstEventToContainerMessage)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    {
        Harness running;
        harness = &running;
        benchmark::RunSpecifiedBenchmarks();
        harness = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
