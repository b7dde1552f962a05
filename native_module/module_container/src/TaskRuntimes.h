#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "ContainerRuntime.h"
#include "InspectionRetrier.h"
#include "InspectionWorker.h"
#include "RuntimeProber.h"
#include "sdk/ProcessUtils.h"

namespace Engine {

// The engines of the collection task, one slot each: the runtime, its
// inspection worker (the thread that asks it for records, when the task
// hands in a maker), its retried inspections, its event stream and whether
// its containers were listed into the cache. The first engine's retries are the task's own
// retrier (handed in); every other engine gets one of its own from the
// maker, so one engine's back-off never delays another's. Every engine but
// Docker (whose test is the report's own) gets a prober when the task hands
// in cameUp: its tests run off the collection thread (RuntimeProber).
//
// Threads: the slots change (Use) and are looked up on the collection
// thread only; Describe may run on any thread.
class TaskRuntimes {
public:
    struct Slot {
        std::unique_ptr<ContainerRuntime> runtime;
        InspectionRetrier* retries = nullptr;
        std::unique_ptr<InspectionRetrier> ownRetries;
        // Fetches its records off the collection thread; null without a
        // maker.
        std::unique_ptr<InspectionWorker> worker;
        std::unique_ptr<ContainerRuntime::EventSource> events;
        // Tests the engine on a thread of its own; null for Docker.
        std::unique_ptr<RuntimeProber> prober;
        // Its running containers were taken into the cache.
        bool listed = false;
        // The cycle's refresh of its entries was asked of its worker and
        // its answer not yet applied: the next cycle asks no other.
        bool refreshing = false;
    };
    using RetrierMaker = std::function<std::unique_ptr<InspectionRetrier>(ContainerRuntime& runtime)>;
    using WorkerMaker = std::function<std::unique_ptr<InspectionWorker>(ContainerRuntime& runtime)>;

    TaskRuntimes(InspectionRetrier& first, RetrierMaker maker, RuntimeProber::CameUp cameUp = {},
                 WorkerMaker workers = {});
    ~TaskRuntimes();
    TaskRuntimes(const TaskRuntimes&) = delete;
    TaskRuntimes& operator=(const TaskRuntimes&) = delete;

    // Puts runtimes in place of the slots there were (their event sources
    // are stopped first), in this order. Before collection starts.
    void Use(std::vector<std::unique_ptr<ContainerRuntime>> runtimes);
    // Moves the runtimes out, leaving no slot (their event sources stopped).
    std::vector<std::unique_ptr<ContainerRuntime>> Release();

    std::vector<Slot>& Slots() { return slots_; }
    std::vector<ContainerRuntime*> Runtimes() const;
    // The slot of runtime, of the engine named (empty: the first), of the
    // first engine of kind; null when there is none.
    Slot* Of(const ContainerRuntime* runtime);
    Slot* Named(const std::string& name);
    Slot* OfKind(ContainerRuntime::Kind kind);
    // The engine whose containers a cgroup of that form names; null when no
    // engine of the task claims it.
    Slot* ForCgroup(SDK::ProcessUtils::CgroupEngine engine);
    Slot* First() { return slots_.empty() ? nullptr : &slots_.front(); }

    // Stops every event source and every inspection worker, within
    // milliseconds (a request under way is given up), and every prober
    // (after the test it runs, at most the client's deadline).
    void StopEvents();
    // Tests every engine but skip: through its prober (the outcome comes
    // later, in its Status), or here for one without a prober.
    void TestEngines(const Slot* skip);
    // The earliest retry due over every engine; -1 when none waits.
    int64_t NextRetryDueMs() const;
    // Runs every engine's retry step.
    void StepRetries();
    // Inspections asked of the workers whose results were not taken yet.
    std::size_t OutstandingInspections() const;
    // Each engine's Describe with its own counters: inspections,
    // inspections_failed, inspections_timed_out, containers_stored,
    // event_stream_reconnects, retries_pending. Any thread.
    Json::Value Describe() const;

private:
    InspectionRetrier& first_;
    RetrierMaker maker_;
    RuntimeProber::CameUp cameUp_;
    WorkerMaker workers_;
    std::vector<Slot> slots_;
    // Guards slots_ against Describe while Use or Release changes them.
    mutable std::mutex mutex_;
};

}  // namespace Engine
