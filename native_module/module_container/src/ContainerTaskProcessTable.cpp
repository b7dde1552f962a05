// The container process table: storing and announcing processes, hand-backs
// of the postponed-process task, exits, the sweep of ended processes, and the
// replay of the table to a new subscriber.
#include "ContainerTask.h"

#include <vector>

#include "Announcement.h"
#include "ModuleLog.h"
#include "framework/MessageBus.h"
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

// The stored process is still the one its record describes: its pid lives
// and was started when the record says.
bool StillRunning(const ContainerProcInfo& proc)
{
    return SDK::ProcessUtils::IsSameProcessAlive(proc.pid, proc.auxValue);
}

}  // namespace

void ContainerTask::InsertAndSendProc(std::shared_ptr<ContainerProcInfo> proc)
{
    const bool skipped = HasSkippedEnding(proc->processPath);
    // The stored record this one ends: that of another process under the
    // same pid, or of this process when it now runs a skipped program.
    std::shared_ptr<ContainerProcInfo> ended;
    {
        Poco::ScopedWriteRWLock guard(procLock);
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
        counters.Add(ModuleCounters::Counter::ProcessesStored);
    }
    if (ended) {
        CONTAINER_LOG_DEBUG("remove audit for pid %d", static_cast<int>(ended->pid));
        Announcement::ToSubscribers(*this, false, ended, &counters);
    }
    if (skipped) {
        return;
    }
    const int receivers = Announcement::ToSubscribers(*this, true, proc, &counters);
    CONTAINER_LOG_DEBUG("send process %d %s audit notification to %d receivers.", static_cast<int>(proc->pid),
                        proc->processPath, receivers);
}

int ContainerTask::Receive(const ContainerProcMessage& message)
{
    if (message.containerProc) {
        InsertAndSendProc(message.containerProc);
    }
    return 0;
}

void ContainerTask::ExitProcess(int pid)
{
    Poco::ScopedWriteRWLock guard(procLock);
    auto it = procs.find(pid);
    if (it == procs.end()) {
        return;
    }
    CONTAINER_LOG_DEBUG("remove audit for pid %d", pid);
    Announcement::ToSubscribers(*this, false, it->second, &counters);
    procs.erase(it);
}

void ContainerTask::SweepEndedProcesses()
{
    // This thread is the table's only writer, so the entries stay as they
    // are while it reads /proc for them: the tests run under procLock for
    // reading, and GetContainerProc on other threads goes on meanwhile. The
    // lock for writing is taken only when a process has ended, for the
    // removals.
    std::vector<std::shared_ptr<ContainerProcInfo>> ended;
    {
        Poco::ScopedReadRWLock guard(procLock);
        for (const auto& entry : procs) {
            if (!StillRunning(*entry.second)) {
                ended.push_back(entry.second);
            }
        }
    }
    if (ended.empty()) {
        return;
    }
    std::vector<std::shared_ptr<ContainerProcInfo>> removed;
    {
        Poco::ScopedWriteRWLock guard(procLock);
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
        Announcement::ToSubscribers(*this, false, proc, &counters);
    }
}

void ContainerTask::SendAllProcessesNotification(Framework::Task* task)
{
    // The subscriber may go away at any time: its name is copied while it is
    // registered, and SendAgileMsg refuses a task that has gone since.
    std::string taskName;
    if (!Framework::MessageBus::Instance().CopyNameIfRegistered(task, taskName)) {
        return;
    }
    Poco::ScopedReadRWLock guard(procLock);
    for (const auto& entry : procs) {
        const int result = SendAgileMsg(task, Announcement::Message(true, entry.second));
        CONTAINER_LOG_DEBUG("send process %d %s audit notification to %s, return %d.",
                            static_cast<int>(entry.second->pid), entry.second->processPath, taskName, result);
    }
}

}  // namespace Engine
