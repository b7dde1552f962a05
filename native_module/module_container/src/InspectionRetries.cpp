/*
 * Schedules further attempts for containers whose inspection failed, using only the clock values
 * callers pass in. A failure enters through Remember, Due lists what is ripe, Asked marks an
 * attempt as under way, and its outcome comes back through Failed, which sets a new time, or
 * Forget, which ends the retries. Due marks nothing itself, so an id is returned again until Asked
 * is called for it. Ids refused by a full set live in the separate held_ map, and Remember carries
 * their delay over once there is room.
 */
#include "InspectionRetries.h"

#include <algorithm>
#include <utility>

#include "ModuleLog.h"
#include "sdk/ProcessUtils.h"

namespace Engine {

namespace {

bool SameProcessAlive(int32_t pid, uint64_t startTime)
{
    return SDK::ProcessUtils::IsSameProcessAlive(pid, startTime);
}

}  // namespace

// An empty function falls back to SameProcessAlive, so alive_ can be called without a check.
InspectionRetries::InspectionRetries(Liveness alive) : alive_(alive ? std::move(alive) : Liveness(SameProcessAlive))
{
}

InspectionRetries::Admission InspectionRetries::Remember(const std::string& containerId, Process process, int64_t nowMs)
{
    auto found = entries_.find(containerId);
    if (found != entries_.end()) {
        Join(found->second, process);
        return Admission::Joined;
    }
    // Liveness is checked for the whole set only when room is needed; the size is then tested
    // again because nothing may have ended.
    if (entries_.size() >= kMaxContainers) {
        DropEnded();
    }
    if (entries_.size() >= kMaxContainers) {
        if (!fullLogged_) {
            fullLogged_ = true;
            CONTAINER_LOG_WARNING("inspection retry set full (%d containers), container %s is not retried",
                                  static_cast<int>(kMaxContainers), containerId);
        }
        return Admission::Full;
    }
    Entry& entry = entries_[containerId];
    entry.dueMs = nowMs + kFirstDelayMs;
    auto held = held_.find(containerId);
    // The entry continues one step further: held back with a delay of 4000 ms, it enters with 8000
    // ms and is due 8000 ms from now instead of after the first delay.
    if (held != held_.end()) {
        // It failed while the set was full: its back-off goes on.
        entry.delayMs = std::min(held->second.delayMs * 2, kMaxDelayMs);
        entry.dueMs = nowMs + entry.delayMs;
        held_.erase(held);
    }
    Join(entry, process);
    CONTAINER_LOG_DEBUG("inspection of container %s failed, retried in %d ms", containerId,
                        static_cast<int>(entry.delayMs));
    return Admission::Remembered;
}

bool InspectionRetries::Contains(const std::string& containerId) const
{
    return entries_.count(containerId) != 0;
}

std::vector<std::string> InspectionRetries::Due(int64_t nowMs)
{
    std::vector<std::pair<int64_t, std::string>> due;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.asked || it->second.dueMs > nowMs) {
            ++it;
            continue;
        }
        // On true the iterator already stands on the next entry, so advancing it here would skip
        // one.
        if (EraseIfEnded(it)) {
            continue;
        }
        due.emplace_back(it->second.dueMs, it->first);
        ++it;
    }
    // The map walk gives id order; a stable sort keeps it among equal times.
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    std::vector<std::string> ids;
    ids.reserve(due.size());
    for (auto& entry : due) {
        ids.push_back(std::move(entry.second));
    }
    return ids;
}

void InspectionRetries::Failed(const std::string& containerId, int64_t nowMs, bool heldBack)
{
    auto found = entries_.find(containerId);
    if (found == entries_.end()) {
        return;
    }
    Entry& entry = found->second;
    entry.asked = false;
    // Repeated failures give 2000, 4000, 8000, 16000 and then 30000 ms, since 32000 is capped. A
    // held-back attempt keeps its delay and only moves the due time.
    if (!heldBack) {
        entry.delayMs = std::min(entry.delayMs * 2, kMaxDelayMs);
    }
    entry.dueMs = nowMs + entry.delayMs;
    CONTAINER_LOG_DEBUG("inspection of container %s failed again, retried in %d ms", containerId,
                        static_cast<int>(entry.delayMs));
}

std::vector<InspectionRetries::Process> InspectionRetries::Forget(const std::string& containerId)
{
    auto found = entries_.find(containerId);
    if (found == entries_.end()) {
        return {};
    }
    held_.erase(containerId);
    // Called for its pruning alone; the result does not matter because the entry goes either way.
    KeepAlive(found->second);
    std::vector<Process> processes = std::move(found->second.processes);
    entries_.erase(found);
    // A place is free again, so the next time the set fills up it may warn once more.
    fullLogged_ = false;
    std::sort(processes.begin(), processes.end(),
              [](const Process& left, const Process& right) { return left->pid < right->pid; });
    return processes;
}

