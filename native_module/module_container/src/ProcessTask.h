#pragma once

#include <chrono>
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

    // One pass. It takes in the records queued since the last pass (with
    // nothing held and nothing queued it first sleeps one hold if the last
    // pass tested records, then waits, without a time-out, for the next
    // record or the cancel), at most 128 messages. Then it
    // sleeps until the oldest postponed process has been held for hold
    // (records arriving meanwhile wake nothing and wait for the next pass;
    // no sleep when a full batch already waits in the queue). Every process
    // held that long passes the CPU-throttle step; those alive and still
    // the process of the record (its start time is the record's auxValue)
    // are handed back to "container_collect_task" together, in one
    // HandBackMessage in the order they were postponed; ended ones, and
    // those whose pid another process now has, are dropped silently;
    // younger ones wait for a later pass. Always 0.
    int Run() override;
    // Keeps a postponed process for a later pass, noting when it came;
    // added is not read, a message without a record is ignored. Always 0.
    int Receive(const ContainerProcMessage& message) override;

    // The least time a postponed process is held before its liveness test:
    // a process that ends sooner is never stored or announced. Tests that
    // drive a pass by hand set it to zero.
    std::chrono::milliseconds hold{kHold};
    static constexpr std::chrono::milliseconds kHold{20};

    // The processes kept for a later pass, in arrival order, and when each
    // was received; written only on the task's own thread.
    std::vector<std::shared_ptr<ContainerProcInfo>> postponed;
    std::vector<std::chrono::steady_clock::time_point> postponedAt;

private:
    // The last pass tested records: the next one, finding nothing, first
    // sleeps one hold before it waits for a record without a time-out.
    bool linger_ = false;
    // Sleeps until the oldest postponed process (there is one) has been held
    // for hold, unless a full batch waits in the queue; false when the task
    // was cancelled.
    bool HoldOldest();
};

}  // namespace Engine
