#pragma once

#include <map>
#include <memory>

#include "framework/Task.h"
#include "process_collect/ProcsMessage.h"

namespace Engine {

// "procs_full_task": the full process map on request.
class ProcsFullTask : public Framework::Task {
public:
    ProcsFullTask();
    ~ProcsFullTask() override;

    // Fills map with every process now in /proc (processes that vanish while
    // they are read are left out). Returns the number of entries. Safe from
    // any thread.
    virtual int GetProcsMap(std::map<int, std::shared_ptr<ProcsMessage::procInfo>>& map);
};

}  // namespace Engine
