#include "AgentModule.h"

#include <utility>

#include "LineWriter.h"
#include "ReportTask.h"
#include "WatchTask.h"

namespace Agent {

AgentModule::AgentModule(std::shared_ptr<LineWriter> writer) : Framework::Module(kName), writer_(std::move(writer))
{
}

int AgentModule::Init()
{
    // Both start with the engine's StartTasks, after every module is in, so
    // the watcher's subscription finds the collection task registered.
    RegisterTask(new ReportTask(writer_), false);
    RegisterTask(new WatchTask(writer_), false);
    return Framework::Module::Init();
}

}  // namespace Agent
