// The module measured against its limits in one run. Every figure is printed
// as one tab-separated row
//
//   ROW <tab> figure <tab> measured <tab> reference <tab> target <tab> ok|MISS
//
// which scripts/bench.sh lays out as a table, together with the rows it
// measures itself on the agent host (resident memory and idle CPU).
//
// What runs here: the collection task and the postponed-process task of the
// container module on the real task framework, driven by scripted process
// events (ProcsMessage built from /proc with ProcessReader, sent to
// "container_collect_task" exactly as the process collector delivers them),
// against the real engine on /var/run/docker.sock. One busybox container of
// our own is started and always removed.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ContainerMessages.h"
#include "ContainerModule.h"
#include "ContainerTask.h"
#include "ContainerView.h"
#include "DockerUtil.h"
#include "MemoryClient.h"
#include "PathRules.h"
#include "framework/Engine.h"
#include "framework/Task.h"
#include "process_collect/ProcessReader.h"
#include "process_collect/ProcsMessage.h"
#include "sdk/DockerClient.h"
#include "sdk/ProcessUtils.h"
#include "sdk/StopSignal.h"
#include "support/FakeDockerEngine.h"
#include "support/Fixtures.h"
#include "support/PodmanEngine.h"
#include "support/RealEngine.h"
#ifdef CM_BENCH_CONTAINERD
#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include "ContainerdRuntime.h"
#include "support/PrivateContainerd.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using TestSupport::PodmanEngine;
using TestSupport::RealEngine;

constexpr const char* kCollectTask = "container_collect_task";
constexpr const char* kSocket = "/var/run/docker.sock";

double Micros(Clock::time_point start, Clock::time_point stop)
{
    return std::chrono::duration<double, std::micro>(stop - start).count();
}

// CPU time of the calling thread, user and system, in microseconds.
double ThreadCpuMicros()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double Percentile(std::vector<double> samples, double q)
{
    if (samples.empty()) {
        return 0.0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

void Row(const std::string& figure, const std::string& measured, const std::string& reference,
         const std::string& target, bool ok)
{
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), measured.c_str(), reference.c_str(), target.c_str(),
                ok ? "ok" : "MISS");
    std::fflush(stdout);
}

std::string Format(const char* format, double a, double b = 0.0, double c = 0.0)
{
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, a, b, c);
    return buffer;
}

// ---- raw engine requests ---------------------------------------------------

// One HTTP request on a fresh Unix-socket connection: write it, read the
// whole response until the engine closes. No parsing at all.
std::size_t RawRequest(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSocket, sizeof address.sun_path - 1);
    std::size_t total = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            ssize_t got = 0;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
                total += static_cast<std::size_t>(got);
            }
        }
    }
    ::close(fd);
    return total;
}

// ---- watcher ---------------------------------------------------------------

struct Announcement {
    bool container = false;  // container message, else process message
    bool added = false;
    bool running = false;  // container messages: the record's running
    int pid = 0;
    std::string containerId;
    Clock::time_point at;
};

