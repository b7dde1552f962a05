/*
 * Spaces out the CPU adjustments of one call site: a step compares the current tick with the
 * stored one and passes on only when the gap is long enough.
 */
#include "CpuThrottle.h"

#include "sdk/InnerCpuCtrlUtils.h"
#include "sdk/TimeUtils.h"

namespace Engine {

void CpuThrottle::Step(const char* sourceFile, int line, const std::string& taskName)
{
    if (!SDK::InnerCpuCtrlUtils::IsEnabled()) {
        return;
    }
    const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
    const uint64_t last = lastAdjustTick_.load(std::memory_order_relaxed);
    // The gap is unsigned, so the smaller tick is taken from the larger: now 5 and last 8 give 3,
    // not a huge wrapped number.
    const uint64_t elapsed = now > last ? now - last : last - now;
    if (elapsed > SDK::InnerCpuCtrlUtils::GetSuggestedRunTick()) {
        SDK::InnerCpuCtrlUtils::AdjustThreadCpu(sourceFile, line, taskName, now, elapsed);
        lastAdjustTick_.store(now, std::memory_order_relaxed);
    }
}

}  // namespace Engine
