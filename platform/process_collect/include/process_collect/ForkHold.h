#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

namespace Engine {

// Holds back new processes for a short while so that a fork followed at once
// by an exec is reported only once, as an exec. A held process that neither
// executes a program nor exits before its hold ends comes out of Expire.
// Not thread-safe: one reader thread owns it.
class ForkHold {
public:
    using Clock = std::chrono::steady_clock;

    struct Fork {
        int pid = 0;
        int32_t parent = 0;
    };

    explicit ForkHold(std::chrono::milliseconds hold);

    // A new process (not a thread). A later fork of the same pid (reused)
    // replaces the earlier hold.
    void OnFork(int pid, int32_t parent, Clock::time_point now);
    // The process executed a program or exited: its hold, if any, is dropped.
    // True when a hold was dropped.
    bool Drop(int pid);
    // Appends the processes whose hold has ended by now, oldest first.
    void Expire(Clock::time_point now, std::vector<Fork>& out);
    // Drops every hold without reporting it (a /proc scan has stood in for
    // the events behind them).
    void Clear();
    // When the oldest live hold ends; empty when nothing is held.
    std::optional<Clock::time_point> NextDeadline();

    std::size_t Held() const { return live_.size(); }

private:
    struct Entry {
        Fork fork;
        Clock::time_point deadline;
        uint64_t serial;
    };
    void DiscardStale();

    const std::chrono::milliseconds hold_;
    // Arrival order equals deadline order, since every hold is equally long.
    // Dropped entries stay here until they reach the front (live_ tells).
    std::deque<Entry> queue_;
    std::unordered_map<int, uint64_t> live_;
    uint64_t nextSerial_ = 0;
};

}  // namespace Engine