// Subscribes to containers and processes and keeps every announcement with
// its arrival time.
class WatcherTask : public Framework::Task,
                    public Engine::AbstructMessage<Engine::ContainerMessage>::Receiver,
                    public Engine::AbstructMessage<Engine::ContainerProcMessage>::Receiver {
public:
    WatcherTask() : Task("bench_table_watcher", "bench_feature", Framework::TaskCondition::TASK_TYPE_WORKER, 1u << 30)
    {
    }

    int Receive(const Engine::ContainerMessage& message) override
    {
        Announcement a;
        a.container = true;
        a.added = message.added;
        a.containerId = message.containerInfo ? message.containerInfo->containerId : std::string();
        a.running = message.containerInfo && Engine::ReadContainerState(*message.containerInfo).running;
        Record(std::move(a));
        return 0;
    }

    int Receive(const Engine::ContainerProcMessage& message) override
    {
        Announcement a;
        a.added = message.added;
        a.pid = message.containerProc ? message.containerProc->pid : 0;
        Record(std::move(a));
        return 0;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        seen_.clear();
    }

    // Waits (bounded) for an announcement that matches; its arrival time.
    template <class Match>
    bool WaitFor(Match match, Clock::time_point& at, int boundMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool found = changed_.wait_for(lock, std::chrono::milliseconds(boundMs), [&] {
            for (const Announcement& a : seen_) {
                if (match(a)) {
                    at = a.at;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    void Record(Announcement a)
    {
        a.at = Clock::now();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            seen_.push_back(std::move(a));
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Announcement> seen_;
};

// Process events that count their own destruction: the framework destroys a
// message once its receiver has handled it.
std::atomic<long> g_eventsDone{0};

class CountedProcsMessage : public Engine::ProcsMessage {
public:
    using ProcsMessage::ProcsMessage;
    ~CountedProcsMessage() override { g_eventsDone.fetch_add(1, std::memory_order_release); }
};

void WaitEventsDone(long expected)
{
    while (g_eventsDone.load(std::memory_order_acquire) < expected) {
        std::this_thread::yield();
    }
}

// ---- the figures -----------------------------------------------------------

struct Setup {
    std::string containerId;
    std::string imageId;
    std::string imageName;
    int pid = 0;  // the container's main process, as the host sees it
};

// 1. GetContainerInfo beside the three raw requests, interleaved round by
// round so that both see the same engine load. Returns the raw three-request
// times (the engine's own inspect time) for figure 4's reference.
std::vector<double> FigureInspection(const Setup& setup)
{
    constexpr int kRounds = 300;
    const std::string containerPath = "/containers/" + setup.containerId + "/json";
    const std::string imageIdPath = "/images/" + SDK::DockerClient::EncodePathSegment(setup.imageId) + "/json";
    const std::string imageNamePath = "/images/" + SDK::DockerClient::EncodePathSegment(setup.imageName) + "/json";
    std::vector<double> whole;
    std::vector<double> raw;
    std::vector<double> wholeCpu;
    std::vector<double> rawCpu;
    for (int round = 0; round < kRounds; ++round) {
        double cpu = ThreadCpuMicros();
        auto start = Clock::now();
        {
            // One client per operation, as the cache builds it.
            SDK::DockerClient client(kSocket);
            Engine::ContainerInfo info;
            if (!DockerUtil::GetContainerInfo(client, setup.containerId, info)) {
                std::fprintf(stderr, "bench: GetContainerInfo failed\n");
            }
        }
        whole.push_back(Micros(start, Clock::now()));
        wholeCpu.push_back(ThreadCpuMicros() - cpu);
        cpu = ThreadCpuMicros();
        start = Clock::now();
        RawRequest(containerPath);
        RawRequest(imageIdPath);
        RawRequest(imageNamePath);
        raw.push_back(Micros(start, Clock::now()));
        rawCpu.push_back(ThreadCpuMicros() - cpu);
    }
    const double wholeMedian = Percentile(whole, 0.5);
    const double rawMedian = Percentile(raw, 0.5);
    const double ratio = wholeMedian / rawMedian;
    Row("GetContainerInfo, real engine (median of 300)",
        Format("%.0f us (p99 %.0f us)", wholeMedian, Percentile(whole, 0.99)),
        Format("raw 3 requests %.0f us (p99 %.0f us); ratio %.2f", rawMedian, Percentile(raw, 0.99), ratio) +
            Format("; own CPU %.0f us vs raw %.0f us", Percentile(wholeCpu, 0.5), Percentile(rawCpu, 0.5)),
        "ratio <= 1.10", ratio <= 1.10);
    return raw;
}

// Sends count events of the given shape to the collection task from the
// sender's name; returns the sender's own rate (events/s).
double SendEvents(Framework::Task& sender, long count, const std::shared_ptr<Engine::ProcsMessage::procInfo>& info,
                  bool deadPids)
{
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        // Pids above the kernel's limit never exist: dead at the pass.
        const int pid = deadPids ? static_cast<int>(50000000 + i) : static_cast<int>(1000 + (i & 0xffff));
        sender.SendDirectMsg(kCollectTask, new CountedProcsMessage(pid, Engine::kProcsEventExec, info));
    }
    return static_cast<double>(count) / (Micros(start, Clock::now()) / 1e6);
}

// 2. Processes outside containers: every event is handled and dropped.
void FigureIntakeHost(Framework::Task& sender)
{
    constexpr long kEvents = 2000000;
    auto info = std::make_shared<Engine::ProcsMessage::procInfo>();
    info->pid = 1000;
    info->auxId = 1;
    info->processPath = "/usr/bin/bash";
    info->commName = "bash";
    info->auxValue = 123456;

    const long base = g_eventsDone.load();
    const auto start = Clock::now();
    const double sendRate = SendEvents(sender, kEvents, info, false);
    WaitEventsDone(base + kEvents);
    const double rate = static_cast<double>(kEvents) / (Micros(start, Clock::now()) / 1e6);
    Row("intake, processes outside containers (2M events)", Format("%.0f events/s", rate),
        Format("sender alone %.0f events/s", sendRate), ">= 1,000,000 events/s", rate >= 1e6);
}

// 3. Processes of a cached running container, postponed and dead at the pass.
// The end is marked by one live process sent last: the collection task hands
// postponed processes on in order, so when the live one comes back announced,
// the postponed-process task has taken every dead one before it.
void FigureIntakeContainer(Framework::Task& sender, WatcherTask& watcher, const Setup& setup)
{
    constexpr long kEvents = 500000;
    auto info = std::make_shared<Engine::ProcsMessage::procInfo>();
    info->pid = 0;
    info->auxId = 1;
    info->processPath = "/bin/busybox";
    info->commName = "sh";
    info->auxValue = 123456;
    info->containerId = setup.containerId;
    std::shared_ptr<Engine::ProcsMessage::procInfo> live = Engine::ProcessReader::Read(setup.pid);
    if (!live || live->containerId != setup.containerId) {
        std::fprintf(stderr, "bench: cannot read the container's process %d\n", setup.pid);
        return;
    }

    watcher.Clear();
    const long base = g_eventsDone.load();
    const auto start = Clock::now();
    const double sendRate = SendEvents(sender, kEvents, info, true);
    sender.SendDirectMsg(kCollectTask, new CountedProcsMessage(setup.pid, Engine::kProcsEventExec, live));
    WaitEventsDone(base + kEvents + 1);
    const double intakeRate = static_cast<double>(kEvents) / (Micros(start, Clock::now()) / 1e6);
    Clock::time_point end;
    const bool done = watcher.WaitFor(
        [&](const Announcement& a) { return !a.container && a.added && a.pid == setup.pid; }, end, 120000);
    const double rate = done ? static_cast<double>(kEvents) / (Micros(start, end) / 1e6) : 0.0;
    Row("intake, cached running container, postponed, dead (500k)", Format("%.0f events/s", rate),
        Format("collection task alone %.0f/s; sender %.0f/s", intakeRate, sendRate), ">= 200,000 events/s",
        rate >= 2e5);
    // Take the live process out of the table again.
    sender.SendDirectMsg(kCollectTask, new CountedProcsMessage(setup.pid, Engine::kProcsEventExit, nullptr));
    Clock::time_point gone;
    watcher.WaitFor([&](const Announcement& a) { return !a.container && !a.added && a.pid == setup.pid; }, gone);
}

// 4. The container message after the first process event of a container not
// yet cached: the entry is taken out of the cache before each sample (the
// collection task is idle then), so every sample inspects the container anew.
void FigureContainerMessage(Framework::Task& sender, WatcherTask& watcher, Engine::ContainerTask& task,
                            const Setup& setup, const std::vector<double>& rawInspect)
{
    constexpr int kSamples = 200;
    std::shared_ptr<Engine::ProcsMessage::procInfo> live = Engine::ProcessReader::Read(setup.pid);
    if (!live) {
        return;
    }
    std::vector<double> latency;
    for (int n = 0; n < kSamples; ++n) {
        {
            Poco::ScopedWriteRWLock guard(task.cache.containersLock);
            task.cache.containers.erase(setup.containerId);
        }
        watcher.Clear();
        const auto start = Clock::now();
        sender.SendDirectMsg(kCollectTask, new CountedProcsMessage(setup.pid, Engine::kProcsEventExec, live));
        Clock::time_point at;
        if (!watcher.WaitFor(
                [&](const Announcement& a) { return a.container && a.added && a.containerId == setup.containerId; },
                at)) {
            std::fprintf(stderr, "bench: no container message\n");
            break;
        }
        latency.push_back(Micros(start, at));
        // The event also postponed the process: let it come back, then
        // take it out of the table so that the table stays small.
        Clock::time_point back;
        watcher.WaitFor([&](const Announcement& a) { return !a.container && a.added && a.pid == setup.pid; }, back);
        sender.SendDirectMsg(kCollectTask, new CountedProcsMessage(setup.pid, Engine::kProcsEventExit, nullptr));
        watcher.WaitFor([&](const Announcement& a) { return !a.container && !a.added && a.pid == setup.pid; }, back);
    }
    const double p99 = Percentile(latency, 0.99);
    Row("container message after first process event (200)",
        Format("p50 %.2f ms, p99 %.2f ms", Percentile(latency, 0.5) / 1000, p99 / 1000),
        Format("engine inspect (3 raw) p50 %.2f ms, p99 %.2f ms", Percentile(rawInspect, 0.5) / 1000,
               Percentile(rawInspect, 0.99) / 1000),
        "p99 <= 10 ms", !latency.empty() && p99 <= 10000);
}

// 5. A process of a cached running container announced after its exec
// event: it waits in the postponed-process task until its next pass.
void FigurePostponed(Framework::Task& sender, WatcherTask& watcher, const Setup& setup)
{
    constexpr int kSamples = 150;
    std::shared_ptr<Engine::ProcsMessage::procInfo> live = Engine::ProcessReader::Read(setup.pid);
    if (!live) {
        return;
    }
    std::vector<double> latency;
    for (int n = 0; n < kSamples; ++n) {
        watcher.Clear();
        const auto start = Clock::now();
        sender.SendDirectMsg(kCollectTask, new CountedProcsMessage(setup.pid, Engine::kProcsEventExec, live));
        Clock::time_point at;
        if (!watcher.WaitFor([&](const Announcement& a) { return !a.container && a.added && a.pid == setup.pid; },
                             at)) {
            std::fprintf(stderr, "bench: postponed process not announced\n");
            break;
        }
        latency.push_back(Micros(start, at));
        sender.SendDirectMsg(kCollectTask, new CountedProcsMessage(setup.pid, Engine::kProcsEventExit, nullptr));
        Clock::time_point gone;
        watcher.WaitFor([&](const Announcement& a) { return !a.container && !a.added && a.pid == setup.pid; }, gone);
        // Spread the events over the pass's period.
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + (n * 7919) % 9000));
    }
    const double p99 = Percentile(latency, 0.99);
    Row("postponed process announced after its exec (150)",
        Format("p50 %.2f ms, p99 %.2f ms", Percentile(latency, 0.5) / 1000, p99 / 1000), "-", "p99 <= 50 ms",
        !latency.empty() && p99 <= 50000);
}

// 6. The engine's own events beside what the module makes of them, in the
// same run: a reference reader of the engine's event stream notes when the
// engine's start and destroy events arrive, while the module (no scripted
// process events here, so only its own stream tells it) announces a new
// container, the new record of a restarted one and the removal of a removed
// one. Measured from the start of the docker command, and as the lag behind
// the engine's own event.
class EventClock {
public:
    // A reader of the stream of the engine on socket (Docker's by default).
    explicit EventClock(const std::string& socket = kSocket)
    {
        thread_ = std::thread([this, socket] {
            SDK::DockerClient client(socket);
            client.StreamContainerEvents(
                "",
                [this](const Json::Value& event) {
                    std::lock_guard<std::mutex> guard(mutex_);
                    seen_.push_back(Seen{event.get("Action", "").asString(), event.get("id", "").asString(),
                                         Clock::now(), event.get("timeNano", 0).asInt64()});
                    changed_.notify_all();
                    return true;
                },
                stop_,
                [this] {
                    std::lock_guard<std::mutex> guard(mutex_);
                    open_ = true;
                    changed_.notify_all();
                });
        });
    }
    ~EventClock()
    {
        stop_.Stop();
        thread_.join();
    }
    bool WaitOpen()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }
    // When the engine's event (action, id) arrived after from; false after
    // the bound.
    // timeNano, when given, receives the event's own time (nanoseconds of
    // the wall clock, 0 when the engine gave none).
    bool WaitFor(const std::string& action, const std::string& id, Clock::time_point from, Clock::time_point& at,
                 int64_t* timeNano = nullptr)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const Seen& seen : seen_) {
                if (seen.action == action && seen.id == id && seen.at >= from) {
                    at = seen.at;
                    if (timeNano != nullptr) {
                        *timeNano = seen.timeNano;
                    }
                    return true;
                }
            }
            return false;
        });
    }

