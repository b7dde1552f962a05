#pragma once

#include "framework/Task.h"

namespace Engine {

// "procs_real_task": turns the kernel's process events into ProcsMessage
// deliveries to the tasks registered for each kind. Falls back to scanning
// /proc at a fixed interval when the kernel's process-events connector cannot
// be opened (not root). Implementation details live in the source.
class ProcsRealTask : public Framework::Task {
public:
    ProcsRealTask();
    ~ProcsRealTask() override;

    int Init() override;
    int UnInit() override;
    int Run() override;

    void Register(unsigned int kind, Framework::Task* task);
    void Unregister(unsigned int kind, Framework::Task* task);

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace Engine
