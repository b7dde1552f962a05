/*
 * Queues processes per container until the container's inspection ends. Begin opens a queue, Add
 * fills it, Exit takes ended processes out and Finish hands over what is left and closes it.
 * byPid_ mirrors the queues with one entry per queued record, so every change must be made on both
 * sides or Processes() miscounts.
 */
#include "WaitingProcesses.h"

#include <algorithm>
#include <utility>

#include "ModuleLog.h"

namespace Engine {

void WaitingProcesses::Begin(const std::string& containerId)
{
    // emplace leaves an existing entry alone, so a repeated Begin keeps the processes already
    // queued.
    byContainer_.emplace(containerId, Entry());
}

bool WaitingProcesses::Contains(const std::string& containerId) const
{
    return byContainer_.count(containerId) != 0;
}

bool WaitingProcesses::Add(const std::string& containerId, const ProcsMessage::procInfo& info)
{
    auto found = byContainer_.find(containerId);
    if (found == byContainer_.end()) {
        return false;
    }
    Entry& entry = found->second;
    if (entry.processes.size() >= kMaxPerContainer) {
        if (!entry.fullLogged) {
            entry.fullLogged = true;
            CONTAINER_LOG_WARNING("container %s: %d processes wait for its inspection already, process %d does not",
                                  containerId, static_cast<int>(kMaxPerContainer), static_cast<int>(info.pid));
        }
        return false;
    }
    // The record belongs to the sender's message; the queue keeps a copy.
    entry.processes.push_back(std::make_shared<const ProcsMessage::procInfo>(info));
    byPid_.emplace(static_cast<int>(info.pid), containerId);
    return true;
}

void WaitingProcesses::Exit(int pid)
{
    const auto range = byPid_.equal_range(pid);
    // When a pid waits twice in one container, the first round removes both records and the second
    // finds nothing more to remove.
    for (auto it = range.first; it != range.second; ++it) {
        auto found = byContainer_.find(it->second);
        if (found == byContainer_.end()) {
            continue;
        }
        std::vector<Process>& processes = found->second.processes;
        processes.erase(std::remove_if(processes.begin(), processes.end(),
                                       [pid](const Process& process) { return process->pid == pid; }),
                        processes.end());
        // An exit may have made room, so if the queue fills up again, that is worth a new warning.
        found->second.fullLogged = false;
    }
    byPid_.erase(range.first, range.second);
}

std::vector<WaitingProcesses::Process> WaitingProcesses::Finish(const std::string& containerId)
{
    auto found = byContainer_.find(containerId);
    if (found == byContainer_.end()) {
        return {};
    }
    // Taken out before the erase, which destroys the entry.
    std::vector<Process> processes = std::move(found->second.processes);
    byContainer_.erase(found);
    for (const Process& process : processes) {
        const auto range = byPid_.equal_range(process->pid);
        for (auto it = range.first; it != range.second;) {
            // Only this container's entries go: the same pid may also wait under another
            // container, whose record still needs its entry. A pid queued twice here loses both
            // entries at its first record, and the second finds none.
            it = it->second == containerId ? byPid_.erase(it) : std::next(it);
        }
    }
    return processes;
}

}  // namespace Engine