private:
    struct Seen {
        std::string action;
        std::string id;
        Clock::time_point at;
        int64_t timeNano = 0;
    };
    SDK::StopSignal stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    bool open_ = false;
    std::thread thread_;
};

void FigureEngineEvents(WatcherTask& watcher)
{
    constexpr int kRounds = 10;
    EventClock engine;
    if (!engine.WaitOpen()) {
        std::fprintf(stderr, "bench: no event stream of the engine\n");
        return;
    }
    // The module's own stream opens moments after its subscription.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    struct Figure {
        std::vector<double> fromCommand;  // ms from the docker command's start
        std::vector<double> lag;          // ms after the engine's own event
        int missed = 0;
    };
    Figure started, restarted, removed;
    const auto sample = [&](Figure& figure, const std::string& action, const std::string& id, Clock::time_point from,
                            const std::function<bool(const Announcement&)>& match) {
        Clock::time_point announced;
        Clock::time_point event;
        if (!watcher.WaitFor(match, announced, 10000) || !engine.WaitFor(action, id, from, event)) {
            ++figure.missed;
            return;
        }
        figure.fromCommand.push_back(Micros(from, announced) / 1000);
        figure.lag.push_back(Micros(event, announced) / 1000);
    };
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = RealEngine::UniqueName("bench-table-events");
        TestSupport::ContainerGuard guard(name);
        watcher.Clear();
        std::string id;
        Clock::time_point from = Clock::now();
        if (RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "3600"}, &id) != 0) {
            std::fprintf(stderr, "bench: docker run failed\n");
            return;
        }
        sample(started, "start", id, from,
               [&](const Announcement& a) { return a.container && a.added && a.containerId == id; });
        watcher.Clear();
        from = Clock::now();
        RealEngine::Docker({"restart", "-t", "0", name});
        sample(restarted, "start", id, from,
               [&](const Announcement& a) { return a.container && !a.added && a.running && a.containerId == id; });
        watcher.Clear();
        from = Clock::now();
        RealEngine::Docker({"rm", "-f", name});
        sample(removed, "destroy", id, from,
               [&](const Announcement& a) { return a.container && !a.added && !a.running && a.containerId == id; });
    }
    const auto row = [&](const char* figure, const Figure& f, const char* event) {
        const double p50 = Percentile(f.fromCommand, 0.5);
        const double worst =
            f.fromCommand.empty() ? 0.0 : *std::max_element(f.fromCommand.begin(), f.fromCommand.end());
        std::string measured = f.fromCommand.empty() ? std::string("never seen")
                                                     : Format("p50 %.0f ms, max %.0f ms from the command", p50, worst);
        if (f.missed > 0) {
            measured += Format(" (%.0f of %.0f not seen)", f.missed, kRounds);
        }
        Row(figure, measured,
            Format("%.1f ms p50 / %.1f ms max after the engine's own ", Percentile(f.lag, 0.5),
                   f.lag.empty() ? 0.0 : *std::max_element(f.lag.begin(), f.lag.end())) +
                event + " event",
            "<= 1000 ms", f.missed == 0 && worst <= 1000.0);
    };
    row("docker run to the container message, stream only (10)", started, "start");
    row("docker restart to the new record (10)", restarted, "start");
    row("docker rm -f to the gone message (10)", removed, "destroy");
}

