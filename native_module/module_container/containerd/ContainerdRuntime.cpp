#include "ContainerdRuntime.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ContainerInfo.h"
#include "ContainerdRecord.h"
#include "sdk/ProcessUtils.h"

namespace Containerd {

namespace {

using Engine::ContainerRuntime;

// The engine's stream as the seam's event source.
class EngineEvents : public ContainerRuntime::EventSource {
public:
    EngineEvents(ContainerdRuntime& runtime, ContainerRuntime::Handoff handoff)
        : runtime_(runtime), handoff_(std::move(handoff))
    {
    }
    ~EngineEvents() override { Stop(); }
    bool Start() override
    {
        return runtime_.Backend().Start([this](ContainerRuntime::Notice notice) {
            if (notice.kind == ContainerRuntime::Notice::Kind::StreamOpen) {
                runtime_.Probe();
            }
            handoff_(std::move(notice));
        });
    }
    void Stop() override { runtime_.Backend().Stop(); }

private:
    ContainerdRuntime& runtime_;
    const ContainerRuntime::Handoff handoff_;
};

// The host's boot time in seconds since the epoch ("btime" of /proc/stat); 0
// when it cannot be read.
int64_t BootTimeSeconds()
{
    std::ifstream stat("/proc/stat");
    std::string key;
    while (stat >> key) {
        if (key == "btime") {
            int64_t seconds = 0;
            stat >> seconds;
            return stat ? seconds : 0;
        }
        stat.ignore(1 << 20, '\n');
    }
    return 0;
}

// The field after the command name of /proc/<pid>/stat: its parent's pid;
// 0 when it cannot be read.
int ParentPid(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    return rest ? parent : 0;
}

// The bundle folder of the task whose main process is pid: the working
// folder of its shim, the main process's parent
// ("<state>/io.containerd.runtime.v2.task/<namespace>/<id>"); empty when the
// parent is no shim or its folder is not this container's.
std::string BundleOf(int pid, const std::string& ns, const std::string& id)
{
    const int shim = ParentPid(pid);
    if (shim <= 1) {
        return "";
    }
    const std::string proc = "/proc/" + std::to_string(shim);
    std::ifstream commFile(proc + "/comm");
    std::string comm;
    std::getline(commFile, comm);
    char target[4096];
    const ssize_t length =
        comm.rfind("containerd-shim", 0) == 0 ? readlink((proc + "/cwd").c_str(), target, sizeof(target) - 1) : -1;
    if (length <= 0) {
        return "";
    }
    const std::string bundle(target, static_cast<std::size_t>(length));
    const std::string tail = "/" + ns + "/" + id;
    return bundle.size() > tail.size() && bundle.compare(bundle.size() - tail.size(), tail.size(), tail) == 0 ? bundle
                                                                                                              : "";
}

}  // namespace

EngineOptions OptionsFor(const std::string& socket, std::vector<std::string> namespaces)
{
    EngineOptions options;
    options.socketPath = socket;
    const std::size_t slash = socket.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        options.stateDir = socket.substr(0, slash);
    }
    options.namespaces = std::move(namespaces);
    return options;
}

ContainerdRuntime::ContainerdRuntime(EngineOptions options)
    : ContainerRuntime(Kind::Containerd, options.socketPath), engine_(std::move(options))
{
}

ContainerdRuntime::~ContainerdRuntime() = default;

ContainerRuntime::State ContainerdRuntime::AskState()
{
    engine_.Probe();
    const ContainerdEngine::State asked = engine_.Status();
    State state;
    state.answers = asked.answers;
    state.version = asked.version;
    state.apiVersion = asked.answers ? "v1" : "";  // the gRPC services' version the engine asks
    return state;
}

bool ContainerdRuntime::Answers()
{
    engine_.Probe();
    return engine_.Status().answers;
}

bool ContainerdRuntime::ListRunning(std::vector<std::string>& ids)
{
    std::vector<ContainerdEngine::Listed> listed;
    if (!engine_.List(listed).Ok()) {
        return false;
    }
    for (const ContainerdEngine::Listed& container : listed) {
        ids.push_back(container.id);
    }
    return true;
}

