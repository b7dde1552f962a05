#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Framework {

class Message;
class Task;

// Process-wide routing: tasks by name, consumer lists by (type, key). Every
// operation is thread-safe; queues are the tasks' own.
class MessageBus {
public:
    static MessageBus& Instance();

    void RegisterTask(Task* task);
    void UnregisterTask(Task* task);
    Task* FindTask(const std::string& name) const;
    bool IsRegistered(const Task* task) const;

    void AddConsumer(int type, const std::string& key, Task* task);
    void DelConsumer(int type, const std::string& key, Task* task);

    // Each returns the number of tasks the message was queued for and takes
    // ownership of message.
    int Publish(int type, const std::string& key, Message* message);
    int SendTo(const std::string& taskName, Message* message);
    int SendTo(Task* task, Message* message);

private:
    MessageBus() = default;
    // ... implementation detail left to the source
    struct State;
    State& state() const;
};

}  // namespace Framework
