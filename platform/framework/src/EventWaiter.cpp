#include "framework/EventWaiter.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "FrameworkLog.h"
#include "framework/Message.h"
#include "framework/Task.h"

namespace Framework {

EventWaiter::EventWaiter(Task& owner) : owner_(owner)
{
}

EventWaiter::~EventWaiter() = default;

int EventWaiter::WaitAndHandleEvent(int timeoutMs, int count)
{
    if (cancelled_.load(std::memory_order_acquire)) {
        return 0;
    }
    if (batchPos_ >= batch_.size() && timeoutMs != 0 && !SpinForIntake()) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (intake_.empty() && !cancelled_.load(std::memory_order_relaxed)) {
            const auto woken = [this] { return !intake_.empty() || cancelled_.load(std::memory_order_relaxed); };
            waiting_ = true;
            if (timeoutMs < 0) {
                ready_.wait(lock, woken);
            } else {
                ready_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs), woken);
            }
            waiting_ = false;
        }
    }
    if (cancelled_.load(std::memory_order_acquire)) {
        return 0;
    }
    return Dispatch(count);
}

bool EventWaiter::SpinForIntake() const
{
    // A receiver that has just drained a busy queue usually gets the next
    // message within microseconds; waiting for it briefly here spares both
    // sides the sleep and the wake-up, which cost far more than handling a
    // message. That holds only for a queue that is busy right now: its last
    // intake brought messages at least one per kBusyGapMicros on average
    // since the one before (a stream, which fills the queue while the owner
    // handles it). A queue fed now and then (say, a process event every few
    // milliseconds), or by batches some milliseconds apart, would spin in
    // vain after every intake, so its owner goes to sleep at once and costs
    // no CPU while nothing arrives.
    const bool busy =
        lastIntakeGap_ <= std::chrono::microseconds(kBusyGapMicros) * static_cast<int64_t>(lastIntakeSize_);
    const auto now = std::chrono::steady_clock::now();
    if (!busy || now - lastIntakeAt_ > std::chrono::microseconds(kRecentIntakeMicros)) {
        return false;
    }
    const auto until = now + std::chrono::microseconds(kSpinMicros);
    for (;;) {
        if (hasIntake_.load(std::memory_order_relaxed) || cancelled_.load(std::memory_order_relaxed)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::yield();
    }
}

int EventWaiter::BulkConsumeMsg(int count)
{
    if (cancelled_.load(std::memory_order_acquire)) {
        return 0;
    }
    return Dispatch(count);
}

bool EventWaiter::Push(std::shared_ptr<Message> message)
{
    if (!message) {
        return false;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_.load(std::memory_order_relaxed)) {
            return false;
        }
        intake_.push_back(std::move(message));
        hasIntake_.store(true, std::memory_order_relaxed);
        if (waiting_) {
            waiting_ = false;
            wake = true;
        }
    }
    if (wake) {
        ready_.notify_one();
    }
    return true;
}

bool EventWaiter::PushAll(std::vector<std::shared_ptr<Message>>& messages)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_.load(std::memory_order_relaxed) || messages.empty()) {
            return false;
        }
        intake_.reserve(intake_.size() + messages.size());
        for (std::shared_ptr<Message>& message : messages) {
            if (message) {
                intake_.push_back(std::move(message));
            }
        }
        hasIntake_.store(true, std::memory_order_relaxed);
        if (waiting_) {
            waiting_ = false;
            wake = true;
        }
    }
    messages.clear();
    if (wake) {
        ready_.notify_one();
    }
    return true;
}

void EventWaiter::Cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_.store(true, std::memory_order_release);
    }
    ready_.notify_all();
}

bool EventWaiter::IsCancelled() const
{
    return cancelled_.load(std::memory_order_acquire);
}

bool EventWaiter::SleepFor(long long ms)
{
    return SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0));
}

bool EventWaiter::SleepUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_until(lock, deadline, [this] { return cancelled_.load(std::memory_order_relaxed); });
    return !cancelled_.load(std::memory_order_relaxed);
}

void EventWaiter::Discard()
{
    std::vector<std::shared_ptr<Message>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(intake_);
        hasIntake_.store(false, std::memory_order_relaxed);
    }
    batch_.clear();
    batchPos_ = 0;
    batchLeft_.store(0, std::memory_order_relaxed);
    // The messages are destroyed here, outside the lock, in case a destructor
    // sends something itself.
    dropped.clear();
}

std::size_t EventWaiter::Pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return intake_.size() + batchLeft_.load(std::memory_order_relaxed);
}

int EventWaiter::Dispatch(int count)
{
    int dispatched = 0;
    while (dispatched < count && !cancelled_.load(std::memory_order_relaxed)) {
        if (batchPos_ >= batch_.size()) {
            batch_.clear();
            batchPos_ = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                batch_.swap(intake_);
                hasIntake_.store(false, std::memory_order_relaxed);
            }
            batchLeft_.store(batch_.size(), std::memory_order_relaxed);
            if (batch_.empty()) {
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            lastIntakeGap_ = now - lastIntakeAt_;
            lastIntakeAt_ = now;
            lastIntakeSize_ = batch_.size();
        }
        std::shared_ptr<Message> message = std::move(batch_[batchPos_++]);
        batchLeft_.store(batch_.size() - batchPos_, std::memory_order_relaxed);
        HandleOne(message.get());
        // This receiver's share ends here; the last receiver destroys it.
        message.reset();
        ++dispatched;
    }
    return Result(dispatched);
}

void EventWaiter::HandleOne(Message* message)
{
    try {
        if (owner_.InterceptMsg(message) == 0) {
            message->MessageHandle(static_cast<void*>(static_cast<Framework::Task*>(&owner_)));
        }
    } catch (const std::exception& e) {
        FrameworkLog::Get().error("task " + owner_.GetName() + ": message handler threw: " + e.what());
    } catch (...) {
        FrameworkLog::Get().error("task " + owner_.GetName() + ": message handler threw an unknown exception");
    }
}

int EventWaiter::Result(int dispatched)
{
    const std::size_t pending = Pending();
    if (pending > owner_.GetQueueLimit()) {
        if (!backedUp_) {
            backedUp_ = true;
            FrameworkLog::Get().warning("task " + owner_.GetName() + ": " + std::to_string(pending) +
                                        " messages waiting, above the queue limit of " +
                                        std::to_string(owner_.GetQueueLimit()));
        }
        return -1;
    }
    backedUp_ = false;
    return dispatched;
}

}  // namespace Framework
