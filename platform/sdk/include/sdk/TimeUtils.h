#pragma once

#include <cstdint>

namespace SDK {

// Clocks of the agent. Tests may drive them: while a test value is set, the
// getters return it instead of the real clock.
class TimeUtils {
public:
    // Wall-clock milliseconds since the epoch.
    static int64_t GetCurrentTimestampMS();
    // CPU time used by this process so far, in clock ticks (user + system).
    static uint64_t GetCurrentSystemTickUsed();

    static void SetTestTimestampMS(int64_t ms);
    static void AdvanceTestTimestampMS(int64_t deltaMs);
    static void ClearTestTimestamp();
    static void SetTestSystemTick(uint64_t ticks);
    static void ClearTestSystemTick();
};

}  // namespace SDK
