/*
 * Carries registrations and withdrawals to the task that holds the registry, so they take effect
 * when the message is handled, not when it is built; an unusable receiver or null task gives -1.
 */
#include "process_collect/ProcsRegistMessage.h"

#include <utility>

#include "process_collect/ProcsRealTask.h"

namespace Engine {

namespace {

// The registry lives in "procs_real_task"; any other receiver is refused.
ProcsRealTask* AsRealTask(void* receiver)
{
    if (receiver == nullptr) {
        return nullptr;
    }
    return dynamic_cast<ProcsRealTask*>(static_cast<Framework::Task*>(receiver));
}

}  // namespace

ProcsRegistMessage::ProcsRegistMessage(unsigned int kindValue, Framework::Task* taskValue, bool fullRecordValue,
                                       std::optional<std::vector<std::string>> hostCommandsValue)
    : kind(kindValue), task(taskValue), fullRecord(fullRecordValue), hostCommands(std::move(hostCommandsValue))
{
}

int ProcsRegistMessage::MessageHandle(void* receiver)
{
    ProcsRealTask* real = AsRealTask(receiver);
    if (real == nullptr || task == nullptr) {
        return -1;
    }
    // A repeated registration keeps one entry for the task and kind, but the new full-record and
    // host-command settings replace the old ones.
    real->Register(kind, task, fullRecord, hostCommands);
    return 0;
}

ProcsUnRegistMessage::ProcsUnRegistMessage(unsigned int kindValue, Framework::Task* taskValue)
    : kind(kindValue), task(taskValue)
{
}

int ProcsUnRegistMessage::MessageHandle(void* receiver)
{
    ProcsRealTask* real = AsRealTask(receiver);
    if (real == nullptr || task == nullptr) {
        return -1;
    }
    // Withdrawing a kind the task never registered for changes nothing and still counts as
    // success.
    real->Unregister(kind, task);
    return 0;
}

}  // namespace Engine
