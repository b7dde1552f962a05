// First inspections off the collection thread: a container's record is asked
// of its engine's worker, its processes wait for it in arrival order, and the
// record that comes back is stored and announced here, before them.
#include "ContainerTask.h"

#include <map>
#include <mutex>
#include <utility>

#include "Announcement.h"
#include "InspectionDoneMessage.h"
#include "ModuleLog.h"
#include "sdk/NamespaceUtils.h"

namespace Engine {

std::unique_ptr<InspectionWorker> ContainerTask::MakeWorker(ContainerRuntime& runtime)
{
    ContainerRuntime* engine = &runtime;
    return std::make_unique<InspectionWorker>(
        runtime.Name(),
        [this, engine](const std::string& containerId) {
            // The fetch touches nothing of the cache but its counters.
            InspectionWorker::Result result;
            auto record = std::make_shared<ContainerInfo>();
            if (cache.FetchRecord(*engine, containerId, *record, result.outcome)) {
                // Mode resolution then finds the parents it needs without
                // asking the engine on the collection thread.
                cache.FetchParents(*engine, containerId, *record, result.parents);
                result.record = std::move(record);
            }
            return result;
        },
        // A wake-up the task cannot take (it was cancelled) loses nothing:
        // every pass takes the results too.
        [this] { (void)EnqueueMsg(std::make_shared<InspectionDoneMessage>()); });
}

bool ContainerTask::AskRecord(TaskRuntimes::Slot& slot, const std::string& containerId)
{
    if (waiting.Contains(containerId)) {
        return true;
    }
    if (!slot.worker) {
        return false;
    }
    const InspectionWorker::Admission admission = slot.worker->Ask(containerId);
    if (admission != InspectionWorker::Admission::Queued && admission != InspectionWorker::Admission::Pending) {
        return false;
    }
    waiting.Begin(containerId);
    return true;
}

void ContainerTask::WaitForRecord(TaskRuntimes::Slot& slot, const std::string& containerId,
                                  const ProcsMessage::procInfo& info)
{
    using Counter = ModuleCounters::Counter;
    if (!waiting.Contains(containerId)) {
        if (cache.RefuseIfFull(containerId)) {
            CONTAINER_LOG_DEBUG("add container failed: the cache is full, %s is not stored", containerId);
            counters.Add(Counter::ProcessesWithoutContainer);
            return;
        }
        if (slot.retries->HeldBack(containerId)) {
            // It keeps failing while the retry set is full: its back-off
            // holds, and the engine is not asked for each of its processes.
            counters.Add(Counter::ProcessesWithoutContainer);
            return;
        }
        if (!AskRecord(slot, containerId)) {
            // The worker has enough to do: the retry set takes the process.
            slot.retries->Remember(containerId, &info);
            return;
        }
    }
    if (!waiting.Add(containerId, info)) {
        counters.Add(Counter::ProcessesWithoutContainer);
    }
}

void ContainerTask::WaitForRenewal(TaskRuntimes::Slot& slot, const std::string& containerId,
                                   const ProcsMessage::procInfo& info)
{
    if (!waiting.Contains(containerId) && !AskRecord(slot, containerId)) {
        // The worker takes no more now: admitted with the record there is,
        // as when a renewal fails.
        if (AdmitContainer(containerId, static_cast<int>(info.pid), nullptr, slot.runtime.get())) {
            StoreOrPostpone(&info, containerId);
        } else {
            counters.Add(ModuleCounters::Counter::ProcessesWithoutContainer);
        }
        return;
    }
    if (!waiting.Add(containerId, info)) {
        counters.Add(ModuleCounters::Counter::ProcessesWithoutContainer);
    }
}

void ContainerTask::TakeInspections()
{
    for (TaskRuntimes::Slot& slot : runtimes.Slots()) {
        if (!slot.worker) {
            continue;
        }
        for (InspectionWorker::Result& result : slot.worker->TakeResults()) {
            TakeInspected(slot, std::move(result));
        }
        for (const InspectionWorker::Reply& reply : slot.worker->TakeReplies()) {
            reply();
        }
    }
}

std::size_t ContainerTask::InspectionsUnderWay() const
{
    return runtimes.OutstandingInspections();
}

void ContainerTask::TakeInspected(TaskRuntimes::Slot& slot, InspectionWorker::Result result)
{
    const std::string& containerId = result.containerId;
    std::shared_ptr<ContainerInfo> cached;
    if (!slot.retries->IsAsked(containerId) && cache.GetContainer(containerId, cached)) {
        TakeRenewal(slot, containerId, cached, std::move(result.record), result.parents);
        return;
    }
    InspectionRetrier::Attempt attempt;
    attempt.outcome = result.outcome;
    if (result.record) {
        attempt.added = cache.StoreFetched(containerId, std::move(result.record), attempt.record, slot.runtime.get(),
                                           &result.parents);
        attempt.refused = attempt.added && !attempt.record;
    }
    if (slot.retries->IsAsked(containerId)) {
        slot.retries->Complete(containerId, attempt);
        // Nothing waits for a retried container; should something, it
        // follows now as a later event would.
        for (const WaitingProcesses::Process& process : waiting.Finish(containerId)) {
            CreateProcessRealtime(process.get());
        }
        return;
    }
    const std::vector<WaitingProcesses::Process> processes = waiting.Finish(containerId);
    if (attempt.refused) {
        counters.Add(ModuleCounters::Counter::ProcessesWithoutContainer, processes.size());
        return;
    }
    if (!attempt.record) {
        CONTAINER_LOG_DEBUG("add container failed: the inspection of %s failed (%s), %d processes waited for it",
                            containerId, std::string(SDK::DockerClient::OutcomeName(attempt.outcome)),
                            static_cast<int>(processes.size()));
        slot.retries->RememberFailed(containerId, processes, attempt.outcome);
        return;
    }
    if (processes.empty()) {
        // Asked by the engine's start event, or every process that waited
        // has ended: the container is announced all the same, since a later
        // process of it must not come before it.
        if (attempt.added && !attempt.record->running) {
            // Started, stopped again before it was inspected: told once a
            // process of it runs, never announced running meanwhile.
            cache.unannounced.insert(containerId);
            return;
        }
        const bool unannounced = cache.TakeUnannounced(containerId);
        MarkRunning(attempt.record, 0, attempt.record->running, attempt.added || unannounced);
        return;
    }
    // The first process takes the road its event would have taken had the
    // record been cached (the container announced first); the others follow
    // as events of a known container, in the order they came.
    AcceptProcess(processes.front().get(), containerId, attempt.record, attempt.added);
    for (std::size_t i = 1; i < processes.size(); ++i) {
        CreateProcessRealtime(processes[i].get());
    }
}

void ContainerTask::TakeRenewal(TaskRuntimes::Slot& slot, const std::string& containerId,
                                const std::shared_ptr<ContainerInfo>& cached, std::shared_ptr<ContainerInfo> fetched,
                                const ContainerCache::ParentRecords& parents)
{
    // Records are read here, on their only writer's thread; fetched is not
    // shared yet.
    std::shared_ptr<ContainerInfo> record = cached;
    if (!cached->running && fetched && fetched->startedAt != cached->startedAt) {
        // Restarted while its record said it did not run: the new record,
        // with the new sandbox and ports, takes the old one's place.
        cache.FollowModes(containerId, *fetched, slot.runtime.get(), &parents);
        CONTAINER_LOG_DEBUG("container %s was restarted; its record is renewed", containerId);
        cache.ReplaceContainer(containerId, fetched);
        record = std::move(fetched);
    }
    const std::vector<WaitingProcesses::Process> processes = waiting.Finish(containerId);
    if (processes.empty()) {
        // Asked by a start event and stored meanwhile by another path: told
        // as that start tells a known container. A renewal whose processes
        // all ended announces nothing.
        if (cached->running) {
            MarkRunning(record, 0, true, cache.TakeUnannounced(containerId));
        }
        return;
    }
    // The first process announces the container as its event would have,
    // had the record been at hand (running again when it did not run); the
    // others follow as events of a running container, in the order they came.
    const ProcsMessage::procInfo* first = processes.front().get();
    const bool unannounced = cache.TakeUnannounced(containerId);
    MarkRunning(record, static_cast<int>(first->pid), cached->running, unannounced);
    StoreOrPostpone(first, containerId);
    for (std::size_t i = 1; i < processes.size(); ++i) {
        CreateProcessRealtime(processes[i].get());
    }
}

std::shared_ptr<ContainerInfo> ContainerTask::AdmitContainer(const std::string& containerId, int pid, bool* addedOut,
                                                             ContainerRuntime* runtime)
{
    if (addedOut != nullptr) {
        *addedOut = false;
    }
    std::shared_ptr<ContainerInfo> record;
    if (!cache.GetContainer(containerId, record)) {
        // A new container is asked of its engine's worker: stored and
        // announced when its record comes back (TakeInspected).
        TaskRuntimes::Slot* slot = runtime != nullptr ? runtimes.Of(runtime) : runtimes.First();
        if (slot == nullptr || cache.RefuseIfFull(containerId) || !AskRecord(*slot, containerId)) {
            CONTAINER_LOG_DEBUG("%s", std::string("add container failed"));
        }
        return nullptr;
    }
    // Records are revised (ContainerCache::Revise), never written in place.
    // One that did not run was renewed by the worker first where the intake
    // could ask it (TakeRenewal).
    const bool wasRunning = record->running;
    // A parent stored by mode resolution was announced to nobody: its first
    // accepted process announces it, as new, before the process itself.
    const bool unannounced = cache.TakeUnannounced(containerId);
    return MarkRunning(record, pid, wasRunning, unannounced);
}

std::shared_ptr<ContainerInfo> ContainerTask::MarkRunning(std::shared_ptr<ContainerInfo> record, int pid,
                                                          bool wasRunning, bool asNew)
{
    // A container that runs again may have new namespaces; one whose map is
    // still empty (its main process could not be read, or it was stored
    // before) tries each of its processes until one can be read.
    if (!wasRunning || record->namespaces.empty()) {
        const int from = pid > 0 ? pid : record->mainPid;
        // The query replaces the whole map; on failure the old one stays.
        std::map<std::string, std::string> namespaces;
        const int result = from > 0 ? SDK::NamespaceUtils::GetProcessNamespace(from, namespaces) : -1;
        if (result < 0 && from > 0) {
            CONTAINER_LOG_WARNING("get container namespace failed. pid:%d, container:%s", from, record->name);
        }
        record = cache.Revise(record->containerId, record, [&](ContainerInfo& revised) {
            revised.running = true;
            if (result >= 0) {
                revised.namespaces = std::move(namespaces);
            }
        });
    }
    if (!wasRunning || asNew) {
        Announcement::ToSubscribers(*this, asNew, record, &counters);
    }
    return record;
}

}  // namespace Engine
