#pragma once

#include <cstdint>
#include <string>

namespace SDK {

// CPU throttling of the agent's busy loops. Off unless Configure turns it on
// (the agent host does so from its settings). When on, a task that has run
// longer than the suggested number of ticks calls AdjustThreadCpu, which
// pauses the calling thread for a bounded time.
class InnerCpuCtrlUtils {
public:
    static bool IsEnabled();
    static uint64_t GetSuggestedRunTick();
    // Pauses the calling thread for min(elapsed ticks worth of time, the
    // configured maximum pause) and returns.
    static void AdjustThreadCpu(const char* sourceFile, int line, const std::string& taskName, uint64_t now,
                                uint64_t elapsed);

    static void Configure(bool enabled, uint64_t suggestedRunTick, unsigned maxPauseMs);
    // Number of AdjustThreadCpu calls so far (for tests and diagnostics).
    static uint64_t AdjustCount();
};

}  // namespace SDK
