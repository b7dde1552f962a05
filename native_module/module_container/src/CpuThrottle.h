#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Engine {

// One call site of the CPU throttle. Each site (event intake, initial scan,
// postponed-process pass) keeps its own last adjustment tick, process-wide,
// so that a burst at one site cannot hold a task's thread beyond the utility
// library's suggested run time without an adjustment.
class CpuThrottle {
public:
    // The throttle step: when throttling is enabled and more ticks than the
    // suggested run time have passed since this site's last adjustment (in
    // either direction), asks the utility library to adjust the calling
    // thread and notes the tick. The first step after enabling adjusts at
    // once. Safe on any thread.
    void Step(const char* sourceFile, int line, const std::string& taskName);

private:
    std::atomic<uint64_t> lastAdjustTick_{0};
};

}  // namespace Engine
