/*
 * Puts one containerd behind the engine-neutral runtime interface, building its engine lazily.
 * Calls that need containerd get the engine from Made(), which creates it once the socket exists,
 * and treat a null result as containerd being unreachable. Wanting the event stream and having an
 * engine can come in either order; two flags under engineMutex_ make the stream start once both
 * hold, and not after a stop. Inspect refines the engine's record with a start time that stays
 * fixed per task, kept under a mutex of its own, and with the real bundle folder.
 */
#include "ContainerdRuntime.h"

#include <sys/stat.h>

#include <string>

#include "ContainerInfo.h"
#include "ContainerdHost.h"
#include "ContainerdRecord.h"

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
    // The callback given to the runtime captures this object, so the stream has to end before the
    // members go. The runtime is held by reference and must outlive this object.
    ~EngineEvents() override { Stop(); }
    bool Start() override
    {
        runtime_.StartEvents([this](ContainerRuntime::Notice notice) {
            // Probing comes before the hand-off because Confirm relies on the last probe's answer:
            // a receiver that confirms a candidate on this notice would otherwise be refused on a
            // stale state.
            if (notice.kind == ContainerRuntime::Notice::Kind::StreamOpen) {
                runtime_.Probe();
            }
            handoff_(std::move(notice));
        });
        // True even while no socket is there: the request is remembered, and Made() starts the
        // stream when it builds the engine.
        return true;
    }
    void Stop() override { runtime_.StopEvents(); }

private:
    ContainerdRuntime& runtime_;
    const ContainerRuntime::Handoff handoff_;
};

}  // namespace

EngineOptions OptionsFor(const std::string& socket, std::vector<std::string> namespaces)
{
    EngineOptions options;
    options.socketPath = socket;
    const std::size_t slash = socket.find_last_of('/');
    // "/run/k3s/containerd/containerd.sock" gives "/run/k3s/containerd". A path without a folder,
    // or directly under "/", keeps the default stateDir.
    if (slash != std::string::npos && slash > 0) {
        options.stateDir = socket.substr(0, slash);
    }
    options.namespaces = std::move(namespaces);
    return options;
}

// The base class is initialized before options_, so socketPath is read before options is moved
// from.
ContainerdRuntime::ContainerdRuntime(EngineOptions options)
    : ContainerRuntime(Kind::Containerd, options.socketPath), options_(std::move(options))
{
}

ContainerdRuntime::~ContainerdRuntime()
{
    // Ends the stream while the mutexes and the hand-off still exist, since a notice can call back
    // into this object.
    StopEvents();
}

ContainerdEngine* ContainerdRuntime::Made()
{
    // Held across the check and the creation, so two callers cannot build two engines. The stream
    // may also be started under it, so Start must not wait for a hand-off, which itself takes this
    // lock.
    std::lock_guard<std::mutex> lock(engineMutex_);
    struct stat status {};
    // The socket is looked at only until the engine exists; if it vanishes later, the engine stays
    // and its calls report the failure.
    if (!engine_ && ::stat(options_.socketPath.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
        engine_ = std::make_unique<ContainerdEngine>(options_);
        if (streamWanted_ && !streamStopped_) {
            engine_->Start(handoff_);
        }
    }
    return engine_.get();
}

void ContainerdRuntime::StartEvents(ContainerdEngine::Handoff handoff)
{
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (streamWanted_ || streamStopped_) {
            return;
        }
        streamWanted_ = true;
        handoff_ = std::move(handoff);
        if (engine_) {
            engine_->Start(handoff_);
            return;
        }
    }
    // Called after the block because Made() takes the same non-recursive mutex. It finds
    // streamWanted_ and handoff_ set and starts the stream if the socket is there.
    Made();
}

void ContainerdRuntime::StopEvents()
{
    ContainerdEngine* engine = nullptr;
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        // Set even when there is no engine yet, so that one made later does not start the stream.
        streamStopped_ = true;
        engine = engine_.get();
    }
    // Outside the lock: the stream's hand-off probes, which makes no engine
    // but takes the lock. The engine, once made, lives as long as this.
    if (engine != nullptr) {
        engine->Stop();
    }
}

