/*
 * Pairs a one-way stop flag with an eventfd so that waiting threads can sleep: Stop sets the flag
 * and makes the descriptor readable, which wakes the poll in WaitMs. Without a descriptor, WaitMs
 * looks at the flag in short slices.
 */
#include "sdk/StopSignal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace SDK {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

StopSignal::~StopSignal()
{
    if (fd_ >= 0) ::close(fd_);
}

void StopSignal::Stop()
{
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
    if (fd_ >= 0) {
        // The counter is never read back, so the descriptor stays readable.
        const std::uint64_t one = 1;
        while (::write(fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
    }
}

bool StopSignal::WaitMs(int ms) const
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    for (;;) {
        if (Stopped()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        int slice = static_cast<int>(left);
        if (fd_ < 0) slice = std::min(slice, kFallbackPollMs);
        // The result of poll is not needed: a wake, a timeout and an interrupting signal all lead
        // back to the flag and the clock.
        pollfd entry{fd_, POLLIN, 0};
        ::poll(&entry, fd_ >= 0 ? 1 : 0, slice);
    }
}

}  // namespace SDK
