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

int ToSubscribers(Framework::Task& sender, bool added, std::shared_ptr<ContainerInfo> record)
{
    return sender.SendMsg(kContainerMessageType, "", Message(added, std::move(record)));
}

int ToSubscribers(Framework::Task& sender, bool added, std::shared_ptr<ContainerProcInfo> proc)
{
    return sender.SendMsg(kContainerProcMessageType, "", Message(added, std::move(proc)));
}

}  // namespace Engine::Announcement