ContainerRuntime::State ContainerdRuntime::AskState()
{
    State state;
    ContainerdEngine* engine = Made();
    if (engine == nullptr) {
        return state;
    }
    engine->Probe();
    const ContainerdEngine::State asked = engine->Status();
    state.answers = asked.answers;
    state.version = asked.version;
    state.apiVersion = asked.answers ? "v1" : "";  // the gRPC services' version the engine asks
    return state;
}

bool ContainerdRuntime::Answers()
{
    ContainerdEngine* engine = Made();
    if (engine == nullptr) {
        return false;
    }
    engine->Probe();
    return engine->Status().answers;
}

bool ContainerdRuntime::ListRunning(std::vector<std::string>& ids)
{
    std::vector<ContainerdEngine::Listed> listed;
    ContainerdEngine* engine = Made();
    if (engine == nullptr || !engine->List(listed).Ok()) {
        return false;
    }
    for (const ContainerdEngine::Listed& container : listed) {
        // Ids are appended to what the caller passed in; on failure the list is left untouched.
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
    // Filled apart from the caller's record, which is overwritten only on success, whereas outcome
    // is set on every path.
    Engine::ContainerInfo inspected;
    ContainerdEngine* engine = Made();
    outcome = engine == nullptr ? Outcome::Unreachable : OutcomeOf(engine->Inspect(reference, inspected));
    if (outcome != Outcome::Ok) {
        return false;
    }
    inspected.startedAt = StableStartedAt(inspected.containerId, inspected.mainPid, inspected.startedAt);
    // The state folder is the socket's by convention; where containerd keeps
    // it elsewhere, the running task's shim shows the bundle.
    const std::string assumed =
        ContainerdRecord::RootFsPath(options_.stateDir, inspected.runtimeNamespace, inspected.containerId, "");
    // Cutting "/rootfs" off the assumed path leaves the bundle folder, such as
    // "/run/containerd/io.containerd.runtime.v2.task/k8s.io/abc".
    const std::string assumedBundle = assumed.substr(0, assumed.size() - std::string("/rootfs").size());
    // The added "/" keeps bundle "abc" from matching "abcd/rootfs". A root outside the assumed
    // bundle, as an absolute one can be, is left alone, as is a record without a main pid.
    if (inspected.mainPid > 0 && inspected.rootfs.rfind(assumedBundle + "/", 0) == 0) {
        const std::string bundle = Host::BundleOf(inspected.mainPid, inspected.runtimeNamespace, inspected.containerId);
        if (!bundle.empty()) {
            // Only the bundle part is exchanged; the tail, such as "/rootfs", is carried over.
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
    ContainerdEngine* engine = Made();
    if (engine == nullptr) {
        return Presence::Unknown;
    }
    const CallResult asked = engine->Inspect(containerId, record);
    // Only a definite NotFound counts as gone. A timeout or a failed call gives Unknown, so a
    // silent containerd does not make its containers look removed.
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
    ContainerdEngine* engine = Status().answers ? Made() : nullptr;
    return engine != nullptr && engine->Confirm(candidate);
}

std::unique_ptr<ContainerRuntime::EventSource> ContainerdRuntime::MakeEventSource(Handoff handoff)
{
    return std::make_unique<EngineEvents>(*this, std::move(handoff));
}

std::string ContainerdRuntime::StableStartedAt(const std::string& id, int mainPid, const std::string& given)
{
    // Without a main pid there is no task to key on, so the value is passed through and not
    // remembered.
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
    // Runs without the lock, so the process lookup does not hold up other callers. Two threads may
    // both get here for one task; emplace then keeps the first value, and both return it.
    const std::string value = given.empty() ? Host::ProcessStartedAt(mainPid) : given;
    std::lock_guard<std::mutex> lock(startedMutex_);
    // Only a new key enters the queue, which keeps map and queue in step. The 4097th task pushes
    // out the oldest, never itself, so the lookup below finds its entry.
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
