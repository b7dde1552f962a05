#pragma once

#include <atomic>
#include <cstdint>

namespace Framework {

// When a task's Run passes may start. The condition record is
// {first, second}: first is the delay in milliseconds before the first pass,
// second the least time in milliseconds from the start of one pass to the
// start of the next. The framework honours it only while the task's
// conditionEnabled is true; otherwise passes follow one another directly.
//
// The spacing paces an idle task, not a busy one: when a pass ends with
// messages still waiting in the task's queue, the next pass starts at once,
// so a backed-up queue is drained pass after pass. Messages that arrive
// during the spacing do not cut it short; they wait for the next pass. The
// delay before the first pass is always honoured.
class TaskCondition {
public:
    // What kind of task it is. The framework treats every type alike; the type
    // is recorded for operators (it shows in the task listing).
    enum TaskType : int {
        TASK_TYPE_WORKER = 0,  // short passes, usually paced by a condition
        TASK_TYPE_ONESHOT = 1,
        TASK_TYPE_PERIODIC = 2,
        TASK_TYPE_SERVICE = 3,
        TASK_TYPE_COLLECTOR = 4,  // long-running, paces itself with its own waits
    };

    struct Condition {
        int64_t first = 0;
        int64_t second = 0;
    };

    void SetTaskCondition(const Condition& condition);
    Condition GetTaskCondition() const;

private:
    std::atomic<int64_t> first_{0};
    std::atomic<int64_t> second_{0};
};

}  // namespace Framework
