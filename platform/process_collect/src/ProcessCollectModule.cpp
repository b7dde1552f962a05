/*
 * Builds a module through a C entry point; its Init then registers the two process tasks.
 */
#include "process_collect/ProcessCollectModule.h"

#include <new>

#include "process_collect/ProcsFullTask.h"
#include "process_collect/ProcsRealTask.h"

namespace Engine {

ProcessCollectModule::ProcessCollectModule() : Module("process_collect_module")
{
}

int ProcessCollectModule::Init()
{
    Module::Init();
    // With registrations already present, a repeated Init adds no second pair of tasks and still
    // returns 0.
    if (!GetRegistrations().empty()) {
        return 0;
    }
    RegisterTask(new ProcsRealTask(), false);
    RegisterTask(new ProcsFullTask(), false);
    return 0;
}

}  // namespace Engine

extern "C" Framework::Module* CreateModule()
{
    // No exception may leave through the C entry point, so a failed allocation or constructor
    // gives the caller null.
    try {
        return new Engine::ProcessCollectModule();
    } catch (...) {
        return nullptr;
    }
}
