#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>

#include "ContainerdCallResult.h"
#include "ContainerdTypes.h"
#include "EngineEventReader.h"
#include "sdk/ProcessUtils.h"
#include "sdk/StopSignal.h"

namespace Engine {
struct ContainerInfo;
}

namespace Containerd {

class Client;
class EventStream;

struct EngineOptions {
    // containerd's socket; the engine makes no request before it is asked to.
    std::string socketPath = "/run/containerd/containerd.sock";
    // containerd's state folder, under which each task's bundle lies.
    std::string stateDir = "/run/containerd";
    // The namespaces watched; empty watches every namespace containerd has.
    // "moby" is never watched: its containers are Docker's and are seen
    // through Docker.
    std::vector<std::string> namespaces;
    // The bound of every operation of the engine (each call to containerd
    // has it, and an operation of several calls starts none once it is spent).
    std::chrono::milliseconds deadline{2000};
    // How many confirmed and refused candidates are remembered.
    std::size_t confirmLimit = 4096;
    // The event stream's back-off: the wait after the first failed attempt,
    // doubled after each further one up to maxRetryMs; a stream that stayed
    // open steadyStreamMs starts the waits again at firstRetryMs.
    int firstRetryMs = 500;
    int maxRetryMs = 30000;
    int64_t steadyStreamMs = 10000;
};

// One containerd of the host, spoken to through its own gRPC API: whether
// it answers, its running containers, one container's complete record,
// whether a cgroup's candidate id is one of its containers, and its event
// stream on a thread of its own, handed over as the Docker API's events
// (EngineEventReader::Notice: StreamOpen, then {"Action": "start" | "die" |
// "destroy", "id", ...}).
//
// Ids: containerd's ids are unique within a namespace. The engine answers by
// id alone, remembering the namespace it last saw an id in (listing,
// confirming, events); an id it does not know is looked for in every watched
// namespace, in containerd's order.
//
// Threads: every operation may be called from any thread, several at once;
// none blocks longer than about the deadline (a hung containerd costs one
// call's deadline), and none runs on the event thread. The hand-off runs on
// the event thread and must only queue.
class ContainerdEngine {
public:
    using Notice = Engine::EngineEventReader::Notice;
    using Handoff = std::function<void(Notice notice)>;

    static constexpr const char* kKind = "containerd";
    static constexpr const char* kDockerNamespace = "moby";

    // What the last probe learned.
    struct State {
        bool answers = false;
        bool everAnswered = false;
        std::string version;  // containerd's version; empty when none
    };

    // A running container: its id, namespace and main process.
    struct Listed {
        std::string id;
        std::string ns;
        int mainPid = 0;
    };

    explicit ContainerdEngine(EngineOptions options);
    // Stops the event thread (see Stop).
    ~ContainerdEngine();
    ContainerdEngine(const ContainerdEngine&) = delete;
    ContainerdEngine& operator=(const ContainerdEngine&) = delete;

    const EngineOptions& Options() const { return options_; }
    const std::string& Socket() const { return options_.socketPath; }

    // Asks containerd for its version and keeps the answer. True when it
    // answers now and did not at the previous probe (came up late or came
    // back: the owner lists it). One information line when it starts and
    // when it stops answering.
    bool Probe();
    State Status() const;
    // {"kind": "containerd", "socket", "answers", "version"}.
    Json::Value Describe() const;

    // True when a namespace's containers are this engine's: not "moby", and
    // one of the options' namespaces when those are named.
    bool Watches(const std::string& ns) const;
    // The watched namespaces: the options' ones, else containerd's list
    // without "moby".
    CallResult WatchedNamespaces(std::vector<std::string>& out) const;

    // Every running (or paused) container of the watched namespaces,
    // replacing out; on a failure out holds nothing.
    CallResult List(std::vector<Listed>& out);
    // The complete record of container id (see ContainerdRecord::BuildRecord:
    // runtime "containerd", runtimeNamespace, parents resolved against the
    // namespace's tasks; startedAt from its /tasks/start event when the
    // engine saw it). NotFound when no watched namespace has it; a failure
    // leaves out untouched. A container without a task is a record that does
    // not run.
    CallResult Inspect(const std::string& id, Engine::ContainerInfo& out);
    // True when the candidate of a cgroup (engine Containerd) is a container
    // of a watched namespace: of its namespace when the path names one, else
    // of any. Both answers are remembered (bounded); a failure to ask is
    // neither remembered nor true. Other engines' candidates are false.
    bool Confirm(const SDK::ProcessUtils::CgroupContainer& candidate);

    // Starts the event thread ("containerd_events"): it subscribes, hands a
    // StreamOpen notice (afterLoss once an earlier stream broke or could not
    // be opened: reconcile) and then each event of a watched namespace, and
    // after a loss waits (see the options' back-off) and subscribes again.
    // Events: /tasks/start → "start" (with the pid and the event's time),
    // /tasks/exit of the main process → "die" (an exec's exit is nothing),
    // /containers/delete → "destroy"; other topics hand nothing. False when
    // started before or the thread could not be made.
    bool Start(Handoff handoff);
    // Ends the stream or the wait and joins the thread within milliseconds;
    // no notice is handed over once it returned. Safe more than once; not
    // from the hand-off.
    void Stop();

    // The Docker-shaped event of one containerd event, or a null value when
    // the event hands nothing (see Start). Pure: the thread's mapping.
    static Json::Value EventOf(const Event& event);
    // An RFC 3339 UTC time with nanoseconds ("2026-01-02T03:04:05.000000006Z");
    // empty for 0.
    static std::string FormatTime(int64_t nanos);

private:
    using Key = std::pair<std::string, std::string>;  // namespace, id

    void Loop();
    void HandleEvent(const Event& event);
    // The namespace the id was last seen in; empty when none.
    std::string KnownNamespace(const std::string& id) const;
    void Remember(const std::string& ns, const std::string& id);
    void RememberAnswer(const Key& key, bool owned);
    void Forget(const std::string& ns, const std::string& id);
    std::string ImageTarget(const std::string& ns, const std::string& image);

    const EngineOptions options_;
    std::unique_ptr<Client> client_;
    std::unique_ptr<EventStream> stream_;
    Handoff handoff_;  // set by Start before the thread runs, then read by it alone
    SDK::StopSignal stop_;

    mutable std::mutex mutex_;
    State state_;                              // guarded by mutex_
    std::map<std::string, std::string> idNs_;  // id → namespace; guarded by mutex_
    std::map<Key, int64_t> startedNanos_;      // /tasks/start times; guarded by mutex_
    std::map<Key, bool> answers_;              // confirm answers; guarded by mutex_
    std::deque<Key> answerOrder_;              // oldest first; guarded by mutex_
    std::map<Key, std::string> imageTargets_;  // (namespace, image) → digest; guarded by mutex_
    std::mutex threadMutex_;
    std::thread thread_;    // guarded by threadMutex_
    bool started_ = false;  // guarded by threadMutex_
};

}  // namespace Containerd