// 6b. A Podman container announced after Podman's own start event, in the
// same run: the module watches Podman's service beside Docker (found on its
// default socket), a reference reader of Podman's stream notes the start
// event, and the lag runs from the event's own time ("timeNano", the wall
// clock) to the module's announcement. Skipped with a line when Podman does
// not answer.
void FigurePodmanEvents(WatcherTask& watcher)
{
    constexpr int kRounds = 10;
    const std::string figure = "podman run to the container message, after Podman's start event (10)";
    if (!PodmanEngine::Available()) {
        std::fprintf(stderr, "bench: no Podman service on %s: its row is skipped (scripts/podman-engine.sh)\n",
                     PodmanEngine::kSocket);
        std::printf("ROW\t%s\tskipped: Podman does not answer\t-\t<= 1000 ms\tskipped\n", figure.c_str());
        std::fflush(stdout);
        return;
    }
    EventClock podman(PodmanEngine::kSocket);
    if (!podman.WaitOpen()) {
        std::fprintf(stderr, "bench: no event stream of Podman\n");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> fromEvent;    // ms from the event's timeNano
    std::vector<double> fromArrival;  // ms after the reference reader got it
    int missed = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = RealEngine::UniqueName("bench-table-podman");
        TestSupport::PodmanGuard guard(name);
        watcher.Clear();
        std::string id;
        const Clock::time_point from = Clock::now();
        if (PodmanEngine::Podman({"run", "-d", "--name", name, PodmanEngine::kImage, "sleep", "3600"}, &id) != 0) {
            std::fprintf(stderr, "bench: podman run failed\n");
            return;
        }
        Clock::time_point announced;
        Clock::time_point arrived;
        int64_t timeNano = 0;
        if (!watcher.WaitFor([&](const Announcement& a) { return a.container && a.added && a.containerId == id; },
                             announced, 10000) ||
            !podman.WaitFor("start", id, from, arrived, &timeNano) || timeNano == 0) {
            ++missed;
            continue;
        }
        // The announcement on the wall clock, to compare with timeNano.
        const auto wallAnnounced = std::chrono::system_clock::now() - (Clock::now() - announced);
        const double announcedNs = static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(wallAnnounced.time_since_epoch()).count());
        fromEvent.push_back((announcedNs - static_cast<double>(timeNano)) / 1e6);
        fromArrival.push_back(Micros(arrived, announced) / 1000);
    }
    const double worst = fromEvent.empty() ? 0.0 : *std::max_element(fromEvent.begin(), fromEvent.end());
    std::string measured = fromEvent.empty() ? std::string("never seen")
                                             : Format("p50 %.0f ms, max %.0f ms after the event's time",
                                                      Percentile(fromEvent, 0.5), worst);
    if (missed > 0) {
        measured += Format(" (%.0f of %.0f not seen)", missed, kRounds);
    }
    Row(figure, measured,
        Format("%.1f ms p50 / %.1f ms max after the event reached a reader of Podman's stream",
               Percentile(fromArrival, 0.5),
               fromArrival.empty() ? 0.0 : *std::max_element(fromArrival.begin(), fromArrival.end())),
        "<= 1000 ms", missed == 0 && worst <= 1000.0);
}
#ifdef CM_BENCH_CONTAINERD
// containerd's own /tasks/start events, with the time containerd gives each
// (wall clock), from an engine object of our own on the private containerd.
class ContainerdStartClock {
public:
    explicit ContainerdStartClock(const std::string& socket) : engine_(Containerd::OptionsFor(socket, {}))
    {
        engine_.Start([this](Containerd::ContainerdEngine::Notice notice) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (notice.kind == Containerd::ContainerdEngine::Notice::Kind::StreamOpen) {
                open_ = true;
            } else if (notice.event["Action"].asString() == "start") {
                started_.emplace_back(notice.event["id"].asString(), notice.event["timeNano"].asInt64());
            }
            changed_.notify_all();
        });
    }
    ~ContainerdStartClock() { engine_.Stop(); }
    bool WaitOpen()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }
    // containerd's time of the start of id (ns since the epoch); 0 after the bound.
    int64_t WaitFor(const std::string& id)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        int64_t at = 0;
        changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& started : started_) {
                at = started.first == id ? started.second : at;
            }
            return at != 0;
        });
        return at;
    }

