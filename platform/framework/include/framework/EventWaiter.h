#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace Framework {

class Message;
class Task;

// A task's message queue. Any thread may push; only the owning task's thread
// waits and dispatches, so every handler runs on that thread.
class EventWaiter {
public:
    explicit EventWaiter(Task& owner);
    EventWaiter(const EventWaiter&) = delete;
    EventWaiter& operator=(const EventWaiter&) = delete;
    ~EventWaiter();

    // Waits up to timeoutMs for a message and then dispatches at most count
    // queued messages, oldest first. Returns the number dispatched, or -1 when
    // more messages than the task's queue limit still wait afterwards (the
    // caller should then drain with BulkConsumeMsg). Returns 0 at once when the
    // task has been cancelled.
    int WaitAndHandleEvent(int timeoutMs, int count);

    // Dispatches at most count queued messages without waiting; same result.
    int BulkConsumeMsg(int count);

    // Queues a message; false when the task has been cancelled (the message is
    // then released by the caller's share going away).
    bool Push(std::shared_ptr<Message> message);

    // Wakes a wait in progress and makes every later wait return at once.
    void Cancel();
    bool IsCancelled() const;

    std::size_t Pending() const;

private:
    int Dispatch(int count);

    Task& owner_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Message>> queue_;
    bool cancelled_ = false;
};

}  // namespace Framework
