/*
 * Carries one process event to a task and hands it to that task's ProcsMessageAction when handled.
 */
#include "process_collect/ProcsMessage.h"

#include <utility>

#include "AbstractMessageReceiver.h"
#include "framework/Task.h"

namespace Engine {

ProcsMessage::ProcsMessage(int pidValue, unsigned int kindValue, std::shared_ptr<procInfo> infoValue)
    : pid(pidValue), kind(kindValue), info(std::move(infoValue))
{
}

int ProcsMessage::MessageHandle(void* receiver)
{
    if (receiver == nullptr) {
        return -1;
    }
    // The static_cast is unchecked, so receiver must have been a Task pointer; only the
    // dynamic_cast can fail.
    auto* target = dynamic_cast<AbstractMessageReceiver*>(static_cast<Framework::Task*>(receiver));
    if (target == nullptr) {
        return -1;
    }
    target->ProcsMessageAction(pid, kind, info);
    return 0;
}

}  // namespace Engine