private:
    Containerd::ContainerdEngine engine_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, int64_t>> started_;
    bool open_ = false;
};

// A containerd container (`ctr -n k8s.io run -d` with Kubernetes labels) to
// its container message, from the time containerd's own /tasks/start event
// carries; beside it, the ctr command to that event.
void FigureContainerdEvents(WatcherTask& watcher)
{
    using TestSupport::PrivateContainerd;
    constexpr int kRounds = 10;
    ContainerdStartClock containerd(PrivateContainerd::Socket());
    if (!containerd.WaitOpen()) {
        std::fprintf(stderr, "bench: no event stream of the private containerd\n");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto wallNanos = [](Clock::time_point at) {
        const auto wall = std::chrono::system_clock::now() - (Clock::now() - at);
        return std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
    };
    std::vector<double> lag;
    std::vector<double> commandToEvent;
    int missed = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string id = PrivateContainerd::UniqueId("bench-cd");
        TestSupport::CtrContainerGuard guard;
        guard.Add(id);
        watcher.Clear();
        const int64_t command = wallNanos(Clock::now());
        if (!PrivateContainerd::RunPodContainer(id, "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", "container", "bench")) {
            std::fprintf(stderr, "bench: ctr run failed\n");
            return;
        }
        Clock::time_point announced;
        const int64_t event = containerd.WaitFor(id);
        if (event == 0 ||
            !watcher.WaitFor([&](const Announcement& a) { return a.container && a.added && a.containerId == id; },
                             announced, 10000)) {
            ++missed;
            continue;
        }
        lag.push_back(static_cast<double>(wallNanos(announced) - event) / 1e6);
        commandToEvent.push_back(static_cast<double>(event - command) / 1e6);
    }
    const double worst = lag.empty() ? 0.0 : *std::max_element(lag.begin(), lag.end());
    std::string measured = lag.empty()
                               ? std::string("never seen")
                               : Format("p50 %.1f ms, max %.1f ms after its /tasks/start", Percentile(lag, 0.5), worst);
    if (missed > 0) {
        measured += Format(" (%.0f of %.0f not seen)", missed, kRounds);
    }
    Row("containerd task start to the container message (10)", measured,
        Format("ctr run to /tasks/start: p50 %.0f ms", Percentile(commandToEvent, 0.5)), "<= 1000 ms",
        missed == 0 && worst <= 1000.0);
}
#endif

// Children that only wait to be killed: living processes for the sweep.
class LivingChildren {
public:
    explicit LivingChildren(int count)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                for (;;) {
                    ::pause();
                }
            }
            if (child > 0) {
                pids_.push_back(static_cast<int>(child));
            }
        }
    }
    ~LivingChildren()
    {
        for (int pid : pids_) {
            ::kill(pid, SIGKILL);
        }
        for (int pid : pids_) {
            ::waitpid(pid, nullptr, 0);
        }
    }
    LivingChildren(const LivingChildren&) = delete;
    LivingChildren& operator=(const LivingChildren&) = delete;
    const std::vector<int>& Pids() const { return pids_; }

private:
    std::vector<int> pids_;
};

