// How long the exec of a cached container's process takes to reach a
// subscriber while another container's inspection drips (one byte every
// 100 ms, so that each attempt runs into the request deadline and is retried
// on its back-off), beside the same figure with nothing stalled. The
// collection task runs on the real task framework on its own thread, against
// the fake engine of the tests; each sample is one exec event sent to the
// task and the time until the subscriber has its process message.
//
// Prints one "ROW" line per figure for scripts/bench.sh:
//   ROW <figure> <measured> <reference> <target> <ok|MISS>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "ContainerTask.h"
#include "DockerApiRuntime.h"
#include "framework/Engine.h"
#include "framework/Module.h"
#include "native_module/module_container/ContainerTaskTestKit.h"
#include "process_collect/ProcsMessage.h"
#include "sdk/DockerClient.h"
#include "support/FakeDockerEngine.h"

namespace {

using Clock = std::chrono::steady_clock;

// The target: a process of a container the stall does not concern is
// announced within this, whatever the other container's engine does.
constexpr double kTargetMs = 100.0;
constexpr int kReferenceSamples = 200;
// The stalled phase lasts a few request deadlines, so that the first
// inspection and two retries of the stalled container run into theirs.
constexpr auto kStallPhase = std::chrono::milliseconds(3 * SDK::DockerClient::kDeadlineMs + 1500);
constexpr auto kSampleEvery = std::chrono::milliseconds(10);

// The collection task without the application's settings: its engine is the
// fake one it is handed.
class BenchTask : public Engine::ContainerTask {
public:
    int Init() override { return Framework::Task::Init(); }
};

double Percentile(std::vector<double> samples, double q)
{
    if (samples.empty()) {
        return 0.0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

struct Harness {
    TestSupport::FakeDockerEngine docker;
    Framework::Engine engine;
    TestKit::ProbeModule probes;
    TestKit::Probe* watcher = nullptr;
    BenchTask* task = nullptr;
    const std::string cached = std::string(64, 'b');
    const std::string stalled = std::string(64, 'a');
    const int basePid = static_cast<int>(getpid()) + 1000;
    int next = 0;

    Harness()
    {
        docker.SetJson("/info", Json::Value(Json::objectValue));
        Json::Value document = TestSupport::DockerFixture("container-first.json");
        document["Id"] = stalled;
        docker.SetContainer(stalled, document);
        docker.SetFault("/containers/" + stalled + "/json", TestSupport::FakeDockerEngine::Fault::SlowDrip);

        watcher = probes.Add("stall_bench_watcher");
        for (const char* name : {"container_process_timer_task", "procs_real_task", "data_comm_report_task"}) {
            probes.Add(name);
        }
        task = new BenchTask();
        const std::string socket = docker.SocketPath();
        std::vector<std::unique_ptr<Engine::ContainerRuntime>> engines;
        engines.push_back(std::make_unique<Engine::DockerApiRuntime>(
            Engine::ContainerRuntime::Kind::Docker, socket,
            [socket] { return std::make_unique<SDK::DockerClient>(socket); }));
        task->UseRuntimes(std::move(engines));
        TestKit::PutContainer(*task, cached, true)->runtime = "docker";
        task->AddConsumer(Engine::kContainerProcMessageType, "", watcher);
        task->dockerConnected = true;
        task->started = true;
        auto* module = new Framework::Module("stall_bench_module");
        module->RegisterTask(task, false);
        engine.AddModule(module);
        engine.StartTasks();
    }
    ~Harness() { engine.StopTasks(); }

    void Send(int pid, unsigned kind, const std::shared_ptr<Engine::ProcsMessage::procInfo>& info)
    {
        watcher->SendAgileMsg(task, new Engine::ProcsMessage(pid, kind, info));
    }
    // One exec of a runtime program in the cached container: the time until
    // the watcher has its process message; its exit follows, so that the
    // table stays small.
    double Sample()
    {
        const int pid = basePid + (next++ % 1000);
        const auto began = Clock::now();
        Send(pid, Engine::kProcsEventExec, TestKit::MakeProc(pid, cached, "runc", "/usr/bin/runc"));
        for (bool seen = false; !seen;) {
            watcher->eventWaiter.BulkConsumeMsg(1024);
            for (const auto& event : watcher->procs) {
                seen = seen || (event.added && event.proc->pid == pid);
            }
            if (!seen) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        watcher->Clear();
        Send(pid, Engine::kProcsEventExit, nullptr);
        return ms;
    }
};

std::string Figures(const std::vector<double>& samples)
{
    char text[160];
    std::snprintf(text, sizeof text, "p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)", Percentile(samples, 0.5),
                  Percentile(samples, 0.99), samples.empty() ? 0.0 : *std::max_element(samples.begin(), samples.end()),
                  samples.size());
    return text;
}

}  // namespace

int main()
{
    Harness harness;
    std::vector<double> reference;
    for (int i = 0; i < kReferenceSamples; ++i) {
        reference.push_back(harness.Sample());
    }

    // The stalled container's first process: its inspection drips from now
    // on, and its retries after it; more of its processes keep coming.
    const int stalledPid = harness.basePid + 5000;
    harness.Send(stalledPid, Engine::kProcsEventExec,
                 TestKit::MakeProc(stalledPid, harness.stalled, "runc", "/usr/bin/runc"));
    std::vector<double> stalled;
    const auto end = Clock::now() + kStallPhase;
    int round = 0;
    while (Clock::now() < end) {
        if (++round % 50 == 0) {
            harness.Send(stalledPid + round, Engine::kProcsEventExec,
                         TestKit::MakeProc(stalledPid + round, harness.stalled, "runc", "/usr/bin/runc"));
        }
        stalled.push_back(harness.Sample());
        std::this_thread::sleep_for(kSampleEvery);
    }
    const int requests = harness.docker.RequestCount("/containers/" + harness.stalled + "/json");
    const double worst = stalled.empty() ? 0.0 : *std::max_element(stalled.begin(), stalled.end());

    char measured[256];
    std::snprintf(measured, sizeof measured, "%s; the dripping container asked %d times meanwhile",
                  Figures(stalled).c_str(), requests);
    char target[32];
    std::snprintf(target, sizeof target, "max <= %.0f ms", kTargetMs);
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\n", "exec of a cached container announced while another inspection drips",
                measured, ("nothing stalled: " + Figures(reference)).c_str(), target,
                worst <= kTargetMs && requests >= 1 ? "ok" : "MISS");
    return 0;
}
