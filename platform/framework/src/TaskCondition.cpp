/*
 * Holds two values in separate relaxed atomics, so a read that overlaps a write may pair a new
 * first with an old second.
 */
#include "framework/TaskCondition.h"

namespace Framework {

void TaskCondition::SetTaskCondition(const Condition& condition)
{
    first_.store(condition.first, std::memory_order_relaxed);
    second_.store(condition.second, std::memory_order_relaxed);
}

TaskCondition::Condition TaskCondition::GetTaskCondition() const
{
    Condition condition;
    condition.first = first_.load(std::memory_order_relaxed);
    condition.second = second_.load(std::memory_order_relaxed);
    return condition;
}

}  // namespace Framework