// 7. The two lookups on a thread other than the collection thread, against a
// collection task holding 32 containers and 64 living processes: idle, while
// another thread refreshes the 32 entries back to back, and while it sweeps
// the 64 processes back to back (the refresh calls stat for every entry, the
// sweep reads /proc for every process; neither may make a lookup wait).
void FigureLookups()
{
    constexpr int kEntries = 32;
    constexpr int kProcs = 64;
    constexpr int kSamples = 200000;
    char pattern[] = "/tmp/bench_table_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
        return;
    }
    const std::string dir = made;
    const LivingChildren children(kProcs);
    if (children.Pids().size() != static_cast<std::size_t>(kProcs)) {
        std::fprintf(stderr, "bench: cannot start %d processes for the sweep\n", kProcs);
        return;
    }

    Engine::ContainerTask task;
    // The refresh asks the engine for its list: a fake one on a socket of
    // its own that runs all the entries, so that every refresh keeps them.
    TestSupport::FakeDockerEngine engine;
    const std::string socket = engine.SocketPath();
    task.cache.SetClientFactory([socket] { return std::make_unique<SDK::DockerClient>(socket); });
    Json::Value list(Json::arrayValue);
    std::vector<std::string> ids;
    for (int i = 0; i < kEntries; ++i) {
        char id[65];
        std::snprintf(id, sizeof id, "%064x", 0xbe0000 + i);
        ids.emplace_back(id);
        list.append(Json::Value(Json::objectValue))["Id"] = ids.back();
        auto record = std::make_shared<Engine::ContainerInfo>();
        record->containerId = id;
        record->running = true;
        record->rootfs = dir + "/rootfs-" + std::to_string(i);
        ::mkdir(record->rootfs.c_str(), 0700);
        task.cache.containers[id] = record;
    }
    engine.SetContainerList(list);
    for (int i = 0; i < kProcs; ++i) {
        auto proc = std::make_shared<Engine::ContainerProcInfo>();
        proc->pid = children.Pids()[static_cast<std::size_t>(i)];
        uint64_t startTime = 0;
        SDK::ProcessUtils::GetProcessStartTime(proc->pid, startTime);
        proc->auxValue = startTime;
        proc->containerId = ids[static_cast<std::size_t>(i % kEntries)];
        task.processTable.procs[proc->pid] = proc;
    }

    struct Samples {
        std::vector<double> container;
        std::vector<double> proc;
    };
    const auto measure = [&](Samples& out) {
        out.container.reserve(kSamples);
        out.proc.reserve(kSamples);
        for (int n = 0; n < kSamples; ++n) {
            std::shared_ptr<Engine::ContainerInfo> info;
            auto start = Clock::now();
            task.GetContainer(ids[static_cast<std::size_t>(n % kEntries)], info);
            auto stop = Clock::now();
            out.container.push_back(Micros(start, stop));
            std::shared_ptr<Engine::ContainerProcInfo> proc;
            start = Clock::now();
            task.GetContainerProc(children.Pids()[static_cast<std::size_t>(n % kProcs)], proc);
            stop = Clock::now();
            out.proc.push_back(Micros(start, stop));
        }
    };
    // The lookups on a thread of their own while work runs back to back on
    // this one; the durations of the work.
    const auto during = [&](Samples& out, const std::function<void()>& work) {
        std::atomic<bool> done{false};
        std::vector<double> durations;
        std::thread reader([&] {
            measure(out);
            done = true;
        });
        while (!done.load()) {
            const auto start = Clock::now();
            work();
            durations.push_back(Micros(start, Clock::now()));
        }
        reader.join();
        return durations;
    };

    Samples idle;
    std::thread([&] { measure(idle); }).join();
    Samples refreshing;
    const std::vector<double> refresh = during(refreshing, [&] { task.cache.RefreshContainerCache(nullptr); });
    Samples sweeping;
    const std::vector<double> sweep = during(sweeping, [&] { task.processTable.SweepEnded(); });
    if (task.cache.containers.size() != static_cast<std::size_t>(kEntries) ||
        task.processTable.procs.size() != static_cast<std::size_t>(kProcs)) {
        std::fprintf(stderr, "bench: the refresh or the sweep removed living entries\n");
    }

    // A lookup by pid reads /proc/<pid>/stat once, so that a pid another
    // process now holds is never answered: its targets stand on top of that
    // read, measured here on the same processes.
    std::vector<double> bareReads;
    bareReads.reserve(kSamples);
    for (int n = 0; n < kSamples; ++n) {
        uint64_t startTime = 0;
        const auto start = Clock::now();
        SDK::ProcessUtils::GetProcessStartTime(children.Pids()[static_cast<std::size_t>(n % kProcs)], startTime);
        bareReads.push_back(Micros(start, Clock::now()));
    }
    const double bareP = Percentile(bareReads, 0.99);

    const double idleC = Percentile(idle.container, 0.99);
    const double idleP = Percentile(idle.proc, 0.99);
    const double busyC = Percentile(refreshing.container, 0.99);
    const double busyP = Percentile(refreshing.proc, 0.99);
    const double sweepP = Percentile(sweeping.proc, 0.99);
    Row("GetContainer p99, idle / during refresh of 32", Format("%.2f us / %.2f us", idleC, busyC),
        Format("p50 %.2f us / %.2f us", Percentile(idle.container, 0.5), Percentile(refreshing.container, 0.5)) +
            Format("; one refresh p50 %.1f us, p99 %.1f us", Percentile(refresh, 0.5), Percentile(refresh, 0.99)),
        "<= 1 us idle, <= 5 us refresh", idleC <= 1.0 && busyC <= 5.0);
    const std::string bare = Format("; a bare stat read p99 %.2f us", bareP);
    Row("GetContainerProc p99, idle / during refresh of 32", Format("%.2f us / %.2f us", idleP, busyP),
        Format("p50 %.2f us / %.2f us", Percentile(idle.proc, 0.5), Percentile(refreshing.proc, 0.5)) + bare,
        "<= read + 1 us idle, <= read + 5 us refresh", idleP <= bareP + 1.0 && busyP <= bareP + 5.0);
    Row("GetContainerProc p99, idle / during sweep of 64", Format("%.2f us / %.2f us", idleP, sweepP),
        Format("p50 %.2f us / %.2f us", Percentile(idle.proc, 0.5), Percentile(sweeping.proc, 0.5)) + bare +
            Format("; one sweep p50 %.1f us, p99 %.1f us", Percentile(sweep, 0.5), Percentile(sweep, 0.99)),
        "<= read + 1 us idle, <= read + 5 us sweep", idleP <= bareP + 1.0 && sweepP <= bareP + 5.0);

    task.cache.containers.clear();
    task.processTable.procs.clear();
    std::system(("rm -rf " + dir).c_str());
}

