#pragma once

#include "framework/Module.h"

namespace Engine {

// "process_collect_module": owns "procs_real_task" and "procs_full_task".
class ProcessCollectModule : public Framework::Module {
public:
    ProcessCollectModule();

    // Registers both tasks (once); the engine starts them after this Init.
    int Init() override;
};

}  // namespace Engine

// The library's factory; null when the module cannot be built.
extern "C" __attribute__((visibility("default"))) Framework::Module* CreateModule();
