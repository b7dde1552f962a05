// Process intake: the process events, their attribution to containers, the
// initial scan of the full process map, and the hand-over of processes to
// the postponed-process task.
#include "ContainerTask.h"

#include <unistd.h>

#include <map>
#include <utility>

#include "Announcement.h"
#include "CpuThrottle.h"
#include "ModuleLog.h"
#include "framework/Engine.h"
#include "process_collect/ProcsFullTask.h"
#include "sdk/DockerClient.h"
#include "sdk/NamespaceUtils.h"
#include "sdk/ProcessUtils.h"

namespace Engine {

namespace {

constexpr const char* kProcsFullTask = "procs_full_task";
constexpr const char* kPostponeTask = "container_process_timer_task";

// Throttle points of the intake; one process-wide last tick per call site.
CpuThrottle intakeThrottle;
CpuThrottle scanThrottle;

}  // namespace

void ContainerTask::ProcsMessageAction(int pid, unsigned int kind, std::shared_ptr<ProcsMessage::procInfo> info)
{
    intakeThrottle.Step(__FILE__, __LINE__, GetName());
    using Counter = ModuleCounters::Counter;
    switch (kind) {
    case kProcsEventExec:
    case kProcsEventFork:
        counters.Add(kind == kProcsEventExec ? Counter::ProcessEventsExec : Counter::ProcessEventsFork);
        if (info) {
            CreateProcessRealtime(info.get());
        }
        break;
    case kProcsEventExit:
        counters.Add(Counter::ProcessEventsExit);
        processTable.Exit(pid);
        waiting.Exit(pid);
        break;
    default:
        OtherProcessEvent(kind, info);
        break;
    }
}

void ContainerTask::CreateProcessRealtime(const ProcsMessage::procInfo* info)
{
    // The shared record never changes: its texts are read in place.
    const std::string& processPath = info->processPath;
    const std::string& commName = info->commName;
    const bool direct = IsRuntimeCommand(commName);
    if (info->containerId.empty() && (!direct || processPath.empty())) {
        return;
    }

    SDK::ProcessUtils::CgroupContainer candidate{info->containerEngine, info->containerId, info->containerNamespace,
                                                 ""};
    if (candidate.id.empty()) {
        // The runtime's own programs may be asked before their cgroup is
        // set up: ask exactly once more.
        usleep(2);
        SDK::ProcessUtils::CgroupContainer container;
        if (SDK::ProcessUtils::GetContainer(info->pid, container) == 0) {
            CONTAINER_LOG_DEBUG("try again, then got container process %d %s", static_cast<int>(info->pid),
                                container.id);
        } else {
            CONTAINER_LOG_DEBUG("got containerID failed for %s %s.", processPath, commName);
        }
        if (container.id.empty()) {
            return;
        }
        candidate = std::move(container);
    }
    const std::string& containerId = candidate.id;

    // Only the engine whose cgroup form names the container is ever asked,
    // and only once it confirmed the candidate; a cached container of
    // another engine is not this cgroup's.
    TaskRuntimes::Slot* slot = runtimes.ForCgroup(candidate.engine);
    std::shared_ptr<ContainerInfo> cached;
    const bool known = slot != nullptr && cache.GetContainer(containerId, cached);
    if (slot == nullptr || (known && !cached->runtime.empty() && cached->runtime != slot->runtime->Name()) ||
        (!known && !slot->runtime->Confirm(candidate))) {
        counters.Add(ModuleCounters::Counter::ProcessesWithoutContainer);
        return;
    }
    CONTAINER_LOG_DEBUG("got container process %d %s", static_cast<int>(info->pid), processPath);
    if (slot->retries->Contains(containerId)) {
        // Its inspection is retried on its own schedule; the process waits
        // with it instead of asking the engine once more.
        slot->retries->Remember(containerId, info);
        return;
    }
    if (!known) {
        // The record is asked of the engine's worker; the process waits for
        // it in arrival order and is taken in when it comes.
        ProcsMessage::procInfo waiter = *info;
        waiter.containerId = containerId;
        waiter.containerEngine = candidate.engine;
        WaitForRecord(*slot, containerId, waiter);
        return;
    }
    if (!cached->running || waiting.Contains(containerId)) {
        // Known, but it did not run: the engine may have started it anew
        // (a restart), so its record is asked again of the worker, and its
        // processes wait for it as for a first inspection.
        ProcsMessage::procInfo waiter = *info;
        waiter.containerId = containerId;
        waiter.containerEngine = candidate.engine;
        WaitForRenewal(*slot, containerId, waiter);
        return;
    }
    bool added = false;
    if (!AdmitContainer(containerId, static_cast<int>(info->pid), &added, slot->runtime.get())) {
        counters.Add(ModuleCounters::Counter::ProcessesWithoutContainer);
        return;
    }

    StoreOrPostpone(info, containerId);
}

void ContainerTask::AcceptProcess(const ProcsMessage::procInfo* info, const std::string& containerId,
                                  const std::shared_ptr<ContainerInfo>& record, bool added)
{
    // A parent stored by mode resolution was announced to nobody: its first
    // accepted process announces it, as new, before the process itself.
    const bool unannounced = cache.TakeUnannounced(containerId);
    // running is written only on this thread, so it is read without the lock.
    MarkRunning(record, static_cast<int>(info->pid), record->running, added || unannounced);
    StoreOrPostpone(info, containerId);
}

void ContainerTask::GetAllProcesses()
{
    Framework::Engine* engine = Framework::Engine::Instance();
    if (engine == nullptr) {
        return;
    }
    // Any module may register a task under this name; only the process
    // collection module's full-scan task can answer.
    auto* fullTask = dynamic_cast<ProcsFullTask*>(engine->FindTask(kProcsFullTask));
    if (fullTask == nullptr) {
        return;
    }
    std::map<int, std::shared_ptr<ProcsMessage::procInfo>> processes;
    fullTask->GetProcsMap(processes);
    for (const auto& entry : processes) {
        scanThrottle.Step(__FILE__, __LINE__, GetName());
        if (entry.second) {
            CreateProcessInit(entry.second.get());
        }
    }
}

void ContainerTask::CreateProcessInit(const ProcsMessage::procInfo* info)
{
    const std::string& containerId = info->containerId;
    if (containerId.empty()) {
        return;
    }
    std::shared_ptr<ContainerInfo> record;
    if (!cache.GetContainer(containerId, record)) {
        // A listed container that could not be inspected learns its
        // processes here, so that its retry knows whether they still run.
        TaskRuntimes::Slot* slot = runtimes.ForCgroup(info->containerEngine);
        if (slot != nullptr && slot->retries->Contains(containerId)) {
            slot->retries->Remember(containerId, info);
        } else if (waiting.Contains(containerId) && !waiting.Add(containerId, *info)) {
            counters.Add(ModuleCounters::Counter::ProcessesWithoutContainer);
        }
        return;
    }
    if (info->pid == selfPid && !record->hostsAgent) {
        record = cache.Revise(containerId, record, [](ContainerInfo& revised) { revised.hostsAgent = true; });
    }
    // No runtime program of a running container sits in its cgroup on every
    // engine, so any process of it serves; once read, the map stays.
    if (record->namespaces.empty()) {
        std::map<std::string, std::string> read;
        if (SDK::NamespaceUtils::GetProcessNamespace(info->pid, read) < 0) {
            CONTAINER_LOG_WARNING("get container namespace failed. pid:%d", static_cast<int>(info->pid));
        } else {
            cache.Revise(containerId, record, [&](ContainerInfo& revised) { revised.namespaces = std::move(read); });
        }
    }
    AddProc(info, containerId);
}

void ContainerTask::StoreOrPostpone(const ProcsMessage::procInfo* info, const std::string& containerId)
{
    if (IsRuntimeCommand(info->commName)) {
        AddProc(info, containerId);
    } else {
        SendToPostponeTask(info, containerId);
    }
}

std::shared_ptr<ContainerProcInfo> ContainerTask::AdmitProc(const ProcsMessage::procInfo* info,
                                                            const std::string& containerId)
{
    auto proc = std::make_shared<ContainerProcInfo>();
    if (!SetContainerProc(proc, containerId, info) || !processTable.Admit(proc)) {
        return nullptr;
    }
    return proc;
}

void ContainerTask::AddProc(const ProcsMessage::procInfo* info, const std::string containerId)
{
    if (auto proc = AdmitProc(info, containerId)) {
        processTable.Store(proc);
    }
}

bool ContainerTask::SetContainerProc(std::shared_ptr<ContainerProcInfo> proc, const std::string containerId,
                                     const ProcsMessage::procInfo* info)
{
    std::shared_ptr<ContainerInfo> record;
    if (cache.GetContainer(containerId, record)) {
        proc->imageName = record->imageName;
        // hostsAgent is written only on this thread.
        if (record->hostsAgent) {
            return false;
        }
    }
    proc->containerId = containerId;
    proc->processPath = info->processPath;
    proc->pid = info->pid;
    proc->auxId = info->auxId;
    proc->commName = info->commName;
    proc->auxValue = info->auxValue;
    return true;
}

void ContainerTask::SendToPostponeTask(const ProcsMessage::procInfo* info, const std::string containerId)
{
    if (auto proc = AdmitProc(info, containerId)) {
        counters.Add(ModuleCounters::Counter::ProcessesPostponed);
        SendDirectMsg(kPostponeTask, Announcement::Message(true, proc));
    }
}

}  // namespace Engine