int64_t InspectionRetries::DueMs(const std::string& containerId) const
{
    auto found = entries_.find(containerId);
    return found == entries_.end() ? -1 : found->second.dueMs;
}

int64_t InspectionRetries::NextDueMs() const
{
    int64_t earliest = -1;
    for (const auto& entry : entries_) {
        // The first candidate is taken because earliest is still -1, which relies on due times not
        // being negative.
        if (!entry.second.asked && (earliest < 0 || entry.second.dueMs < earliest)) {
            earliest = entry.second.dueMs;
        }
    }
    return earliest;
}

void InspectionRetries::Asked(const std::string& containerId)
{
    auto found = entries_.find(containerId);
    if (found != entries_.end()) {
        found->second.asked = true;
    }
}

bool InspectionRetries::IsAsked(const std::string& containerId) const
{
    auto found = entries_.find(containerId);
    return found != entries_.end() && found->second.asked;
}

void InspectionRetries::HoldBack(const std::string& containerId, int64_t nowMs)
{
    auto found = held_.find(containerId);
    if (found == held_.end()) {
        // Only an id new to held_ can push another out; a repeated failure updates its own record
        // in place.
        if (held_.size() >= kMaxHeldBack) {
            held_.erase(std::min_element(held_.begin(), held_.end(), [](const auto& left, const auto& right) {
                return left.second.dueMs < right.second.dueMs;
            }));
        }
        found = held_.emplace(containerId, Held()).first;
    } else {
        found->second.delayMs = std::min(found->second.delayMs * 2, kMaxDelayMs);
    }
    found->second.dueMs = nowMs + found->second.delayMs;
    CONTAINER_LOG_DEBUG("inspection of container %s failed with the retry set full, held back %d ms", containerId,
                        static_cast<int>(found->second.delayMs));
}

bool InspectionRetries::HeldBack(const std::string& containerId, int64_t nowMs) const
{
    auto found = held_.find(containerId);
    // The hold ends exactly at dueMs, but the record stays, so a later failure still doubles the
    // earlier delay.
    return found != held_.end() && nowMs < found->second.dueMs;
}

std::vector<InspectionRetries::Process> InspectionRetries::Processes(const std::string& containerId) const
{
    auto found = entries_.find(containerId);
    return found == entries_.end() ? std::vector<Process>() : found->second.processes;
}

bool InspectionRetries::Alive(const Process& process) const
{
    // The record's auxValue is passed as the start time, so a record must carry it there to be
    // recognised as alive.
    return alive_(process->pid, process->auxValue);
}

void InspectionRetries::DropDead(std::vector<Process>& processes) const
{
    processes.erase(
        std::remove_if(processes.begin(), processes.end(), [this](const Process& process) { return !Alive(process); }),
        processes.end());
}

bool InspectionRetries::KeepAlive(Entry& entry) const
{
    DropDead(entry.processes);
    // An empty list alone does not end an entry: without hadProcess, a container remembered with a
    // null process would be dropped at its first check.
    return !entry.processes.empty() || !entry.hadProcess;
}

bool InspectionRetries::EraseIfEnded(std::map<std::string, Entry>::iterator& it)
{
    if (KeepAlive(it->second)) {
        return false;
    }
    // Logged before the erase, which destroys the key that it->first refers to.
    CONTAINER_LOG_DEBUG("container %s: no remembered process runs any more, inspection not retried", it->first);
    it = entries_.erase(it);
    fullLogged_ = false;
    return true;
}

void InspectionRetries::Join(Entry& entry, const Process& process) const
{
    if (!process) {
        return;
    }
    entry.hadProcess = true;
    auto& processes = entry.processes;
    // One record is kept for each pid. The newer one wins, as the pid may have passed to another
    // process since the old record was made.
    auto samePid = std::find_if(processes.begin(), processes.end(),
                                [&](const Process& known) { return known->pid == process->pid; });
    if (samePid != processes.end()) {
        *samePid = process;
        return;
    }
    // Ended processes are cleared out only when the list is full; if all eight still run, the new
    // one is left out.
    if (processes.size() >= kMaxProcessesPerContainer) {
        DropDead(processes);
    }
    if (processes.size() < kMaxProcessesPerContainer) {
        processes.push_back(process);
    }
}

void InspectionRetries::DropEnded()
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        // One under way waits for its answer.
        if (it->second.asked || !EraseIfEnded(it)) {
            ++it;
        }
    }
}

}  // namespace Engine
