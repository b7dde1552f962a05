#pragma once

#include <memory>
#include <vector>

#include "AbstructMessage.h"
#include "ContainerProcInfo.h"

namespace Engine {

// The postponed-process task's hand-back of one pass: the processes it found
// alive, in the order they were postponed, in one message to the collection
// task, which stores each that still runs (ProcessTable::StoreIfLiving).
class HandBackMessage : public AbstructMessage<HandBackMessage> {
public:
    std::vector<std::shared_ptr<ContainerProcInfo>> procs;
};

}  // namespace Engine
