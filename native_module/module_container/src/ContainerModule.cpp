#include "ContainerModule.h"

#include <memory>

#include "ContainerTask.h"
#include "ProcessTask.h"
#include "framework/TaskCondition.h"

namespace Engine {

namespace {

// The postponed-process task's condition: no delay before its first pass,
// and at least this long from the start of one pass to the next.
constexpr int64_t kFirstPassDelayMs = 0;
constexpr int64_t kPassSpacingMs = 5;

}  // namespace

ContainerModule::ContainerModule() : Framework::Module("container_module")
{
}

ContainerModule::~ContainerModule() = default;

int ContainerModule::Init()
{
    // The postponed-process task first, paced by its condition.
    auto processTask = std::make_unique<ProcessTask>();
    Framework::TaskCondition::Condition condition;
    condition.first = kFirstPassDelayMs;
    condition.second = kPassSpacingMs;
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
