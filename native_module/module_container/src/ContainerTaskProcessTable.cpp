// The task's side of the process table: the hand-backs of the
// postponed-process task, command-name changes, and the replay of the table
// to a new subscriber.
#include "ContainerTask.h"

#include <algorithm>

#include "Announcement.h"
#include "ModuleLog.h"
#include "framework/MessageBus.h"

namespace Engine {

int ContainerTask::Receive(const ContainerProcMessage& message)
{
    // The postponed-process task found the process alive, but it may have
    // ended since: it is tested again here, where its exit event, if it
    // came, is still queued behind this message, so a process that ended
    // meanwhile is never stored.
    if (message.containerProc) {
        processTable.StoreIfLiving(message.containerProc);
    }
    return 0;
}

int ContainerTask::Receive(const HandBackMessage& message)
{
    for (const auto& proc : message.procs) {
        if (proc) {
            processTable.StoreIfLiving(proc);
        }
    }
    return 0;
}

void ContainerTask::OtherProcessEvent(unsigned int kind, const std::shared_ptr<ProcsMessage::procInfo>& info)
{
    counters.Add(ModuleCounters::Counter::ProcessEventsOther);
    // A stored process took another command name; it runs the same program,
    // so its record follows without a new announcement.
    if (kind == kProcsEventComm && info) {
        processTable.Rename(info->pid, info->auxValue, info->commName);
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
    processTable.ForEach([&](const ProcessTable::Record& proc) {
        const int result = SendAgileMsg(task, Announcement::Message(true, proc));
        CONTAINER_LOG_DEBUG("send process %d %s audit notification to %s, return %d.", static_cast<int>(proc->pid),
                            proc->processPath, taskName, result);
    });
}

const std::vector<std::string>& ContainerTask::RuntimeCommands()
{
    static const std::vector<std::string> names{"docker-containe", "containerd-shim", "docker-runc", "runc"};
    return names;
}

// The runtime programs are stored at once; other processes are postponed.
bool ContainerTask::IsRuntimeCommand(const std::string& commName)
{
    const std::vector<std::string>& names = RuntimeCommands();
    return std::find(names.begin(), names.end(), commName) != names.end();
}

}  // namespace Engine
