#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Framework {

class LoadedLibrary;
class Message;
class Task;

// Process-wide routing: tasks by name, consumer lists by (type, key). Every
// operation is thread-safe; queues are the tasks' own.
//
// Deliveries hold the read lock while they queue, and unregistering takes the
// write lock, so a task that has been unregistered (and may be about to be
// destroyed) is never reached through a stale pointer. Task::EnqueueMsg runs
// under that read lock and must not send messages itself.
class MessageBus {
public:
    static MessageBus& Instance();

    // Makes the task reachable by name and by SendTo(Task*). When two tasks
    // share a name, the first one keeps it.
    void RegisterTask(Task* task);
    // Withdraws the task from names, registrations and every consumer list.
    void UnregisterTask(Task* task);
    Task* FindTask(std::string_view name) const;
    bool IsRegistered(const Task* task) const;
    // Copies the task's name into name while the task is registered, under
    // the lock that unregistering takes, so the name is read only while the
    // task still exists. False, name untouched and the pointer never
    // dereferenced, for null, a task never registered, or one destroyed
    // since. The task may go away right after; sends to it are then refused.
    bool CopyNameIfRegistered(const Task* task, std::string& name) const;

    // Adds task to the consumers of (type, key); adding a present consumer
    // changes nothing. A task that is not registered (null, never registered,
    // or already destroyed: only its address is compared, it is never
    // dereferenced) is refused with one warning and false, so that a stale
    // pointer, say the sender of a subscription that was still queued when
    // its task went away, can never be reached by a later Publish.
    bool AddConsumer(int type, const std::string& key, Task* task);
    void DelConsumer(int type, const std::string& key, Task* task);

    // Each returns the number of tasks the message was queued for and takes
    // ownership of message.
    int Publish(int type, const std::string& key, Message* message);
    int SendTo(std::string_view taskName, Message* message);
    int SendTo(Task* task, Message* message);
    // Queues every message for task, in order, with one wake-up (see
    // Task::EnqueueMsgs); takes ownership of all of them and leaves messages
    // empty. Returns the number queued: all, or 0 when the task is not
    // registered or refuses them.
    int SendAllTo(Task* task, std::vector<Message*>& messages);

    // For the engine's module libraries. While library is listed, every
    // message handed to a send operation whose type information lies inside
    // it keeps a share of library until the message is destroyed, so the
    // library's code (the message's handler and destructor) stays mapped as
    // long as any queue holds such a message. RemoveLibrary ends the listing;
    // the bus's own share is released outside its lock.
    void AddLibrary(std::shared_ptr<const LoadedLibrary> library);
    void RemoveLibrary(const LoadedLibrary* library);

private:
    MessageBus() = default;

    static bool Enqueue(Task* task, const std::shared_ptr<Message>& message);
    static bool EnqueueAll(Task* task, std::vector<std::shared_ptr<Message>>& messages);
    // The shared owner of message, holding its library when it comes from a
    // listed one. Called under mutex_ (shared or exclusive).
    std::shared_ptr<Message> Own(Message* message) const;

    mutable std::shared_mutex mutex_;
    // Keyed by views of the tasks' own names, which live as long as the
    // tasks and so outlast their registration; a lookup builds no string.
    std::unordered_map<std::string_view, Task*> byName_;
    std::unordered_set<const Task*> registered_;
    std::map<std::pair<int, std::string>, std::vector<Task*>> consumers_;
    std::vector<std::shared_ptr<const LoadedLibrary>> libraries_;
};

}  // namespace Framework
