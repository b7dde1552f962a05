#pragma once

#include "framework/Task.h"

namespace Engine {

// "procs_real_task": turns the kernel's process events into ProcsMessage
// deliveries to the tasks registered for each kind. Falls back to scanning
// /proc at a fixed interval when the kernel's process-events connector cannot
// be opened (not root). Implementation details live in the source.
//
// Task type TASK_TYPE_COLLECTOR with a queue limit of 1024: its own thread
// only handles the register and unregister messages; the events are read and
// delivered by a reader thread the task starts in Init and stops in UnInit.
class ProcsRealTask : public Framework::Task {
public:
    // A new process is reported as kind 2 when it has not executed a program
    // within this many milliseconds.
    static constexpr int kForkHoldMs = 20;
    // Interval of the /proc scan that stands in for the connector.
    static constexpr int kProcScanIntervalMs = 100;

    ProcsRealTask();
    // forceProcScan: skip the connector and scan /proc (for tests of the
    // fallback path on machines where the connector works).
    explicit ProcsRealTask(bool forceProcScan);
    ~ProcsRealTask() override;

    int Init() override;
    int UnInit() override;
    int Run() override;

    void Register(unsigned int kind, Framework::Task* task);
    void Unregister(unsigned int kind, Framework::Task* task);

    // True once events are being collected (connector subscribed, or the
    // first /proc scan taken); events before that moment are not seen.
    bool IsListening() const;
    // True when the /proc scan is the event source.
    bool UsesProcScan() const;
    bool IsRegistered(unsigned int kind, const Framework::Task* task) const;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace Engine
