#include "ProcessTable.h"

#include <utility>
#include <vector>

#include "ModuleLog.h"
#include "sdk/ProcessUtils.h"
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

ProcessTable::ProcessTable(Announcer announce, Liveness alive, ModuleCounters* counters)
    : announce_(std::move(announce)),
      alive_(alive ? std::move(alive) : Liveness(&SDK::ProcessUtils::IsSameProcessAlive)),
      counters_(counters)
{
}

int ProcessTable::Announce(bool added, const Record& record) const
{
    return announce_ ? announce_(added, record) : 0;
}

bool ProcessTable::Admit()
{
    // procs changes only on this thread, so its size is read without the lock.
    if (procs.size() > kMaxBeforeInsert) {
        ModuleCounters::AddTo(counters_, ModuleCounters::Counter::ProcessesDroppedTableLimit);
        return false;
    }
    return true;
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

void ProcessTable::Exit(int pid)
{
    Poco::ScopedWriteRWLock guard(lock);
    auto it = procs.find(pid);
    if (it == procs.end()) {
        return;
    }
    CONTAINER_LOG_DEBUG("remove audit for pid %d", pid);
    Announce(false, it->second);
    procs.erase(it);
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
    if (ended.empty()) {
        return;
    }
    std::vector<Record> removed;
    {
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
}

bool ProcessTable::Find(int pid, Record& proc)
{
    Poco::ScopedReadRWLock guard(lock);
    const auto found = procs.find(pid);
    if (found == procs.end()) {
        return false;
    }
    proc = found->second;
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
