#include "ProcessTask.h"

#include <cstddef>

#include "CpuThrottle.h"
#include "HandBackMessage.h"
#include "ProcLiveness.h"
#include "framework/EventWaiter.h"
#include "framework/TaskCondition.h"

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
        postponedAt.push_back(std::chrono::steady_clock::now());
    }
    return 0;
}

bool ProcessTask::HoldOldest()
{
    // A queue that has backed up is taken in at once, pass after pass, so
    // the records keep flowing at the pace of the passes; they are still
    // tested only once held long enough.
    if (eventWaiter.Pending() >= static_cast<std::size_t>(kBatch)) {
        return true;
    }
    // The sleep does not end on an arriving record, so a storm of
    // postponements costs no wake-up per record.
    const auto due = postponedAt.front() + hold;
    return due <= std::chrono::steady_clock::now() || eventWaiter.SleepUntil(due);
}

int ProcessTask::Run()
{
    // After a pass that tested records, more usually follow within the
    // hold: one timed sleep that lets them queue up costs less than being
    // woken by each of them and then sleeping out their hold as well.
    if (linger_ && postponed.empty() && eventWaiter.Pending() == 0 &&
        !eventWaiter.SleepUntil(std::chrono::steady_clock::now() + hold)) {
        return 0;
    }
    linger_ = false;
    // Take in what has queued up since the last pass. With nothing held and
    // nothing queued the task has no reason to wake on a timer: it sleeps
    // until the next record arrives, whose message ends the wait at once
    // (as the cancel at shutdown does). An idle task costs no wake-ups.
    const int taken = postponed.empty() && eventWaiter.Pending() == 0
                          ? eventWaiter.WaitAndHandleEvent(Framework::EventWaiter::kWaitForever, kBatch)
                          : eventWaiter.BulkConsumeMsg(kBatch);
    if (taken < 0) {
        eventWaiter.BulkConsumeMsg(kBatch);
    }
    // The hold: a process that lives only a few milliseconds (most of a busy
    // host's processes) has ended by its end, so it costs one failed read
    // here and nothing on the collection task. While records keep coming,
    // each pass costs one timed wake-up however many it holds.
    if (postponed.empty() || !HoldOldest()) {
        return 0;
    }
    // Receive runs only inside the dispatching above, so nothing is appended
    // while this loop walks the list.
    // The living ones go back in one message, in the order they came: one
    // message and one wake-up of the collection task per pass, not per
    // process.
    const auto heldSince = std::chrono::steady_clock::now() - hold;
    std::size_t tested = 0;
    std::vector<std::shared_ptr<ContainerProcInfo>> living;
    for (; tested < postponed.size() && postponedAt[tested] <= heldSince; ++tested) {
        auto& proc = postponed[tested];
        passThrottle.Step(__FILE__, __LINE__, GetName());
        // A pid that now belongs to another process (the start time
        // differs) is not the postponed process any more.
        if (ProcLiveness::IsSameProcessAlive(proc->pid, proc->auxValue)) {
            living.push_back(std::move(proc));
        }
    }
    postponed.erase(postponed.begin(), postponed.begin() + static_cast<std::ptrdiff_t>(tested));
    postponedAt.erase(postponedAt.begin(), postponedAt.begin() + static_cast<std::ptrdiff_t>(tested));
    linger_ = tested > 0;
    if (!living.empty()) {
        auto* handBack = new HandBackMessage();
        handBack->procs = std::move(living);
        SendDirectMsg(kCollectionTask, handBack);
    }
    return 0;
}

}  // namespace Engine
