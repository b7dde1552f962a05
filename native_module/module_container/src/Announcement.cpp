/*
 * Counts an announcement, then wraps the shared record in a newly allocated message and sends it
 * under its type with an empty key. The container and process paths mirror each other, except in
 * how they count.
 */
#include "Announcement.h"

#include <utility>

#include "framework/Task.h"

namespace Engine::Announcement {

ContainerMessage* Message(bool added, std::shared_ptr<ContainerInfo> record)
{
    auto* message = new ContainerMessage();
    message->added = added;
    message->containerInfo = std::move(record);
    return message;
}

ContainerProcMessage* Message(bool added, std::shared_ptr<ContainerProcInfo> proc)
{
    auto* message = new ContainerProcMessage();
    message->added = added;
    message->containerProc = std::move(proc);
    return message;
}

int ToSubscribers(Framework::Task& sender, bool added, std::shared_ptr<ContainerInfo> record, ModuleCounters* counters)
{
    // A null record goes uncounted, though its message is still sent. The count has to precede the
    // send, which moves record away and leaves it null.
    if (counters != nullptr && record) {
        // running is written only on the collection thread, the sender's.
        using Counter = ModuleCounters::Counter;
        // running is consulted only when added is false, so a new container counts as added
        // whether or not it runs.
        counters->Add(
            added ? Counter::AnnouncedContainersAdded
                  : (record->running ? Counter::AnnouncedContainersRunningAgain : Counter::AnnouncedContainersGone));
    }
    return sender.SendMsg(kContainerMessageType, "", Message(added, std::move(record)));
}

int ToSubscribers(Framework::Task& sender, bool added, std::shared_ptr<ContainerProcInfo> proc,
                  ModuleCounters* counters)
{
    // Unlike the container overload, this counts even when proc is null.
    ModuleCounters::AddTo(counters, added ? ModuleCounters::Counter::AnnouncedProcessesAdded
                                          : ModuleCounters::Counter::AnnouncedProcessesGone);
    return sender.SendMsg(kContainerProcMessageType, "", Message(added, std::move(proc)));
}

}  // namespace Engine::Announcement
