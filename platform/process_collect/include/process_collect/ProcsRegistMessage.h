#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/Message.h"

namespace Framework {
class Task;
}

namespace Engine {

// Sent to "procs_real_task": from now on, events of kind reach task. With
// fullRecord false the task needs only what attribution to a container takes
// (pid, parent, start time, program path, command name, container), and the
// reader spares the uid and command line unless another task asks for them.
// With hostCommands given (kind an exec or a fork), the start of a process
// outside every container (its record has no container id) reaches task
// only when the record has a program path and its command name is one of
// hostCommands; a task that attributes processes to containers is then
// spared the starts of the host's own processes. The exit of a process whose
// every start was withheld because it had ended before the reader could read
// it is withheld from that task too; every other exit reaches it (see
// StartFilter). Without it every event of kind reaches task.
class ProcsRegistMessage : public Framework::Message {
public:
    ProcsRegistMessage(unsigned int kind, Framework::Task* task, bool fullRecord = true,
                       std::optional<std::vector<std::string>> hostCommands = std::nullopt);
    int MessageHandle(void* receiver) override;

    const unsigned int kind;
    Framework::Task* const task;
    const bool fullRecord;
    const std::optional<std::vector<std::string>> hostCommands;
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
