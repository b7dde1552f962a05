#pragma once

#include <atomic>

namespace SDK {

// A one-way signal that tells a long wait on another thread to end: once
// Stop() was called, Stopped() is true and Fd() is readable for ever, so a
// poll(2) that watches the descriptor beside its socket returns at once.
// Thread-safe; Stop() may be called any number of times from any thread.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Raises the signal; waits that watch it return. Never fails.
    void Stop();
    // True once Stop() was called.
    bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
    // Waits up to ms milliseconds; true when the signal is (or becomes)
    // raised, false when the time ran out. No busy loop.
    bool WaitMs(int ms) const;
    // A descriptor that becomes readable when the signal is raised; -1 when
    // none could be made (waits then check Stopped() every few milliseconds).
    int Fd() const { return fd_; }

    // How often a wait without a descriptor looks at the flag.
    static constexpr int kFallbackPollMs = 10;

private:
    std::atomic<bool> stopped_{false};
    int fd_ = -1;
};

}  // namespace SDK
