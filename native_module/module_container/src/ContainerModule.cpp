#include "ContainerModule.h"

#include <memory>

#include "ContainerTask.h"
#include "ProcessTask.h"
#include "framework/TaskCondition.h"

namespace Engine {

ContainerModule::ContainerModule() : Framework::Module("container_module")
{
}

ContainerModule::~ContainerModule() = default;

int ContainerModule::Init()
{
    // The postponed-process task first: it is paced by its condition (no
    // delay before the first pass, at least 5 ms between passes).
    auto processTask = std::make_unique<ProcessTask>();
    Framework::TaskCondition::Condition condition;
    condition.first = 0;
    condition.second = 5;
    processTask->taskCondition.SetTaskCondition(condition);
    processTask->conditionEnabled = true;
    RegisterTask(processTask.release(), false);

    // The collection task keeps the condition state its constructor gave it.
    auto collectionTask = std::make_unique<ContainerTask>();
    RegisterTask(collectionTask.release(), false);

    (void)Framework::Module::Init();
    return 0;
}

int ContainerModule::UnInit()
{
    return Framework::Module::UnInit();
}

}  // namespace Engine

// The framework's entry into the plug-in. Nothing may leave it as an
// exception: the caller is C code (dlsym), so a failure is a null module.
extern "C" Framework::Module* CreateModule()
{
    try {
        return new Engine::ContainerModule();
    } catch (...) {
        return nullptr;
    }
}
