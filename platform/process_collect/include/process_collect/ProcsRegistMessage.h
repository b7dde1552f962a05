#pragma once

#include "framework/Message.h"

namespace Framework {
class Task;
}

namespace Engine {

// Sent to "procs_real_task": from now on, events of kind reach task.
class ProcsRegistMessage : public Framework::Message {
public:
    ProcsRegistMessage(unsigned int kind, Framework::Task* task);
    int MessageHandle(void* receiver) override;

    const unsigned int kind;
    Framework::Task* const task;
};

// Sent to "procs_real_task": events of kind stop reaching task.
class ProcsUnRegistMessage : public Framework::Message {
public:
    ProcsUnRegistMessage(unsigned int kind, Framework::Task* task);
    int MessageHandle(void* receiver) override;

    const unsigned int kind;
    Framework::Task* const task;
};

}  // namespace Engine
