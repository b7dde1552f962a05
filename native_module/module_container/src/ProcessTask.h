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
    ProcessTask();
    ~ProcessTask() override;

    int Run() override;
    int Receive(const ContainerProcMessage& message) override;

    std::vector<std::shared_ptr<ContainerProcInfo>> postponed;
};

}  // namespace Engine
