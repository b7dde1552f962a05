#pragma once

// A reader/writer lock held for reading by a thread of its own, as a lookup
// of another module holds it, until the test lets go: whatever then needs
// the lock for writing waits, while other readers go on.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <Poco/RWLock.h>

namespace TestSupport {

class HeldReadLock {
public:
    // Returns once the thread holds lock for reading.
    explicit HeldReadLock(Poco::RWLock& lock)
        : thread_([this, &lock] {
              Poco::ScopedReadRWLock guard(lock);
              std::unique_lock<std::mutex> state(mutex_);
              held_ = true;
              changed_.notify_all();
              changed_.wait(state, [this] { return released_; });
          })
    {
        std::unique_lock<std::mutex> state(mutex_);
        changed_.wait(state, [this] { return held_; });
    }
    ~HeldReadLock() { Release(); }
    HeldReadLock(const HeldReadLock&) = delete;
    HeldReadLock& operator=(const HeldReadLock&) = delete;

    // Lets go of the lock and ends the thread; later calls do nothing.
    void Release()
    {
        {
            std::lock_guard<std::mutex> state(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    // Last: it starts once the members it uses exist.
    std::thread thread_;
};

}  // namespace TestSupport
