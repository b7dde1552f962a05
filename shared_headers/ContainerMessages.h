/*
 * Defines the messages that carry container and process records, and a task's wishes for them, to
 * the Receiver base matching each type.
 */
#pragma once

#include <memory>

#include "AbstructMessage.h"
#include "ContainerInfo.h"
#include "ContainerProcInfo.h"
#include "SharedApi.h"

namespace Framework {
class Task;
}

namespace Engine {

// Message types for SendMsg/AddConsumer/DelConsumer; always with the key "".
constexpr int kContainerMessageType = 1;
constexpr int kContainerProcMessageType = 2;

class ENGINE_SHARED_API ContainerMessage : public AbstructMessage<ContainerMessage> {
public:
    bool added = false;
    // Shared with other holders, not a private copy: read running, hostsAgent and namespaces
    // through ReadContainerState.
    std::shared_ptr<ContainerInfo> containerInfo;
};

class ENGINE_SHARED_API ContainerProcMessage : public AbstructMessage<ContainerProcMessage> {
public:
    bool added = false;
    std::shared_ptr<ContainerProcInfo> containerProc;
};

class ENGINE_SHARED_API ContainerRegisterMessage : public AbstructMessage<ContainerRegisterMessage> {
public:
    // Borrowed: the message neither deletes the task nor keeps it alive.
    Framework::Task* sender = nullptr;
    bool wantContainers = false;
    bool wantProcesses = false;
};

}  // namespace Engine
