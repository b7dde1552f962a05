#include "ProcessTask.h"

#include "CpuThrottle.h"
#include "HandBackMessage.h"
#include "framework/EventWaiter.h"
#include "framework/TaskCondition.h"
#include "sdk/ProcessUtils.h"

namespace Engine {

namespace {

constexpr const char* kCollectionTask = "container_collect_task";
constexpr unsigned int kQueueLimit = 1024;
// The most messages a pass dispatches.
constexpr int kBatch = 128;

// The pass's own throttle point.
CpuThrottle passThrottle;

}  // namespace

ProcessTask::ProcessTask()
    : Framework::Task("container_process_timer_task", "container_collect_feature",
                      Framework::TaskCondition::TASK_TYPE_WORKER, kQueueLimit)
{
}

ProcessTask::~ProcessTask()
{
    postponed.clear();
}

int ProcessTask::Receive(const ContainerProcMessage& message)
{
    if (message.containerProc) {
        postponed.push_back(message.containerProc);
    }
    return 0;
}

int ProcessTask::Run()
{
    // Receive runs only inside the wait below, so nothing is appended while
    // this loop walks the list.
    // The living ones go back in one message, in the order they came: one
    // message and one wake-up of the collection task per pass, not per
    // process.
    auto* handBack = new HandBackMessage();
    for (auto& proc : postponed) {
        passThrottle.Step(__FILE__, __LINE__, GetName());
        // A pid that now belongs to another process (the start time
        // differs) is not the postponed process any more.
        if (!SDK::ProcessUtils::IsSameProcessAlive(proc->pid, proc->auxValue)) {
            continue;
        }
        handBack->procs.push_back(std::move(proc));
    }
    postponed.clear();
    if (handBack->procs.empty()) {
        delete handBack;
    } else {
        SendDirectMsg(kCollectionTask, handBack);
    }

    // Every record has been examined, so the task holds nothing now and has
    // no reason to wake on a timer: it sleeps until the next record arrives,
    // whose message ends the wait at once (as the cancel at shutdown does),
    // and the next pass examines it. An idle task costs no wake-ups.
    if (eventWaiter.WaitAndHandleEvent(Framework::EventWaiter::kWaitForever, kBatch) < 0) {
        eventWaiter.BulkConsumeMsg(kBatch);
    }
    return 0;
}

}  // namespace Engine