ContainerRuntime::Outcome ContainerdRuntime::OutcomeOf(const CallResult& result)
{
    switch (result.code) {
    case CallResult::Code::Ok:
        return Outcome::Ok;
    case CallResult::Code::NotFound:
        return Outcome::NotFound;
    case CallResult::Code::DeadlineExceeded:
        return Outcome::TimedOut;
    case CallResult::Code::Unavailable:
        return Outcome::Unreachable;
    case CallResult::Code::Failed:
        break;
    }
    return Outcome::HttpError;
}

bool ContainerdRuntime::Inspect(const std::string& reference, Engine::ContainerInfo& record, Outcome& outcome)
{
    Engine::ContainerInfo inspected;
    outcome = OutcomeOf(engine_.Inspect(reference, inspected));
    if (outcome != Outcome::Ok) {
        return false;
    }
    inspected.startedAt = StableStartedAt(inspected.containerId, inspected.mainPid, inspected.startedAt);
    // The state folder is the socket's by convention; where containerd keeps
    // it elsewhere, the running task's shim shows the bundle.
    const std::string assumed =
        ContainerdRecord::RootFsPath(engine_.Options().stateDir, inspected.runtimeNamespace, inspected.containerId, "");
    const std::string assumedBundle = assumed.substr(0, assumed.size() - std::string("/rootfs").size());
    if (inspected.mainPid > 0 && inspected.rootfs.rfind(assumedBundle + "/", 0) == 0) {
        const std::string bundle = BundleOf(inspected.mainPid, inspected.runtimeNamespace, inspected.containerId);
        if (!bundle.empty()) {
            inspected.rootfs = bundle + inspected.rootfs.substr(assumedBundle.size());
        }
    }
    record = std::move(inspected);
    return true;
}

bool ContainerdRuntime::CompleteRecord(Engine::ContainerInfo& info) const
{
    info.runtime = Name();
    return true;
}

ContainerRuntime::Presence ContainerdRuntime::StateOf(const std::string& containerId)
{
    Engine::ContainerInfo record;
    const CallResult asked = engine_.Inspect(containerId, record);
    if (asked.code == CallResult::Code::NotFound) {
        return Presence::Gone;
    }
    if (!asked.Ok()) {
        return Presence::Unknown;
    }
    return record.running ? Presence::Running : Presence::Stopped;
}

bool ContainerdRuntime::OwnsCgroup(SDK::ProcessUtils::CgroupEngine engine) const
{
    return engine == SDK::ProcessUtils::CgroupEngine::Containerd;
}

bool ContainerdRuntime::Confirm(const SDK::ProcessUtils::CgroupContainer& candidate)
{
    // A containerd that did not answer its last probe is not asked for each
    // process: a missing one would log every time, a hung one cost the
    // collection thread a deadline each. The next probe (each report, each
    // stream opened) asks again.
    return Status().answers && engine_.Confirm(candidate);
}

std::unique_ptr<ContainerRuntime::EventSource> ContainerdRuntime::MakeEventSource(Handoff handoff)
{
    return std::make_unique<EngineEvents>(*this, std::move(handoff));
}

std::string ContainerdRuntime::ProcessStartedAt(int pid)
{
    uint64_t ticks = 0;
    const int64_t boot = BootTimeSeconds();
    const long perSecond = sysconf(_SC_CLK_TCK);
    if (boot <= 0 || perSecond <= 0 || !SDK::ProcessUtils::GetProcessStartTime(pid, ticks)) {
        return "";
    }
    constexpr int64_t kNanosPerSecond = 1000000000;
    const int64_t sinceBoot = static_cast<int64_t>(ticks) * (kNanosPerSecond / perSecond);
    return ContainerdEngine::FormatTime(boot * kNanosPerSecond + sinceBoot);
}

std::string ContainerdRuntime::StableStartedAt(const std::string& id, int mainPid, const std::string& given)
{
    if (mainPid <= 0) {
        return given;
    }
    const std::pair<std::string, int> task(id, mainPid);
    {
        std::lock_guard<std::mutex> lock(startedMutex_);
        const auto kept = started_.find(task);
        if (kept != started_.end()) {
            return kept->second;
        }
    }
    const std::string value = given.empty() ? ProcessStartedAt(mainPid) : given;
    std::lock_guard<std::mutex> lock(startedMutex_);
    if (started_.emplace(task, value).second) {
        startedOrder_.push_back(task);
        while (startedOrder_.size() > kStartedLimit) {
            started_.erase(startedOrder_.front());
            startedOrder_.pop_front();
        }
    }
    return started_[task];
}

}  // namespace Containerd
