#include "framework/Task.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string_view>

#include <Poco/Notification.h>
#include <Poco/NotificationCenter.h>

#include "FrameworkLog.h"
#include "framework/Message.h"
#include "framework/MessageBus.h"

namespace Framework {

namespace {

// A condition value as a delay: negative counts as none, and a huge one is
// capped (at about a month) so that the deadline cannot overflow.
std::chrono::milliseconds PacingDelay(int64_t ms)
{
    const int64_t cap = int64_t(31) * 24 * 3600 * 1000;
    return std::chrono::milliseconds(std::min(std::max<int64_t>(ms, 0), cap));
}

// Runs one of the task's own operations; an exception is logged with what the
// task was doing and goes no further.
template <class Call>
void Guarded(const Task& task, const char* what, Call&& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        FrameworkLog::Get().error("task " + task.GetName() + ": " + what + " threw: " + e.what());
    } catch (...) {
        FrameworkLog::Get().error("task " + task.GetName() + ": " + what + " threw an unknown exception");
    }
}

}  // namespace

Task::Task(const std::string& name, const std::string& featureName, TaskCondition::TaskType type, unsigned queueLimit)
    : eventWaiter(*this), name_(name), featureName_(featureName), type_(type), queueLimit_(queueLimit)
{
}

Task::~Task()
{
    // Whatever path destroys a task, no sender may reach it afterwards.
    MessageBus::Instance().UnregisterTask(this);
}

void Task::run()
{
    Guarded(*this, "Init", [this] { Init(); });
    while (!IsCancelled()) {
        runTask();
    }
    Guarded(*this, "UnInit", [this] { UnInit(); });
    eventWaiter.Discard();
}

void Task::cancel()
{
    eventWaiter.Cancel();
}

void Task::runTask()
{
    // A backed-up queue is drained pass after pass: pacing spaces the passes
    // of a task that has nothing waiting, it never holds messages back.
    if (conditionEnabled && (firstPass_ || eventWaiter.Pending() == 0)) {
        const TaskCondition::Condition condition = taskCondition.GetTaskCondition();
        const auto now = std::chrono::steady_clock::now();
        const auto start =
            firstPass_ ? now + PacingDelay(condition.first) : lastPassStart_ + PacingDelay(condition.second);
        if (start > now && !eventWaiter.SleepUntil(start)) {
            return;
        }
    }
    if (IsCancelled()) {
        return;
    }
    firstPass_ = false;
    lastPassStart_ = std::chrono::steady_clock::now();
    Guarded(*this, "Run", [this] { Run(); });
}

void Task::postNotification(Poco::Notification* notification)
{
    if (notification == nullptr) {
        return;
    }
    Poco::NotificationCenter::defaultCenter().postNotification(Poco::Notification::Ptr(notification));
}

int Task::Init()
{
    return 0;
}

int Task::UnInit()
{
    return 0;
}

int Task::Run()
{
    const int batch = 128;
    if (eventWaiter.WaitAndHandleEvent(EventWaiter::kWaitForever, batch) < 0) {
        eventWaiter.BulkConsumeMsg(batch);
    }
    return 0;
}

int Task::EnqueueMsg(const std::shared_ptr<Message>& message)
{
    return eventWaiter.Push(message) ? 0 : -1;
}

int Task::EnqueueMsgs(std::vector<std::shared_ptr<Message>>& messages)
{
    return eventWaiter.PushAll(messages) ? 0 : -1;
}

int Task::InterceptMsg(Message* /*message*/)
{
    return 0;
}

int Task::HandleMsg(Message* /*message*/)
{
    return 0;
}

bool Task::IsCancelled() const
{
    return eventWaiter.IsCancelled();
}

int Task::SendMsg(int type, const std::string& key, Message* message)
{
    return MessageBus::Instance().Publish(type, key, message);
}

int Task::SendDirectMsg(const std::string& taskName, Message* message)
{
    return MessageBus::Instance().SendTo(taskName, message);
}

int Task::SendDirectMsg(const char* taskName, Message* message)
{
    if (taskName == nullptr) {
        delete message;
        return 0;
    }
    return MessageBus::Instance().SendTo(std::string_view(taskName), message);
}

int Task::SendAgileMsg(Task* task, Message* message)
{
    return MessageBus::Instance().SendTo(task, message);
}

int Task::SendAgileMsgs(Task* task, std::vector<Message*>& messages)
{
    return MessageBus::Instance().SendAllTo(task, messages);
}

int Task::AddConsumer(int type, const std::string& key, Task* task)
{
    return MessageBus::Instance().AddConsumer(type, key, task) ? 0 : -1;
}

int Task::DelConsumer(int type, const std::string& key, Task* task)
{
    MessageBus::Instance().DelConsumer(type, key, task);
    return 0;
}

}  // namespace Framework
