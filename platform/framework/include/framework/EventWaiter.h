#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace Framework {

class Message;
class Task;

// A task's message queue. Any thread may push; only the owning task's thread
// waits and dispatches, so every handler runs on that thread.
//
// Senders append to an intake vector under the mutex; the owner swaps the
// whole intake out in one step and dispatches from its private batch without
// holding the lock, so a busy queue costs one lock per batch on the receiving
// side. Senders notify only while the owner is actually waiting.
class EventWaiter {
public:
    explicit EventWaiter(Task& owner);
    EventWaiter(const EventWaiter&) = delete;
    EventWaiter& operator=(const EventWaiter&) = delete;
    ~EventWaiter();

    // A time-out for WaitAndHandleEvent: wait until a message arrives or the
    // task is cancelled, however long that takes. Any negative time-out means
    // the same.
    static constexpr int kWaitForever = -1;

    // Waits up to timeoutMs for a message (0: not at all; negative, such as
    // kWaitForever: without a time-out) and then dispatches at most count
    // queued messages, oldest first. A message that arrives ends the wait at
    // once, and so does Cancel. Returns the number dispatched, or -1 when more
    // messages than the task's queue limit still wait afterwards (the caller
    // should then drain with BulkConsumeMsg). Returns 0 at once when the task
    // has been cancelled.
    int WaitAndHandleEvent(int timeoutMs, int count);

    // Dispatches at most count queued messages without waiting; same result.
    int BulkConsumeMsg(int count);

    // Queues a message; false when the task has been cancelled (the message is
    // then released by the caller's share going away).
    bool Push(std::shared_ptr<Message> message);
    // Queues every message of messages, in their order, under one lock and
    // with at most one wake-up of the owner; messages is left empty. False
    // (nothing queued) when the task has been cancelled or messages is empty.
    bool PushAll(std::vector<std::shared_ptr<Message>>& messages);

    // Wakes a wait in progress and makes every later wait return at once.
    void Cancel();
    bool IsCancelled() const;

    // Sleeps up to ms milliseconds; returns at once when cancelled (false
    // then). Arriving messages do not end the sleep.
    bool SleepFor(long long ms);
    bool SleepUntil(std::chrono::steady_clock::time_point deadline);

    // Releases every queued message without handling it. Owner thread only.
    void Discard();

    std::size_t Pending() const;

private:
    // How long an empty queue is watched before the owner sleeps; how recent
    // the last intake must be, and how close its messages came on average
    // since the one before, for that watch to be worth it.
    static constexpr int kSpinMicros = 50;
    static constexpr int kRecentIntakeMicros = 2000;
    static constexpr int kBusyGapMicros = 100;

    bool SpinForIntake() const;
    int Dispatch(int count);
    void HandleOne(Message* message);
    int Result(int dispatched);

    Task& owner_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    // Guarded by mutex_.
    std::vector<std::shared_ptr<Message>> intake_;
    bool waiting_ = false;
    // Set with intake_ under mutex_; read without it as a hint while spinning.
    std::atomic<bool> hasIntake_{false};
    std::atomic<bool> cancelled_{false};
    // Owned by the dispatching thread.
    std::vector<std::shared_ptr<Message>> batch_;
    std::size_t batchPos_ = 0;
    // When the last swap found messages waiting, how many, and how long
    // after the swap before it that found any.
    std::chrono::steady_clock::time_point lastIntakeAt_{};
    std::size_t lastIntakeSize_ = 0;
    std::chrono::steady_clock::duration lastIntakeGap_ = std::chrono::steady_clock::duration::max();
    std::atomic<std::size_t> batchLeft_{0};
    bool backedUp_ = false;
};

}  // namespace Framework
