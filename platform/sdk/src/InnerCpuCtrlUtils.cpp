/*
 * Slows threads by the CPU time they report, using settings shared by the whole process in
 * atomics. Configure stores the settings, and AdjustThreadCpu turns elapsed ticks into a sleep
 * under the configured cap. The enabled flag and suggested tick are only handed back to callers;
 * AdjustThreadCpu does not consult them. Relaxed order means a thread running during Configure may
 * see old and new settings mixed.
 */
#include "sdk/InnerCpuCtrlUtils.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <unistd.h>

namespace SDK {

namespace {

std::atomic<bool> enabled{false};
std::atomic<uint64_t> suggestedRunTick{0};
std::atomic<unsigned> maxPauseMs{0};
std::atomic<uint64_t> adjustCount{0};

// Milliseconds worth of CPU ticks, saturating instead of overflowing.
uint64_t TicksToMs(uint64_t ticks)
{
    long perSecond = ::sysconf(_SC_CLK_TCK);
    if (perSecond <= 0) {
        perSecond = 100;
    }
    const uint64_t hz = static_cast<uint64_t>(perSecond);
    // Past this bound ticks * 1000 would wrap around and give a far too short time.
    if (ticks > UINT64_MAX / 1000) {
        return UINT64_MAX / hz;
    }
    return ticks * 1000 / hz;
}

}  // namespace

bool InnerCpuCtrlUtils::IsEnabled()
{
    return enabled.load(std::memory_order_relaxed);
}

uint64_t InnerCpuCtrlUtils::GetSuggestedRunTick()
{
    return suggestedRunTick.load(std::memory_order_relaxed);
}

void InnerCpuCtrlUtils::AdjustThreadCpu(const char* /*sourceFile*/, int /*line*/, const std::string& /*taskName*/,
                                        uint64_t /*now*/, uint64_t elapsed)
{
    adjustCount.fetch_add(1, std::memory_order_relaxed);
    // The pause matches the CPU time used, up to the cap: 5 ticks at 100 per second are 50 ms, and
    // a cap of 20 makes that 20. A cap of 0, the initial value, means no sleep.
    const uint64_t pauseMs = std::min<uint64_t>(TicksToMs(elapsed), maxPauseMs.load(std::memory_order_relaxed));
    if (pauseMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
}

void InnerCpuCtrlUtils::Configure(bool on, uint64_t runTick, unsigned pauseMs)
{
    suggestedRunTick.store(runTick, std::memory_order_relaxed);
    maxPauseMs.store(pauseMs, std::memory_order_relaxed);
    enabled.store(on, std::memory_order_relaxed);
}

uint64_t InnerCpuCtrlUtils::AdjustCount()
{
    return adjustCount.load(std::memory_order_relaxed);
}

}  // namespace SDK