// 8. The path query of another module: the host path of a file seen inside a
// container, resolved inside the container with its symbolic links, for a
// path without links and for one through a chain of three, beside the
// lexical form (text only, no file examined) of the same path in the same
// run. The tree stands for a root file system with a mount. A second row
// asks a hostile path beside the plain one: 40 chained links whose 4 KB
// targets climb and come down again ("d/../d/../...") before the next link.
void FigurePathQuery()
{
    constexpr int kSamples = 100000;
    char pattern[] = "/tmp/bench_paths_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
        return;
    }
    const std::string dir = made;
    const std::string root = dir + "/root";
    std::system(("mkdir -p " + root + "/usr/lib/x86_64-linux-gnu " + dir + "/vol && touch " + root +
                 "/usr/lib/x86_64-linux-gnu/libc.so.6")
                    .c_str());
    // /l1 -> /l2 -> l3 -> /usr: three links before the rest of the path.
    (void)::symlink("/l2", (root + "/l1").c_str());
    (void)::symlink("l3", (root + "/l2").c_str());
    (void)::symlink("/usr", (root + "/l3").c_str());
    std::system(("mkdir -p " + root + "/d").c_str());
    std::string climb;
    while (climb.size() < 4000) {
        climb += "d/../";
    }
    constexpr int kHostileLinks = 40;
    for (int i = 0; i < kHostileLinks; ++i) {
        const std::string next = i + 1 < kHostileLinks ? "h" + std::to_string(i + 1) : "usr/lib/x86_64-linux-gnu";
        (void)::symlink((climb + next).c_str(), (root + "/h" + std::to_string(i)).c_str());
    }

    Engine::ContainerTask task;
    const std::string id(64, 'p');
    auto record = std::make_shared<Engine::ContainerInfo>();
    record->containerId = id;
    record->name = "bench";
    record->rootfs = root;
    record->mounts.push_back(Engine::MountPoint{dir + "/vol", "/data", "", true});
    Engine::ContainerView::PinSources(*record);
    task.cache.containers[id] = record;

    const std::string plain = "/usr/lib/x86_64-linux-gnu/libc.so.6";
    const std::string linked = "/l1/lib/x86_64-linux-gnu/libc.so.6";
    const auto measure = [&](const std::string& path, bool resolve, int count) {
        std::vector<double> samples;
        samples.reserve(static_cast<std::size_t>(count));
        std::string hostPath;
        std::string name;
        std::string image;
        std::string imageId;
        for (int n = 0; n < count; ++n) {
            const auto start = Clock::now();
            if (resolve) {
                task.GetPathInContainer(path, id, hostPath, name, image, imageId);
            } else {
                Engine::PathRules::ToHostPath(path, record->mounts, record->rootfs, hostPath);
            }
            samples.push_back(Micros(start, Clock::now()));
        }
        return samples;
    };
    const std::vector<double> lexical = measure(plain, false, kSamples);
    const std::vector<double> noLinks = measure(plain, true, kSamples);
    const std::vector<double> threeLinks = measure(linked, true, kSamples);

    const double p99None = Percentile(noLinks, 0.99);
    const double p99Three = Percentile(threeLinks, 0.99);
    Row("GetPathInContainer p99, no links / three links (5 components)", Format("%.2f us / %.2f us", p99None, p99Three),
        Format("p50 %.2f us / %.2f us", Percentile(noLinks, 0.5), Percentile(threeLinks, 0.5)) +
            Format("; lexical form p50 %.2f us, p99 %.2f us", Percentile(lexical, 0.5), Percentile(lexical, 0.99)),
        "<= 50 us p99 with three links", p99Three <= 50.0);

    // The hostile path and a plain one, interleaved so both see the same
    // machine.
    constexpr int kHostileSamples = 2000;
    std::vector<double> plainRun;
    std::vector<double> hostileRun;
    for (int round = 0; round < 10; ++round) {
        const std::vector<double> p = measure(plain, true, kHostileSamples / 10);
        const std::vector<double> h = measure("/h0/libc.so.6", true, kHostileSamples / 10);
        plainRun.insert(plainRun.end(), p.begin(), p.end());
        hostileRun.insert(hostileRun.end(), h.begin(), h.end());
    }
    const double p99Hostile = Percentile(hostileRun, 0.99);
    Row("GetPathInContainer p99, plain / hostile 40 links of 4 KB",
        Format("%.2f us / %.0f us", Percentile(plainRun, 0.99), p99Hostile),
        Format("p50 %.2f us / %.0f us", Percentile(plainRun, 0.5), Percentile(hostileRun, 0.5)), "<= 1 ms hostile",
        p99Hostile <= 1000.0);

    task.cache.containers.clear();
    std::system(("rm -rf " + dir).c_str());
}

// 9. The record mapping: the module's own DockerUtil::MapContainerDocument
// on the captured inspect document of a container with labels (one over the
// value bound), a user, a read-only root, a dropped capability, a device and
// a health check, beside the whole inspection of the same document from
// memory, in rounds that alternate which goes first so that both see the
// same machine. The mapping's target is relative to the same figure of an
// earlier build: BENCH_MAPPING_BASELINE_US (microseconds per call, from this
// row or DockerUtilBench's mapping row of that build) makes it a verdict.
void FigureRecordMembers()
{
    const Json::Value document = TestSupport::DockerFixture("container-posture.json");
    BenchSupport::MemoryClient client(document, TestSupport::DockerFixture("image-busybox.json"));
    const auto perCall = [](int calls, const std::function<void()>& call) {
        const auto start = Clock::now();
        for (int n = 0; n < calls; ++n) {
            call();
        }
        return Micros(start, Clock::now()) / calls;
    };
    const auto map = [&document] {
        Engine::ContainerInfo info;
        DockerUtil::MapContainerDocument(document, "id", info);
        asm volatile("" : : "r"(info.rootfs.data()) : "memory");
    };
    const auto inspect = [&client] {
        Engine::ContainerInfo info;
        DockerUtil::GetContainerInfo(client, "id", info);
        asm volatile("" : : "r"(info.rootfs.data()) : "memory");
    };
    constexpr int kRounds = 400;
    std::vector<double> mapping;
    std::vector<double> whole;
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 1) {
            whole.push_back(perCall(20, inspect));
            mapping.push_back(perCall(50, map));
        } else {
            mapping.push_back(perCall(50, map));
            whole.push_back(perCall(20, inspect));
        }
    }
    const double measured = Percentile(mapping, 0.5);
    const char* baselineText = std::getenv("BENCH_MAPPING_BASELINE_US");
    const double baseline = baselineText != nullptr ? std::atof(baselineText) : 0.0;
    const std::string target =
        baseline > 0.0 ? Format("<= 1.15 x %.2f us (earlier build)", baseline) : "<= 1.15 x an earlier build's figure";
    Row("record mapping (MapContainerDocument), posture document", Format("%.2f us", measured),
        Format("whole inspection from memory %.1f us", Percentile(whole, 0.5)), target,
        baseline <= 0.0 || measured <= 1.15 * baseline);
}

