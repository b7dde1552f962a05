#include "sdk/TimeUtils.h"

#include <atomic>
#include <ctime>

#include <sys/times.h>

namespace SDK {

namespace {

// A test value is "set" while its flag is true; the flag is published after
// the value so that a reader never sees the flag with a stale value.
std::atomic<bool> testTimestampSet{false};
std::atomic<int64_t> testTimestampMs{0};
std::atomic<bool> testTickSet{false};
std::atomic<uint64_t> testTick{0};

}  // namespace

int64_t TimeUtils::GetCurrentTimestampMS()
{
    if (testTimestampSet.load(std::memory_order_acquire)) {
        return testTimestampMs.load(std::memory_order_acquire);
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_nsec / 1000000);
}

uint64_t TimeUtils::GetCurrentSystemTickUsed()
{
    if (testTickSet.load(std::memory_order_acquire)) {
        return testTick.load(std::memory_order_acquire);
    }
    // times() reports the process's user and system time in sysconf(_SC_CLK_TCK) units.
    struct tms usage {};
    if (::times(&usage) == static_cast<clock_t>(-1)) {
        return 0;
    }
    return static_cast<uint64_t>(usage.tms_utime) + static_cast<uint64_t>(usage.tms_stime);
}

void TimeUtils::SetTestTimestampMS(int64_t ms)
{
    testTimestampMs.store(ms, std::memory_order_release);
    testTimestampSet.store(true, std::memory_order_release);
}

void TimeUtils::AdvanceTestTimestampMS(int64_t deltaMs)
{
    // Starts from the real clock when no test value was set yet.
    if (!testTimestampSet.load(std::memory_order_acquire)) {
        SetTestTimestampMS(GetCurrentTimestampMS());
    }
    testTimestampMs.fetch_add(deltaMs, std::memory_order_acq_rel);
}

void TimeUtils::ClearTestTimestamp()
{
    testTimestampSet.store(false, std::memory_order_release);
}

void TimeUtils::SetTestSystemTick(uint64_t ticks)
{
    testTick.store(ticks, std::memory_order_release);
    testTickSet.store(true, std::memory_order_release);
}

void TimeUtils::ClearTestSystemTick()
{
    testTickSet.store(false, std::memory_order_release);
}

}  // namespace SDK
