#include "framework/MessageBus.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include <Poco/Logger.h>

#include "framework/Message.h"
#include "framework/Task.h"

namespace Framework {

MessageBus& MessageBus::Instance()
{
    // Never destroyed: tasks may unregister from static destructors that run
    // after this function's statics would have gone.
    static MessageBus* bus = new MessageBus();
    return *bus;
}

void MessageBus::RegisterTask(Task* task)
{
    if (task == nullptr) {
        return;
    }
    std::unique_lock<std::shared_mutex> lock(mutex_);
    registered_.insert(task);
    auto inserted = byName_.emplace(std::string_view(task->GetName()), task);
    if (!inserted.second && inserted.first->second != task) {
        Poco::Logger::get("framework")
            .warning("task name " + task->GetName() + " is registered twice; the first task keeps it");
    }
}

void MessageBus::UnregisterTask(Task* task)
{
    if (task == nullptr) {
        return;
    }
    std::unique_lock<std::shared_mutex> lock(mutex_);
    registered_.erase(task);
    for (auto it = byName_.begin(); it != byName_.end();) {
        it = it->second == task ? byName_.erase(it) : std::next(it);
    }
    for (auto it = consumers_.begin(); it != consumers_.end();) {
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), task), list.end());
        it = list.empty() ? consumers_.erase(it) : std::next(it);
    }
}

Task* MessageBus::FindTask(std::string_view name) const
{
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

bool MessageBus::IsRegistered(const Task* task) const
{
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return registered_.count(task) != 0;
}

void MessageBus::AddConsumer(int type, const std::string& key, Task* task)
{
    if (task == nullptr) {
        return;
    }
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto& list = consumers_[std::make_pair(type, key)];
    if (std::find(list.begin(), list.end(), task) == list.end()) {
        list.push_back(task);
    }
}

void MessageBus::DelConsumer(int type, const std::string& key, Task* task)
{
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto it = consumers_.find(std::make_pair(type, key));
    if (it == consumers_.end()) {
        return;
    }
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), task), list.end());
    if (list.empty()) {
        consumers_.erase(it);
    }
}

int MessageBus::Publish(int type, const std::string& key, Message* message)
{
    std::shared_ptr<Message> shared(message);
    if (!shared) {
        return 0;
    }
    int delivered = 0;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = consumers_.find(std::make_pair(type, key));
    if (it != consumers_.end()) {
        for (Task* task : it->second) {
            delivered += Enqueue(task, shared) ? 1 : 0;
        }
    }
    return delivered;
}

int MessageBus::SendTo(std::string_view taskName, Message* message)
{
    std::shared_ptr<Message> shared(message);
    if (!shared) {
        return 0;
    }
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = byName_.find(taskName);
    return it != byName_.end() && Enqueue(it->second, shared) ? 1 : 0;
}

int MessageBus::SendTo(Task* task, Message* message)
{
    std::shared_ptr<Message> shared(message);
    if (!shared) {
        return 0;
    }
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // Only the address is compared; an unknown pointer is never dereferenced.
    return registered_.count(task) != 0 && Enqueue(task, shared) ? 1 : 0;
}

bool MessageBus::Enqueue(Task* task, const std::shared_ptr<Message>& message)
{
    try {
        return task->EnqueueMsg(message) == 0;
    } catch (const std::exception& e) {
        Poco::Logger::get("framework").error("task " + task->GetName() + ": queueing failed: " + e.what());
    } catch (...) {
        Poco::Logger::get("framework").error("task " + task->GetName() + ": queueing failed");
    }
    return false;
}

}  // namespace Framework
