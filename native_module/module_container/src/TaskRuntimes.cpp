/*
 * Holds one slot per engine and ties together the helpers that work on its runtime. Use builds the
 * slots, the lookups hand out pointers into slots_, and Release takes the runtimes back out. Such
 * a pointer is valid only until the next Use or Release. Both stop the background helpers before
 * touching the slots, because those helpers work with the runtimes. The mutex covers only the
 * replacement of slots_ and Describe; the other methods rely on running on the thread that changes
 * the slots.
 */
#include "TaskRuntimes.h"

#include <utility>

namespace Engine {

namespace {

// The counters of an engine that the reports give per engine.
constexpr ModuleCounters::Counter kEngineCounters[] = {
    ModuleCounters::Counter::Inspections,           ModuleCounters::Counter::InspectionsFailed,
    ModuleCounters::Counter::InspectionsTimedOut,   ModuleCounters::Counter::ContainersStored,
    ModuleCounters::Counter::EventStreamReconnects, ModuleCounters::Counter::RetriesPending,
};

}  // namespace

TaskRuntimes::TaskRuntimes(InspectionRetrier& first, RetrierMaker maker, RuntimeProber::CameUp cameUp,
                           WorkerMaker workers)
    : first_(first), maker_(std::move(maker)), cameUp_(std::move(cameUp)), workers_(std::move(workers))
{
}

TaskRuntimes::~TaskRuntimes()
{
    StopEvents();
}

void TaskRuntimes::Use(std::vector<std::unique_ptr<ContainerRuntime>> runtimes)
{
    StopEvents();
    // Built aside and swapped in at the end, so that Describe sees either the old slots or the new
    // ones, never a half-filled list.
    std::vector<Slot> slots;
    for (auto& runtime : runtimes) {
        if (!runtime) {
            continue;
        }
        Slot slot;
        // Tests the slots made so far, not the input position: when the first runtime is null and
        // skipped, the next one still gets the task's own retrier.
        if (slots.empty()) {
            slot.retries = &first_;
        } else {
            slot.ownRetries = maker_(*runtime);
            slot.retries = slot.ownRetries.get();
        }
        slot.retries->SetEngineCounters(&runtime->Counters());
        if (workers_) {
            slot.worker = workers_(*runtime);
        }
        if (cameUp_ && runtime->GetKind() != ContainerRuntime::Kind::Docker) {
            slot.prober = std::make_unique<RuntimeProber>(*runtime, cameUp_);
        }
        // Moving the pointer does not move the runtime itself, so the references and the counters'
        // address given out above stay valid.
        slot.runtime = std::move(runtime);
        slots.push_back(std::move(slot));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    slots_ = std::move(slots);
}

std::vector<std::unique_ptr<ContainerRuntime>> TaskRuntimes::Release()
{
    StopEvents();
    std::vector<Slot> slots;
    {
        // The lock is held just for the swap; the helpers left in the slots are destroyed at the
        // end of the function, without blocking Describe.
        std::lock_guard<std::mutex> lock(mutex_);
        slots.swap(slots_);
    }
    std::vector<std::unique_ptr<ContainerRuntime>> runtimes;
    for (Slot& slot : slots) {
        // The counters belong to the runtime, which leaves with the caller, while the first
        // retrier outlives the slot; it must not keep their address.
        slot.retries->SetEngineCounters(nullptr);
        runtimes.push_back(std::move(slot.runtime));
    }
    return runtimes;
}

std::vector<ContainerRuntime*> TaskRuntimes::Runtimes() const
{
    std::vector<ContainerRuntime*> runtimes;
    for (const Slot& slot : slots_) {
        runtimes.push_back(slot.runtime.get());
    }
    return runtimes;
}

TaskRuntimes::Slot* TaskRuntimes::Of(const ContainerRuntime* runtime)
{
    for (Slot& slot : slots_) {
        if (slot.runtime.get() == runtime) {
            return &slot;
        }
    }
    return nullptr;
}

TaskRuntimes::Slot* TaskRuntimes::Named(const std::string& name)
{
    if (name.empty()) {
        // An empty name means the first engine, which is null when there are no slots.
        return First();
    }
    for (Slot& slot : slots_) {
        if (name == slot.runtime->Name()) {
            return &slot;
        }
    }
    return nullptr;
}

TaskRuntimes::Slot* TaskRuntimes::OfKind(ContainerRuntime::Kind kind)
{
    for (Slot& slot : slots_) {
        if (slot.runtime->GetKind() == kind) {
            return &slot;
        }
    }
    return nullptr;
}

TaskRuntimes::Slot* TaskRuntimes::ForCgroup(SDK::ProcessUtils::CgroupEngine engine)
{
    for (Slot& slot : slots_) {
        if (slot.runtime->OwnsCgroup(engine)) {
            return &slot;
        }
    }
    return nullptr;
}

void TaskRuntimes::StopEvents()
{
    // Goes in three rounds over all slots: every event source is stopped before the first worker,
    // and every worker before the first prober. The probers come last because stopping one can
    // wait for a running test, and that wait should not hold up the others. The objects stay in
    // their slots, so a second call stops them again.
    for (Slot& slot : slots_) {
        if (slot.events) {
            slot.events->Stop();
        }
    }
    for (Slot& slot : slots_) {
        if (slot.worker) {
            slot.worker->Stop();
        }
    }
    for (Slot& slot : slots_) {
        if (slot.prober) {
            slot.prober->Stop();
        }
    }
}

void TaskRuntimes::TestEngines(const Slot* skip)
{
    for (Slot& slot : slots_) {
        // Compared by address, so skip must point into slots_; null skips nothing.
        if (&slot == skip) {
            continue;
        }
        if (slot.prober) {
            slot.prober->Request();
        } else {
            // Without a prober the test runs on the caller's thread, which waits for its outcome.
            slot.runtime->Check();
        }
    }
}

int64_t TaskRuntimes::NextRetryDueMs() const
{
    int64_t due = -1;
    for (const Slot& slot : slots_) {
        const int64_t next = slot.retries->NextDueMs();
        // A negative answer means that the slot has no retry waiting, and due < 0 that none was
        // found yet. Answers of -1, 500 and 200 give 200: the first is passed over, the second
        // taken, the third is earlier.
        if (next >= 0 && (due < 0 || next < due)) {
            due = next;
        }
    }
    return due;
}

void TaskRuntimes::StepRetries()
{
    for (Slot& slot : slots_) {
        slot.retries->Step();
    }
}

std::size_t TaskRuntimes::OutstandingInspections() const
{
    std::size_t outstanding = 0;
    for (const Slot& slot : slots_) {
        outstanding += slot.worker ? slot.worker->Outstanding() : 0;
    }
    return outstanding;
}

Json::Value TaskRuntimes::Describe() const
{
    Json::Value out(Json::arrayValue);
    // Keeps Use and Release from replacing the slots during the walk, as this may run on another
    // thread.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Slot& slot : slots_) {
        Json::Value entry = slot.runtime->Describe();
        for (const ModuleCounters::Counter counter : kEngineCounters) {
            entry[ModuleCounters::Key(counter)] =
                Json::Value(static_cast<Json::UInt64>(slot.runtime->Counters().Get(counter)));
        }
        out.append(entry);
    }
    return out;
}

}  // namespace Engine
