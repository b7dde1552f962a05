#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "EngineEventReader.h"
#include "ModuleCounters.h"
#include "sdk/DockerClient.h"
#include "sdk/ProcessUtils.h"

namespace Engine {

struct ContainerInfo;

// One container engine of the host (Docker, Podman, containerd): what the
// collection task, the cache, the retries and the event stream need of an
// engine, whatever protocol it speaks. The collection task owns one object
// per engine and hands it to what inspects, refreshes, retries and streams
// that engine's containers, so that no request meant for one engine goes to
// another, and a hung or absent engine delays only its own work.
//
// The contract every engine keeps:
// - Threads. Kind, Name and Socket are fixed at construction; Status,
//   Describe and Counters may be read on any thread. Inspect and
//   CompleteRecord run on the engine's inspection worker, one call at a time
//   (and, for the initial fill and renewals, on the collection task's
//   thread). Every other operation runs on the collection task's thread,
//   except Probe, which the event source may also call on its own thread
//   (it is locked). The event source
//   reads on a thread of its own and only queues through the hand-off.
// - Blocking. Each operation that asks the engine is bounded by the engine
//   client's deadline; an engine that does not answer makes it fail (and
//   later requests fail at once while the engine counts as down), never hang.
// - Failures are results, never exceptions: false, or an Outcome, with at
//   most one log line. Bad answers (broken JSON, a hostile document) fail
//   the one operation.
// - Records. Inspect fills a record from the engine's document as the
//   engine gives it; CompleteRecord then sets "runtime" to Name() and adds
//   what the engine keeps elsewhere (Podman's pod). Anything the engine
//   leaves empty stays empty. A record the cache stored is never changed
//   by the runtime.
class ContainerRuntime {
public:
    enum class Kind { Docker, Podman, Containerd };
    using Outcome = SDK::DockerClient::Outcome;
    using Notice = EngineEventReader::Notice;
    using Handoff = EngineEventReader::Handoff;

    // What the last probe learned.
    struct State {
        bool answers = false;  // the engine answered the last probe
        bool everAnswered = false;
        std::string version;     // the engine's version; empty when none
        std::string apiVersion;  // the version of the API it was asked through
        // The service on the socket is not of this kind (Docker's socket
        // served by Podman, or the other way round).
        bool podmanService = false;
    };

    // What the engine says of a container it was asked about by id.
    enum class Presence {
        Running,
        Stopped,  // it knows the container, which does not run
        Gone,     // it does not know the id (any more)
        Unknown,  // it could not be asked
    };

    // The engine's event stream: Start begins reading on a thread of its
    // own, each notice handed over as EngineEventReader hands them over
    // (StreamOpen, afterLoss after a break; Event with an object holding
    // "Action" among "start", "die", "destroy", "rename" in the engine's own
    // spelling and "id"); Stop ends it within milliseconds, after which no
    // notice is handed over. Stop is safe more than once.
    class EventSource {
    public:
        virtual ~EventSource() = default;
        virtual bool Start() = 0;
        virtual void Stop() = 0;
    };

    ContainerRuntime(Kind kind, std::string socket);
    virtual ~ContainerRuntime();
    ContainerRuntime(const ContainerRuntime&) = delete;
    ContainerRuntime& operator=(const ContainerRuntime&) = delete;

    Kind GetKind() const { return kind_; }
    // "docker", "podman", "containerd": the record's runtime and the reports'
    // name.
    const char* Name() const { return KindName(kind_); }
    const std::string& Socket() const { return socket_; }

    // Asks the engine for its version (AskState) and keeps the answer. True
    // when the engine answers now and did not at the previous probe: an
    // engine that came up late or came back. One information line when it
    // starts and when it stops answering, and one warning when the service
    // on the socket is not of this kind.
    bool Probe();
    // The report's test (Answers) kept as the state: an engine that answers
    // it and did not before is asked its version too. True when it answers.
    bool Check();
    // Notes what a test of another kind learned, with the same lines as
    // Probe; keeps the version.
    void NoteAnswers(bool answers);
    State Status() const;
    // {"kind","socket","answers","version","apiVersion"} for the stats
    // report and the runtimes query.
    Json::Value Describe() const;
    // This engine's share of the module's counters: inspections (made,
    // failed, timed out), stores, the event stream's reconnects and the
    // retries pending. Any thread.
    ModuleCounters& Counters() { return counters_; }
    const ModuleCounters& Counters() const { return counters_; }

    // True when the engine answers the cheap test the report rule uses.
    virtual bool Answers() = 0;
    // The ids of the containers the engine runs now; false when it could not
    // be asked (ids then unchanged).
    virtual bool ListRunning(std::vector<std::string>& ids) = 0;
    // The record of the container reference (an id, or a name where the
    // engine has names), as the engine's document gives it; true with the
    // record, false with outcome telling how it failed (NotFound: the engine
    // does not know it).
    virtual bool Inspect(const std::string& reference, ContainerInfo& record, Outcome& outcome) = 0;
    // Completes a record this engine inspected (see the class comment).
    // False when something the engine keeps elsewhere could not be asked;
    // the record is still valid.
    virtual bool CompleteRecord(ContainerInfo& info) const = 0;
    // Where the engine stands with containerId (the reconciliation after a
    // lost stream).
    virtual Presence StateOf(const std::string& containerId) = 0;
    // True when a process whose cgroup has that engine's form belongs to
    // this engine's containers.
    virtual bool OwnsCgroup(SDK::ProcessUtils::CgroupEngine engine) const = 0;
    // True when a cgroup's candidate of a form this engine owns names one of
    // its containers. The Docker API's engines name full 64-hex ids in forms
    // of their own, so every candidate is theirs; an engine whose forms a host
    // folder could take (containerd's "/<namespace>/<id>") asks first. A
    // refused candidate is a process without container, asked of no engine.
    virtual bool Confirm(const SDK::ProcessUtils::CgroupContainer& candidate) { return true; }
    // The event stream of this engine, not yet started, handing over through
    // handoff (see EventSource). Null when the engine has none.
    virtual std::unique_ptr<EventSource> MakeEventSource(Handoff handoff) = 0;

    static const char* KindName(Kind kind);

protected:
    // One question to the engine: whether it answers, and its version.
    virtual State AskState() = 0;

private:
    // Keeps probed (everAnswered folded in) and logs the change; true when
    // the engine came up.
    bool Keep(State probed);

    const Kind kind_;
    const std::string socket_;
    ModuleCounters counters_;
    mutable std::mutex mutex_;
    State state_;  // guarded by mutex_
};

}  // namespace Engine
