#include "ProcessTable.h"

#include <utility>
#include <vector>

#include "ModuleLog.h"
#include "ProcLiveness.h"
#include "sdk/StrUtils.h"

namespace Engine {

namespace {

// The skipped program endings: a process whose program path ends so (the
// pause container's program, sleeping placeholders) is never stored.
constexpr const char* kSkippedEndings[] = {"pause", "sleep"};

bool HasSkippedEnding(const std::string& processPath)
{
    for (const char* ending : kSkippedEndings) {
        if (SDK::StrUtils::EndWith(processPath, ending)) {
            return true;
        }
    }
    return false;
}

// Two records describe the same process when the pid and the start time
// agree: a pid alone is reused by the kernel once its process has ended.
bool SameProcess(const ContainerProcInfo& stored, const ContainerProcInfo& later)
{
    return stored.pid == later.pid && stored.auxValue == later.auxValue;
}

}  // namespace

ProcessTable::ProcessTable(Announcer announce, Liveness alive, ModuleCounters* counters, CommReader readComm)
    : announce_(std::move(announce)),
      alive_(alive ? std::move(alive) : Liveness(&ProcLiveness::IsSameProcessAlive)),
      counters_(counters),
      readComm_(readComm ? std::move(readComm) : CommReader(&ProcLiveness::ReadComm))
{
}

int ProcessTable::Announce(bool added, const Record& record) const
{
    return announce_ ? announce_(added, record) : 0;
}

bool ProcessTable::Admit(const Record& proc)
{
    // procs changes only on this thread, so its size is read without the lock.
    if (procs.size() <= limit_) {
        // Whatever was refused for this pid is older than proc.
        refused_.Forget(proc->pid);
        return true;
    }
    ModuleCounters::AddTo(counters_, ModuleCounters::Counter::ProcessesDroppedTableLimit);
    refusedSinceSweep_ = true;
    const bool kept = refused_.Remember(proc);
    if (!refusalWarned_) {
        refusalWarned_ = true;
        CONTAINER_LOG_WARNING(
            "process table full (%s entries, setting %s): process %d of container %s refused; refused processes "
            "are stored when the table has room while they run (up to %s remembered, this one %s); further "
            "refusals are counted as processes_dropped_table_limit",
            std::to_string(limit_), std::string(kLimitSetting), static_cast<int>(proc->pid), proc->containerId,
            std::to_string(RefusedProcesses::kCapacity), std::string(kept ? "remembered" : "not remembered"));
    }
    return false;
}

void ProcessTable::Store(Record proc)
{
    const bool skipped = HasSkippedEnding(proc->processPath);
    // The stored record this one ends: that of another process under the
    // same pid, or of this process when it now runs a skipped program.
    Record ended;
    {
        Poco::ScopedWriteRWLock guard(lock);
        const auto found = procs.find(proc->pid);
        if (found != procs.end()) {
            // A process reported twice (the runtime's init record, then the
            // exec of the container's program) keeps its latest record.
            if (!SameProcess(*found->second, *proc) || skipped) {
                ended = found->second;
            }
            if (skipped) {
                procs.erase(found);
            } else {
                found->second = proc;
            }
        } else if (!skipped) {
            procs.emplace(proc->pid, proc);
        }
    }
    if (!skipped) {
        ModuleCounters::AddTo(counters_, ModuleCounters::Counter::ProcessesStored);
    }
    if (ended) {
        CONTAINER_LOG_DEBUG("remove audit for pid %d", static_cast<int>(ended->pid));
        Announce(false, ended);
    }
    if (skipped) {
        return;
    }
    const int receivers = Announce(true, proc);
    CONTAINER_LOG_DEBUG("send process %d %s audit notification to %d receivers.", static_cast<int>(proc->pid),
                        proc->processPath, receivers);
}

bool ProcessTable::StoreIfLiving(const Record& proc)
{
    // The name is read first and the process tested after: when the test
    // finds the same process, the name was that process's.
    std::string comm;
    if (!readComm_(proc->pid, comm) || !alive_(proc->pid, proc->auxValue)) {
        CONTAINER_LOG_DEBUG("process %d ended before it was stored", static_cast<int>(proc->pid));
        return false;
    }
    if (comm == proc->commName) {
        Store(proc);
        return true;
    }
    auto renamed = std::make_shared<ContainerProcInfo>(*proc);
    renamed->commName = std::move(comm);
    Store(std::move(renamed));
    return true;
}

void ProcessTable::Exit(int pid)
{
    {
        Poco::ScopedWriteRWLock guard(lock);
        auto it = procs.find(pid);
        if (it != procs.end()) {
            CONTAINER_LOG_DEBUG("remove audit for pid %d", pid);
            Announce(false, it->second);
            procs.erase(it);
        }
    }
    refused_.Forget(pid);
    AdmitRefused();
}

void ProcessTable::Rename(int32_t pid, uint64_t startTime, const std::string& comm)
{
    Poco::ScopedWriteRWLock guard(lock);
    const auto found = procs.find(pid);
    if (found == procs.end() || found->second->auxValue != startTime || found->second->commName == comm) {
        return;
    }
    auto renamed = std::make_shared<ContainerProcInfo>(*found->second);
    renamed->commName = comm;
    found->second = std::move(renamed);
}

void ProcessTable::AdmitRefused()
{
    while (!refused_.Empty() && procs.size() <= limit_) {
        StoreIfLiving(refused_.TakeOldest());
    }
}

void ProcessTable::SweepEnded()
{
    // This thread is the table's only writer, so the entries stay as they
    // are while it reads /proc for them: the tests run under the lock for
    // reading, and Find on other threads goes on meanwhile. The lock for
    // writing is taken only when a process has ended, for the removals.
    std::vector<Record> ended;
    {
        Poco::ScopedReadRWLock guard(lock);
        for (const auto& entry : procs) {
            if (!alive_(entry.second->pid, entry.second->auxValue)) {
                ended.push_back(entry.second);
            }
        }
    }
    std::vector<Record> removed;
    if (!ended.empty()) {
        Poco::ScopedWriteRWLock guard(lock);
        for (const auto& proc : ended) {
            const auto found = procs.find(proc->pid);
            // Only the record that was tested goes; one that another writer
            // stored meanwhile has not been tested.
            if (found == procs.end() || found->second != proc) {
                continue;
            }
            procs.erase(found);
            removed.push_back(proc);
        }
    }
    // In pid order, as the table held them.
    for (const auto& proc : removed) {
        Announce(false, proc);
    }

    AdmitRefused();
    refused_.ForgetIf([this](const Record& proc) { return !alive_(proc->pid, proc->auxValue); });
    // A sweep period without a refusal ends the one warning of the last.
    if (!refusedSinceSweep_) {
        refusalWarned_ = false;
    }
    refusedSinceSweep_ = false;
}

bool ProcessTable::Find(int pid, Record& proc)
{
    Record held;
    {
        Poco::ScopedReadRWLock guard(lock);
        const auto found = procs.find(pid);
        if (found == procs.end()) {
            return false;
        }
        held = found->second;
    }
    // Outside the lock: the writer never waits for this read of /proc. A
    // record whose process has gone (its exit is still on the way) or whose
    // pid another process has now is not that pid's answer.
    if (!alive_(held->pid, held->auxValue)) {
        return false;
    }
    proc = std::move(held);
    return true;
}

void ProcessTable::ForEach(const std::function<void(const Record&)>& visit)
{
    Poco::ScopedReadRWLock guard(lock);
    for (const auto& entry : procs) {
        visit(entry.second);
    }
}

}  // namespace Engine