bool StartContainer(const std::string& name, Setup& setup)
{
    std::string out;
    if (RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "3600"}, &out) != 0 ||
        out.size() != 64) {
        return false;
    }
    setup.containerId = out;
    RealEngine::Docker({"inspect", "--format", "{{.State.Pid}}", name}, &out);
    setup.pid = std::atoi(out.c_str());
    RealEngine::Docker({"inspect", "--format", "{{.Image}}", name}, &out);
    setup.imageId = out;
    setup.imageName = RealEngine::kImage;
    return setup.pid > 0 && !setup.imageId.empty();
}

// The figures to run: all without arguments, otherwise those named
// (inspect, record-members, intake-host, intake-container, container-message,
// postponed, events, podman, containerd, lookups, paths), which helps to profile one at a time.
std::vector<std::string> g_only;

bool Selected(const char* name)
{
    return g_only.empty() || std::find(g_only.begin(), g_only.end(), name) != g_only.end();
}

int RunFigures(const Setup& setup)
{
    std::vector<double> rawInspect;
    if (Selected("inspect")) {
        rawInspect = FigureInspection(setup);
    }
    if (Selected("record-members")) {
        FigureRecordMembers();
    }
    if (!Selected("intake-host") && !Selected("intake-container") && !Selected("container-message") &&
        !Selected("postponed") && !Selected("events") && !Selected("podman") && !Selected("containerd")) {
        if (Selected("lookups")) {
            FigureLookups();
        }
        if (Selected("paths")) {
            FigurePathQuery();
        }
        return 0;
    }

    Framework::Engine engine;
#ifdef CM_BENCH_CONTAINERD
    // The module watches the private containerd beside Docker; without it,
    // no containerd at all (the default socket may hold another).
    Poco::AutoPtr<Poco::Util::MapConfiguration> settings(new Poco::Util::MapConfiguration());
    settings->setString("container_module.containerd_socket",
                        TestSupport::PrivateContainerd::Available() ? TestSupport::PrivateContainerd::Socket() : "");
    engine.config().add(settings);
#endif
    auto* watcher = new WatcherTask();
    auto* module = new Framework::Module("bench_table_module");
    module->RegisterTask(watcher, false);
    engine.AddModule(new Engine::ContainerModule());
    engine.AddModule(module);
    auto* task = dynamic_cast<Engine::ContainerTask*>(engine.FindTask(kCollectTask));
    if (task == nullptr) {
        std::fprintf(stderr, "bench: no collection task\n");
        return 1;
    }
    engine.StartTasks();

    // The first pass finds the engine; the register message then starts
    // collection (subscriptions, cache fill) on the collection thread.
    for (int n = 0; n < 500 && !task->IsDockerConnected(); ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!task->IsDockerConnected()) {
        std::fprintf(stderr, "bench: the collection task does not reach the engine\n");
        engine.StopTasks();
        return 1;
    }
    auto* reg = new Engine::ContainerRegisterMessage();
    reg->sender = watcher;
    reg->wantContainers = true;
    reg->wantProcesses = true;
    watcher->SendDirectMsg(kCollectTask, reg);
    // Messages of one sender are handled in order: once this one is gone,
    // the register message has been handled and collection has started.
    const long base = g_eventsDone.load();
    watcher->SendDirectMsg(kCollectTask, new CountedProcsMessage(1, Engine::kProcsEventExit, nullptr));
    WaitEventsDone(base + 1);

    if (Selected("intake-host")) {
        FigureIntakeHost(*watcher);
    }
    if (Selected("intake-container")) {
        FigureIntakeContainer(*watcher, *watcher, setup);
    }
    if (Selected("container-message")) {
        FigureContainerMessage(*watcher, *watcher, *task, setup, rawInspect);
    }
    if (Selected("postponed")) {
        FigurePostponed(*watcher, *watcher, setup);
    }
    if (Selected("events")) {
        FigureEngineEvents(*watcher);
    }
    if (Selected("podman")) {
        FigurePodmanEvents(*watcher);
    }
#ifdef CM_BENCH_CONTAINERD
    if (Selected("containerd") && TestSupport::PrivateContainerd::Available()) {
        FigureContainerdEvents(*watcher);
    } else if (Selected("containerd")) {
        std::fprintf(stderr, "bench: no private containerd (scripts/containerd-engine.sh): its row is left out\n");
    }
#endif
    engine.StopTasks();

    if (Selected("lookups")) {
        FigureLookups();
    }
    if (Selected("paths")) {
        FigurePathQuery();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    g_only.assign(argv + 1, argv + argc);
    std::printf("CORES\t%u\n", std::thread::hardware_concurrency());
    if (!RealEngine::Available()) {
        std::fprintf(stderr, "bench: the Docker engine or the test image is missing (scripts/docker-engine.sh)\n");
        return 1;
    }
    const std::string name = RealEngine::UniqueName("bench-table");
    TestSupport::ContainerGuard guard(name);
    Setup setup;
    if (!StartContainer(name, setup)) {
        std::fprintf(stderr, "bench: cannot start the benchmark container\n");
        return 1;
    }
    return RunFigures(setup);
}
