#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ContainerInfo.h"
#include "InspectionRetries.h"
#include "ModuleCounters.h"
#include "process_collect/ProcsMessage.h"
#include "sdk/DockerClient.h"

namespace Engine {

// The retried inspections of one engine: the set of containers whose
// inspection failed (InspectionRetries) with its schedule run and its gauge.
// A step hands the due containers to the ask handed in (the engine's worker,
// which answers later); the owner hands each answer to Complete, which hands
// a container that came back, with its remembered living processes, to the
// acceptance handed in. It knows neither the cache nor the process table, so
// each engine can own one. Its owner's thread only; nothing here is locked
// (other threads read the counters, never the set).
class InspectionRetrier {
public:
    using Process = InspectionRetries::Process;
    // How one attempt went.
    struct Attempt {
        // The container's record (new or cached); null when none came.
        std::shared_ptr<ContainerInfo> record;
        // With a record: this attempt stored it, so nobody was told of it.
        bool added = false;
        // No record because the container was refused (a full cache), not
        // because the engine failed.
        bool refused = false;
        // No record and not refused: how the inspection failed.
        SDK::DockerClient::Outcome outcome = SDK::DockerClient::Outcome::Ok;
    };
    // How asking for an attempt went.
    enum class Asked {
        Yes,      // under way: its answer comes to Complete later
        Busy,     // not now: the engine's worker has a full queue
        Refused,  // never: the cache is full, so no record could be stored
    };
    // Asks for one attempt for containerId.
    using Ask = std::function<Asked(const std::string& containerId)>;
    // A container that came back: its record, whether this attempt stored
    // it, and its remembered processes still alive, in pid order. It has
    // left the set already.
    using Accept = std::function<void(const std::string& containerId, const std::shared_ptr<ContainerInfo>& record,
                                      bool added, std::vector<Process> remembered)>;
    // The current time in milliseconds.
    using Clock = std::function<int64_t()>;

    // An empty set that retries through ask, hands back through accept,
    // reads the time from now (by default SDK::TimeUtils'
    // GetCurrentTimestampMS), asks alive whether a remembered process still
    // runs (InspectionRetries' default when empty), and counts into counters
    // (nowhere when null; the owner keeps them alive as long as this).
    InspectionRetrier(Ask ask, Accept accept, ModuleCounters* counters, Clock now = Clock(),
                      InspectionRetries::Liveness alive = InspectionRetries::Liveness());
    InspectionRetrier(const InspectionRetrier&) = delete;
    InspectionRetrier& operator=(const InspectionRetrier&) = delete;

    // Remembers containerId, whose inspection failed, with a copy of the
    // process that brought it (null: none known), first attempt due
    // InspectionRetries::kFirstDelayMs from now; a container in the set
    // already keeps its schedule and gains the process. A process whose
    // container finds the set full is given up and counted as
    // ProcessesWithoutContainer. Sets the gauge RetriesPending.
    InspectionRetries::Admission Remember(const std::string& containerId, const ProcsMessage::procInfo* info);
    // A first inspection of containerId failed with outcome: its processes
    // (in the order they came) are remembered as Remember does, except when
    // the engine does not know it (NotFound) or none of them is known (then
    // nothing is retried, and only the processes are counted as
    // ProcessesWithoutContainer). When the set is full the container is held
    // back instead (InspectionRetries::HoldBack, once per failure).
    void RememberFailed(const std::string& containerId, const std::vector<Process>& processes,
                        SDK::DockerClient::Outcome outcome);
    // True while containerId, which found the set full, is held back: its
    // process events are given up without asking the engine.
    bool HeldBack(const std::string& containerId) const { return pending_.HeldBack(containerId, now_()); }
    // Remembers listed containers that could not be inspected, without any
    // process, all due from the same now. Sets the gauge.
    void RememberListed(const std::vector<std::string>& containerIds);

    // Also publishes the set's size as the RetriesPending gauge of
    // engineCounters (the engine's own; null: nowhere). The owner's counters
    // then hold the sum over every retrier that counts into them.
    void SetEngineCounters(ModuleCounters* engineCounters) { engineCounters_ = engineCounters; }

    // True while containerId waits in the set.
    bool Contains(const std::string& containerId) const { return pending_.Contains(containerId); }
    // True while an attempt for containerId is asked and not yet Complete.
    bool IsAsked(const std::string& containerId) const { return pending_.IsAsked(containerId); }
    // The earliest time at which Step has work; -1 for an empty set.
    int64_t NextDueMs() const { return pending_.NextDueMs(); }
    // The set as it stands (schedules, remembered processes).
    const InspectionRetries& Pending() const { return pending_; }

    // The containers that are due are asked for, earliest due first; the
    // step never waits for an answer. One that cannot be asked now waits
    // for its delay again, without doubling it; one refused leaves the set
    // and its processes are counted as ProcessesWithoutContainer. Sets the
    // gauge.
    void Step();
    // The answer to an attempt asked for containerId: a container that came
    // back leaves the set and goes to accept; one the engine does not know,
    // or that is refused, leaves it and its processes are counted as
    // ProcessesWithoutContainer; any other failure waits for its next,
    // longer back-off (the same one when the client held the request back).
    // Nothing for a container without an attempt under way. Sets the gauge.
    void Complete(const std::string& containerId, const Attempt& attempt);

private:
    // Publishes the size of the set as RetriesPending.
    void NotePending();
    // Forgets containerId and counts its living processes as given up.
    void GiveUp(const std::string& containerId);

    Ask ask_;
    Accept accept_;
    ModuleCounters* counters_ = nullptr;
    ModuleCounters* engineCounters_ = nullptr;
    // The size last added to the owner's gauge.
    std::uint64_t published_ = 0;
    Clock now_;
    InspectionRetries pending_;
};

}  // namespace Engine
