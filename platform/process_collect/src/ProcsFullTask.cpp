#include "process_collect/ProcsFullTask.h"

#include "process_collect/ProcessReader.h"

namespace Engine {

// A service task: it keeps no state and answers GetProcsMap on the caller's
// thread; its own thread only handles messages (none are defined for it).
ProcsFullTask::ProcsFullTask()
    : Task("procs_full_task", "process_collect_feature", Framework::TaskCondition::TASK_TYPE_SERVICE, 1024)
{
}

ProcsFullTask::~ProcsFullTask() = default;

int ProcsFullTask::GetProcsMap(std::map<int, std::shared_ptr<ProcsMessage::procInfo>>& map)
{
    for (int pid : ProcessReader::ListPids()) {
        if (auto info = ProcessReader::Read(pid)) {
            map[pid] = std::move(info);
        }
    }
    return static_cast<int>(map.size());
}

}  // namespace Engine
