// Retried inspections, the task's side: the retry set (InspectionRetrier)
// runs the schedule from the pass of the collection task and asks the
// engine's worker; a container that comes back joins the cache and the
// process table as its first process event would have had it.
#include "ContainerTask.h"

#include <map>
#include <mutex>
#include <utility>

#include "Announcement.h"
#include "ModuleLog.h"
#include "framework/Engine.h"
#include "process_collect/ProcsFullTask.h"

namespace Engine {

namespace {

constexpr const char* kProcsFullTask = "procs_full_task";

}  // namespace

void ContainerTask::RetryInspections()
{
    // Each engine's retries on their own budget.
    runtimes.StepRetries();
}

void ContainerTask::AcceptRetried(const std::string& containerId, const std::shared_ptr<ContainerInfo>& record,
                                  bool added, std::vector<InspectionRetries::Process> remembered)
{
    const std::vector<InspectionRetries::Process> processes = LivingProcessesOf(containerId, std::move(remembered));
    CONTAINER_LOG_DEBUG("container %s inspected on retry, %d living processes", containerId,
                        static_cast<int>(processes.size()));
    if (processes.empty()) {
        // Its processes ended since they were last looked at. It is cached
        // now, so it is announced all the same: a later process of it must
        // not come before it.
        if (added) {
            Announcement::ToSubscribers(
                *this, true, cache.Revise(containerId, record, [](ContainerInfo& revised) { revised.running = true; }),
                &counters);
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
