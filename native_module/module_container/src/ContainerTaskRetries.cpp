// Retried inspections: containers whose inspection failed while processes of
// theirs ran are inspected again on their back-off, from the pass of the
// collection task, and join the cache and the process table as their first
// process event would have had them.
#include "ContainerTask.h"

#include <map>
#include <mutex>
#include <utility>

#include "Announcement.h"
#include "ModuleLog.h"
#include "framework/Engine.h"
#include "process_collect/ProcsFullTask.h"
#include "sdk/DockerClient.h"
#include "sdk/TimeUtils.h"

namespace Engine {

namespace {

using Outcome = SDK::DockerClient::Outcome;

constexpr const char* kProcsFullTask = "procs_full_task";

}  // namespace

void ContainerTask::RememberForRetry(const std::string& containerId, const ProcsMessage::procInfo* info)
{
    // The record belongs to the sender's message; the set keeps a copy.
    auto process = info != nullptr ? std::make_shared<const ProcsMessage::procInfo>(*info) : nullptr;
    const auto admission =
        inspectionRetries.Remember(containerId, std::move(process), SDK::TimeUtils::GetCurrentTimestampMS());
    if (admission == InspectionRetries::Admission::Joined && info != nullptr) {
        CONTAINER_LOG_DEBUG("process %d waits for the inspection of container %s", static_cast<int>(info->pid),
                            containerId);
    }
    if (admission == InspectionRetries::Admission::Full && info != nullptr) {
        // Nothing will bring this process's container: it is given up.
        counters.Add(ModuleCounters::Counter::ProcessesWithoutContainer);
    }
    NoteRetriesPending();
}

void ContainerTask::NoteRetriesPending()
{
    counters.Set(ModuleCounters::Counter::RetriesPending, inspectionRetries.Size());
}

void ContainerTask::RetryInspections()
{
    if (inspectionRetries.Size() == 0) {
        return;
    }
    const int64_t begin = SDK::TimeUtils::GetCurrentTimestampMS();
    for (const std::string& containerId : inspectionRetries.Due(begin)) {
        std::shared_ptr<ContainerInfo> record;
        const bool added = cache.AddContainer(containerId, record);
        const int64_t now = SDK::TimeUtils::GetCurrentTimestampMS();
        if (record) {
            AcceptRetried(containerId, record, added);
        } else if (added) {
            // The cache filled up meanwhile: the container is refused as any
            // new one would be, and its processes with it.
            counters.Add(ModuleCounters::Counter::ProcessesWithoutContainer,
                         inspectionRetries.Forget(containerId).size());
            CONTAINER_LOG_DEBUG("container %s is not retried: the cache is full", containerId);
        } else {
            const Outcome outcome = cache.LastInspectionOutcome();
            if (outcome == Outcome::NotFound) {
                counters.Add(ModuleCounters::Counter::ProcessesWithoutContainer,
                             inspectionRetries.Forget(containerId).size());
                CONTAINER_LOG_DEBUG("container %s is gone, its inspection is not retried", containerId);
            } else {
                inspectionRetries.Failed(containerId, now, outcome == Outcome::BackedOff);
                if (outcome == Outcome::TimedOut) {
                    // One request deadline per pass: the rest wait for the next.
                    break;
                }
            }
        }
        if (now - begin >= kRetryBudgetMs) {
            break;
        }
    }
    NoteRetriesPending();
}

void ContainerTask::AcceptRetried(const std::string& containerId, const std::shared_ptr<ContainerInfo>& record,
                                  bool added)
{
    const std::vector<InspectionRetries::Process> processes =
        LivingProcessesOf(containerId, inspectionRetries.Forget(containerId));
    CONTAINER_LOG_DEBUG("container %s inspected on retry, %d living processes", containerId,
                        static_cast<int>(processes.size()));
    if (processes.empty()) {
        // Its processes ended since they were last looked at. It is cached
        // now, so it is announced all the same: a later process of it must
        // not come before it.
        if (added) {
            {
                std::lock_guard<RecordStateLock> guard(record->stateLock);
                record->running = true;
            }
            Announcement::ToSubscribers(*this, true, record, &counters);
        }
        return;
    }
    // The first living process takes the road its first process event would
    // have taken had the inspection succeeded; the others follow as further
    // events of a known container.
    AcceptProcess(processes.front().get(), containerId, record, added);
    for (std::size_t i = 1; i < processes.size(); ++i) {
        CreateProcessRealtime(processes[i].get());
    }
}

std::vector<InspectionRetries::Process> ContainerTask::LivingProcessesOf(
    const std::string& containerId, std::vector<InspectionRetries::Process> remembered)
{
    std::map<int, InspectionRetries::Process> byPid;
    for (auto& process : remembered) {
        byPid[process->pid] = std::move(process);
    }
    Framework::Engine* engine = Framework::Engine::Instance();
    auto* fullTask = engine != nullptr ? dynamic_cast<ProcsFullTask*>(engine->FindTask(kProcsFullTask)) : nullptr;
    if (fullTask != nullptr) {
        std::map<int, std::shared_ptr<ProcsMessage::procInfo>> processes;
        fullTask->GetProcsMap(processes);
        for (auto& entry : processes) {
            if (!entry.second) {
                continue;
            }
            // The map was read just now: its record is the process's current
            // program, and a pid it shows elsewhere is not this container's
            // any more.
            if (entry.second->containerId == containerId) {
                byPid[entry.first] = std::move(entry.second);
            } else {
                byPid.erase(entry.first);
            }
        }
    }
    std::vector<InspectionRetries::Process> living;
    living.reserve(byPid.size());
    for (auto& entry : byPid) {
        living.push_back(std::move(entry.second));
    }
    return living;
}

}  // namespace Engine
