#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ContainerRuntime.h"
#include "ContainerdEngine.h"

namespace Containerd {

// containerd on the engine seam: the collection task's runtime object for
// one containerd, forwarding to a ContainerdEngine (its gRPC client, its
// event thread). Nothing here names a gRPC type, so the module's other parts
// know it only as a ContainerRuntime.
//
// What differs from the Docker API's engines:
// - A cgroup's candidate ("/<namespace>/<id>", the kubelet-style forms) is
//   a container only once containerd confirms it (Confirm); a containerd
//   that did not answer its last probe confirms nothing and is not asked.
// - The record comes complete from the engine (runtime, runtimeNamespace,
//   the parents of shared namespaces); CompleteRecord has nothing to add.
// - startedAt is the /tasks/start event's time when the engine saw it, else
//   the main process's start; either way the first value given for one task
//   (container id and main pid) stays that task's, so a record inspected
//   again is not taken for a restarted container. A new task (a restart)
//   has another pid.
// - The engine (its gRPC channel, and with it gRPC's threads and timers) is
//   made only once a socket is there: a host without containerd pays
//   nothing but a stat per probe. The event stream starts when the engine is
//   made, if it was asked for by then; it starts once per object, and Stop
//   ends it for good.
class ContainerdRuntime : public Engine::ContainerRuntime {
public:
    // How many tasks' start times are remembered.
    static constexpr std::size_t kStartedLimit = 4096;

    explicit ContainerdRuntime(EngineOptions options);
    ~ContainerdRuntime() override;

    // The event stream: started now if the engine is made, else as soon as it
    // is; handoff as ContainerdEngine::Start takes it. StopEvents ends it for
    // good (not from the hand-off).
    void StartEvents(ContainerdEngine::Handoff handoff);
    void StopEvents();

    // containerd answers its version call.
    bool Answers() override;
    bool ListRunning(std::vector<std::string>& ids) override;
    // NotFound for a container no watched namespace has, TimedOut for a spent
    // deadline, Unreachable for a containerd that is down, HttpError for an
    // answer that could not be used.
    bool Inspect(const std::string& reference, Engine::ContainerInfo& record, Outcome& outcome) override;
    bool CompleteRecord(Engine::ContainerInfo& info) const override;
    Presence StateOf(const std::string& containerId) override;
    bool OwnsCgroup(SDK::ProcessUtils::CgroupEngine engine) const override;
    bool Confirm(const SDK::ProcessUtils::CgroupContainer& candidate) override;
    // The engine's event thread; probes this runtime when a stream opens, so
    // a containerd that came up or came back is known answering before the
    // notice is handled.
    std::unique_ptr<EventSource> MakeEventSource(Handoff handoff) override;

    // The Outcome the cache acts on for a call's result.
    static Outcome OutcomeOf(const CallResult& result);

protected:
    State AskState() override;

private:
    // The startedAt of the task (id, mainPid): the first one given.
    std::string StableStartedAt(const std::string& id, int mainPid, const std::string& given);
    // The engine, made now if the socket is there; null while it is not.
    ContainerdEngine* Made();

    const EngineOptions options_;
    std::mutex engineMutex_;
    std::unique_ptr<ContainerdEngine> engine_;  // guarded by engineMutex_; once made, kept
    ContainerdEngine::Handoff handoff_;         // guarded by engineMutex_
    bool streamWanted_ = false;                 // guarded by engineMutex_
    bool streamStopped_ = false;                // guarded by engineMutex_
    std::mutex startedMutex_;
    std::map<std::pair<std::string, int>, std::string> started_;  // guarded by startedMutex_
    std::deque<std::pair<std::string, int>> startedOrder_;        // oldest first; guarded by startedMutex_
};

// The engine options of a containerd on socket: its state folder is the
// socket's folder (/run/containerd for /run/containerd/containerd.sock, as
// containerd and k3s lay them out), namespaces as given.
EngineOptions OptionsFor(const std::string& socket, std::vector<std::string> namespaces);

// True once this runtime's maker is registered with the module's discovery
// (Engine::RuntimeDiscovery::SetContainerdMaker), which loading the library
// that holds ContainerdRegistration does.
bool RegisteredWithDiscovery();

}  // namespace Containerd
