#pragma once

#include <memory>

#include "ContainerInfo.h"
#include "ContainerMessages.h"
#include "ContainerProcInfo.h"
#include "ModuleCounters.h"

namespace Framework {
class Task;
}

// Announcements of containers and container processes: the messages that
// tell watchers a record is new to them (added true) or gone (added false).
// Each message carries a further share of the record.
namespace Engine::Announcement {

// A container message for one of the framework's send operations, which
// then owns it.
ContainerMessage* Message(bool added, std::shared_ptr<ContainerInfo> record);
// A container process message for one of the framework's send operations,
// which then owns it.
ContainerProcMessage* Message(bool added, std::shared_ptr<ContainerProcInfo> proc);

// Sends a container message through sender to every task subscribed to
// containers (type 1, key "") and counts it in counters (when not null) as
// one announcement, whatever the number of receivers: added, gone (added
// false, the record not running) or running again (added false, the record
// running). The number of receivers, 0 when nobody is subscribed. On the
// collection thread, which alone writes running.
int ToSubscribers(Framework::Task& sender, bool added, std::shared_ptr<ContainerInfo> record, ModuleCounters* counters);
// Sends a container process message through sender to every task subscribed
// to container processes (type 2, key "") and counts it likewise; the number
// of receivers.
int ToSubscribers(Framework::Task& sender, bool added, std::shared_ptr<ContainerProcInfo> proc,
                  ModuleCounters* counters);

}  // namespace Engine::Announcement
