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
// inspection failed (InspectionRetries) with its schedule run, its budget per
// pass and its gauge. It asks through the inspection handed in and hands a
// container that came back, with its remembered living processes, to the
// acceptance handed in; it knows neither the cache nor the process table, so
// each engine can own one. Its owner's thread only; nothing here is locked
// (other threads read the counters, never the set).
class InspectionRetrier {
public:
    using Process = InspectionRetries::Process;
    // The most time one step spends on retried inspections before the pass
    // goes on: one request deadline.
    static constexpr int64_t kBudgetMs = SDK::DockerClient::kDeadlineMs;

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
    // Inspects (and stores) containerId once.
    using Inspect = std::function<Attempt(const std::string& containerId)>;
    // A container that came back: its record, whether this attempt stored
    // it, and its remembered processes still alive, in pid order. It has
    // left the set already.
    using Accept = std::function<void(const std::string& containerId, const std::shared_ptr<ContainerInfo>& record,
                                      bool added, std::vector<Process> remembered)>;
    // The current time in milliseconds.
    using Clock = std::function<int64_t()>;

    // An empty set that retries through inspect, hands back through accept,
    // reads the time from now (by default SDK::TimeUtils'
    // GetCurrentTimestampMS), asks alive whether a remembered process still
    // runs (InspectionRetries' default when empty), and counts into counters
    // (nowhere when null; the owner keeps them alive as long as this).
    InspectionRetrier(Inspect inspect, Accept accept, ModuleCounters* counters, Clock now = Clock(),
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
    // Remembers listed containers that could not be inspected, without any
    // process, all due from the same now. Sets the gauge.
    void RememberListed(const std::vector<std::string>& containerIds);

    // Also publishes the set's size as the RetriesPending gauge of
    // engineCounters (the engine's own; null: nowhere). The owner's counters
    // then hold the sum over every retrier that counts into them.
    void SetEngineCounters(ModuleCounters* engineCounters) { engineCounters_ = engineCounters; }

    // True while containerId waits in the set.
    bool Contains(const std::string& containerId) const { return pending_.Contains(containerId); }
    // The earliest time at which Step has work; -1 for an empty set.
    int64_t NextDueMs() const { return pending_.NextDueMs(); }
    // The set as it stands (schedules, remembered processes).
    const InspectionRetries& Pending() const { return pending_; }

    // The containers that are due are inspected again, earliest due first.
    // One that comes back leaves the set and goes to accept; one the engine
    // does not know, or that is refused, leaves it and its processes are
    // counted as ProcessesWithoutContainer; any other failure waits for its
    // next, longer back-off. The step ends after an attempt that ran into
    // the request deadline, or once it has spent kBudgetMs. Sets the gauge.
    void Step();

private:
    // Publishes the size of the set as RetriesPending.
    void NotePending();
    // Forgets containerId and counts its living processes as given up.
    void GiveUp(const std::string& containerId);

    Inspect inspect_;
    Accept accept_;
    ModuleCounters* counters_ = nullptr;
    ModuleCounters* engineCounters_ = nullptr;
    // The size last added to the owner's gauge.
    std::uint64_t published_ = 0;
    Clock now_;
    InspectionRetries pending_;
};

}  // namespace Engine
