#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/EventWaiter.h"
#include "framework/TaskCondition.h"

namespace Poco {
class Notification;
}

namespace Framework {

class Message;

// A unit of work with its own thread and message queue. The framework calls
// Init once, then Run again and again (one pass per call), then UnInit, all on
// the task's thread. Messages sent to the task are handled on that thread,
// inside the task's own waits (eventWaiter).
class Task {
public:
    // queueLimit: the number of waiting messages above which the queue counts
    // as backed up (WaitAndHandleEvent then asks for a bulk drain, and the
    // framework logs a warning once per crossing). Nothing is ever dropped.
    Task(const std::string& name, const std::string& featureName, TaskCondition::TaskType type, unsigned queueLimit);
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    virtual ~Task();

    // Thread body: Init, passes of runTask until cancelled, UnInit.
    virtual void run();
    // Asks the task to stop: the current wait returns at once and no further
    // pass starts. Safe from any thread.
    virtual void cancel();
    // One pass: waits for the condition when it is enabled (not while
    // messages are waiting in the queue, see TaskCondition), then calls Run.
    // Exceptions from Run are logged and swallowed.
    virtual void runTask();
    // Posts a notification about this task to the framework's default
    // notification center (takes ownership).
    virtual void postNotification(Poco::Notification* notification);

    virtual int Init();
    virtual int UnInit();
    // Default pass: wait for messages, without a time-out, and handle at
    // most 128 of them (a backlog above the queue limit is drained at once).
    // So a task with the default pass sleeps while nothing arrives; cancel
    // ends the wait.
    virtual int Run();

    // Queues a message for this task; the framework's delivery path.
    virtual int EnqueueMsg(const std::shared_ptr<Message>& message);
    // Queues a batch in its order with one wake-up; messages is left empty.
    // 0 when queued, -1 when refused (cancelled, or nothing to queue).
    virtual int EnqueueMsgs(std::vector<std::shared_ptr<Message>>& messages);
    // Called before a message is dispatched; non-zero means the task consumed
    // it and MessageHandle is not called. Default 0.
    virtual int InterceptMsg(Message* message);
    // Receives messages that carry no typed dispatch of their own (for
    // instance DataMessage). Default 0.
    virtual int HandleMsg(Message* message);

    const std::string& GetName() const { return name_; }
    const std::string& GetFeatureName() const { return featureName_; }
    TaskCondition::TaskType GetTaskType() const { return type_; }
    unsigned GetQueueLimit() const { return queueLimit_; }
    bool IsCancelled() const;

    // Delivery. Each takes ownership of message and returns the number of
    // tasks it was queued for; with 0 the message is destroyed at once.
    // SendMsg: every consumer of (type, key). SendDirectMsg: the registered
    // task of that name. SendAgileMsg: that task alone (only while it is
    // registered with the framework).
    int SendMsg(int type, const std::string& key, Message* message);
    int SendDirectMsg(const std::string& taskName, Message* message);
    // The same for a name given as a C string (a null name reaches nobody);
    // a literal name then costs no string per message.
    int SendDirectMsg(const char* taskName, Message* message);
    int SendAgileMsg(Task* task, Message* message);
    // A batch for that task alone, queued in order with one wake-up of the
    // receiver (however many messages it holds). Takes ownership of every
    // message and leaves messages empty; returns the number queued (all of
    // them, or 0 when the task is not registered or refuses).
    int SendAgileMsgs(Task* task, std::vector<Message*>& messages);

    // Consumer lists for SendMsg. Adding a present consumer or deleting an
    // absent one changes nothing; both return 0. AddConsumer refuses a task
    // that is not registered with the framework (null, never registered, or
    // destroyed since: the pointer is only compared, never dereferenced): it
    // changes nothing, logs one warning and returns -1.
    int AddConsumer(int type, const std::string& key, Task* task);
    int DelConsumer(int type, const std::string& key, Task* task);

    TaskCondition taskCondition;
    // When true the framework paces Run passes by taskCondition.
    bool conditionEnabled = false;
    EventWaiter eventWaiter;

private:
    const std::string name_;
    const std::string featureName_;
    const TaskCondition::TaskType type_;
    const unsigned queueLimit_;
    // Pacing state, touched only by the task's own thread.
    std::chrono::steady_clock::time_point lastPassStart_{};
    bool firstPass_ = true;
};

}  // namespace Framework
