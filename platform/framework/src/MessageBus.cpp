#include "framework/MessageBus.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <sstream>
#include <typeinfo>
#include <utility>

#include "FrameworkLog.h"
#include "LoadedLibrary.h"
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
        FrameworkLog::Get().warning("task name " + task->GetName() + " is registered twice; the first task keeps it");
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

bool MessageBus::CopyNameIfRegistered(const Task* task, std::string& name) const
{
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // A registered task has not yet passed the unregistering at the start of
    // its base destructor, which waits for this lock; its name is a member
    // of that base, so it is still intact.
    if (registered_.count(task) == 0) {
        return false;
    }
    name = task->GetName();
    return true;
}

bool MessageBus::AddConsumer(int type, const std::string& key, Task* task)
{
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        // Checked under the same lock that UnregisterTask takes, so a task is
        // either refused here or withdrawn again when it goes away.
        if (registered_.count(task) != 0) {
            auto& list = consumers_[std::make_pair(type, key)];
            if (std::find(list.begin(), list.end(), task) == list.end()) {
                list.push_back(task);
            }
            return true;
        }
    }
    // Only the address may be printed: the task may no longer exist.
    std::ostringstream text;
    text << "consumer refused for type " << type << ", key \"" << key << "\": " << static_cast<const void*>(task)
         << " is not a registered task";
    FrameworkLog::Get().warning(text.str());
    return false;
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
    if (message == nullptr) {
        return 0;
    }
    // Declared before the lock, so a message that reached nobody is destroyed
    // after the lock is released (its destructor may send, or be the last
    // holder of its library).
    std::shared_ptr<Message> shared;
    int delivered = 0;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    shared = Own(message);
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
    if (message == nullptr) {
        return 0;
    }
    std::shared_ptr<Message> shared;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    shared = Own(message);
    auto it = byName_.find(taskName);
    return it != byName_.end() && Enqueue(it->second, shared) ? 1 : 0;
}

int MessageBus::SendTo(Task* task, Message* message)
{
    if (message == nullptr) {
        return 0;
    }
    std::shared_ptr<Message> shared;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    shared = Own(message);
    // Only the address is compared; an unknown pointer is never dereferenced.
    return registered_.count(task) != 0 && Enqueue(task, shared) ? 1 : 0;
}

int MessageBus::SendAllTo(Task* task, std::vector<Message*>& messages)
{
    // Owned before the lock is taken, and released after it is let go when
    // nobody took them (a destructor may send).
    std::vector<std::shared_ptr<Message>> shared;
    shared.reserve(messages.size());
    int queued = 0;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (Message* message : messages) {
        if (message != nullptr) {
            shared.push_back(Own(message));
        }
    }
    messages.clear();
    const int count = static_cast<int>(shared.size());
    if (count > 0 && registered_.count(task) != 0 && EnqueueAll(task, shared)) {
        queued = count;
    }
    lock.unlock();
    shared.clear();
    return queued;
}

void MessageBus::AddLibrary(std::shared_ptr<const LoadedLibrary> library)
{
    if (!library) {
        return;
    }
    std::unique_lock<std::shared_mutex> lock(mutex_);
    libraries_.push_back(std::move(library));
}

void MessageBus::RemoveLibrary(const LoadedLibrary* library)
{
    std::shared_ptr<const LoadedLibrary> released;
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        auto it = std::find_if(libraries_.begin(), libraries_.end(),
                               [library](const std::shared_ptr<const LoadedLibrary>& l) { return l.get() == library; });
        if (it == libraries_.end()) {
            return;
        }
        released = std::move(*it);
        libraries_.erase(it);
    }
    // May be the last share: the library is unloaded here, outside the lock.
    released.reset();
}

std::shared_ptr<Message> MessageBus::Own(Message* message) const
{
    if (!libraries_.empty()) {
        // A polymorphic type's information is emitted into the library that
        // defines it, beside the virtual table its objects are built with.
        const void* type = &typeid(*message);
        for (const auto& library : libraries_) {
            if (library->Contains(type)) {
                // The deleter holds the library: it runs the message's
                // destructor, then lets go of its share.
                return std::shared_ptr<Message>(message, [library](Message* m) { delete m; });
            }
        }
    }
    return std::shared_ptr<Message>(message);
}

bool MessageBus::Enqueue(Task* task, const std::shared_ptr<Message>& message)
{
    try {
        return task->EnqueueMsg(message) == 0;
    } catch (const std::exception& e) {
        FrameworkLog::Get().error("task " + task->GetName() + ": queueing failed: " + e.what());
    } catch (...) {
        FrameworkLog::Get().error("task " + task->GetName() + ": queueing failed");
    }
    return false;
}

bool MessageBus::EnqueueAll(Task* task, std::vector<std::shared_ptr<Message>>& messages)
{
    try {
        return task->EnqueueMsgs(messages) == 0;
    } catch (const std::exception& e) {
        FrameworkLog::Get().error("task " + task->GetName() + ": queueing failed: " + e.what());
    } catch (...) {
        FrameworkLog::Get().error("task " + task->GetName() + ": queueing failed");
    }
    return false;
}

}  // namespace Framework
