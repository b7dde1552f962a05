// The container process table: storing and announcing processes, hand-backs
// of the postponed-process task, exits, the sweep of ended processes, and the
// replay of the table to a new subscriber.
#include "ContainerTask.h"

#include "ModuleLog.h"
#include "sdk/ProcessUtils.h"
#include "sdk/StrUtils.h"

namespace Engine {

void ContainerTask::InsertAndSendProc(std::shared_ptr<ContainerProcInfo> proc)
{
    if (SDK::StrUtils::EndWith(proc->processPath, "pause") || SDK::StrUtils::EndWith(proc->processPath, "sleep")) {
        return;
    }
    {
        Poco::ScopedWriteRWLock guard(procLock);
        procs.emplace(proc->pid, proc);
    }
    auto* message = new ContainerProcMessage();
    message->added = true;
    message->containerProc = proc;
    const int receivers = SendMsg(kContainerProcMessageType, "", message);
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
    auto* message = new ContainerProcMessage();
    message->added = false;
    message->containerProc = it->second;
    SendMsg(kContainerProcMessageType, "", message);
    procs.erase(it);
}

void ContainerTask::SweepEndedProcesses()
{
    Poco::ScopedWriteRWLock guard(procLock);
    for (auto it = procs.begin(); it != procs.end();) {
        if (SDK::ProcessUtils::IsProcessAlive(it->second->pid)) {
            ++it;
            continue;
        }
        auto* message = new ContainerProcMessage();
        message->added = false;
        message->containerProc = it->second;
        SendMsg(kContainerProcMessageType, "", message);
        it = procs.erase(it);
    }
}

void ContainerTask::SendAllProcessesNotification(Framework::Task* task)
{
    Poco::ScopedReadRWLock guard(procLock);
    for (const auto& entry : procs) {
        auto* message = new ContainerProcMessage();
        message->added = true;
        message->containerProc = entry.second;
        const int result = SendAgileMsg(task, message);
        CONTAINER_LOG_DEBUG("send process %d %s audit notification to %s, return %d.",
                            static_cast<int>(entry.second->pid), entry.second->processPath, task->GetName(), result);
    }
}

}  // namespace Engine
