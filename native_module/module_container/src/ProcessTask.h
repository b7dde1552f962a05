#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ContainerMessages.h"
#include "ContainerProcInfo.h"
#include "framework/Task.h"

namespace Engine {

// "container_process_timer_task": keeps postponed container processes until
// its next pass and hands those still alive back to the collection task.
class ProcessTask : public Framework::Task, public AbstructMessage<ContainerProcMessage>::Receiver {
public:
    // Names the task "container_process_timer_task" (feature
    // "container_collect_feature", a worker, queue limit 1024); the module
    // paces it with its condition.
    ProcessTask();
    // Drops the processes still postponed, without handing them back.
    ~ProcessTask() override;

    // One pass: every postponed process passes the CPU-throttle step; those
    // alive and still the process of the record (its start time is the
    // record's auxValue) are handed back to "container_collect_task"
    // together, in one HandBackMessage in the order they were postponed;
    // ended ones, and those whose pid another process now has, are dropped
    // silently. Then a wait without a time-out, which the next record (or
    // the cancel) ends at once, dispatches at most 128 messages. Always 0.
    int Run() override;
    // Keeps a postponed process for the next pass; added is not read, a
    // message without a record is ignored. Always 0.
    int Receive(const ContainerProcMessage& message) override;

    // The processes kept for the next pass, in arrival order; written only
    // on the task's own thread.
    std::vector<std::shared_ptr<ContainerProcInfo>> postponed;
};

}  // namespace Engine
