#pragma once

#include "framework/Message.h"

namespace Framework {
class Task;
}

namespace Engine {

// Sent to "procs_real_task": from now on, events of kind reach task. With
// fullRecord false the task needs only what attribution to a container takes
// (pid, parent, start time, program path, command name, container), and the
// reader spares the uid and command line unless another task asks for them.
class ProcsRegistMessage : public Framework::Message {
public:
    ProcsRegistMessage(unsigned int kind, Framework::Task* task, bool fullRecord = true);
    int MessageHandle(void* receiver) override;

    const unsigned int kind;
    Framework::Task* const task;
    const bool fullRecord;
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
