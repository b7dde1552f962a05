#include "SignalWaiter.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

namespace Agent {

namespace {

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Only async-signal-safe calls: the stop may hold any lock at this point.
void ExitNow(int signalNumber)
{
    static const char kText[] = "container-agent: stop signal while stopping; exiting at once\n";
    const ssize_t ignored = write(STDERR_FILENO, kText, sizeof(kText) - 1);
    (void)ignored;
    _exit(128 + signalNumber);
}

}  // namespace

void SignalWaiter::Block()
{
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWaiter::Reason SignalWaiter::Wait(double seconds, int& signalNumber)
{
    using Clock = std::chrono::steady_clock;
    const sigset_t set = StopSignals();
    const bool bounded = seconds >= 0;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(bounded ? seconds : 0));
    for (;;) {
        // Unbounded waits still wake once an hour; an interrupted wait resumes.
        std::chrono::nanoseconds left = std::chrono::hours(1);
        if (bounded) {
            left = deadline - Clock::now();
            if (left <= std::chrono::nanoseconds::zero()) {
                return Reason::Timeout;
            }
        }
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
        const int received = sigtimedwait(&set, nullptr, &timeout);
        if (received > 0) {
            signalNumber = received;
            return Reason::Signal;
        }
    }
}

void SignalWaiter::ExitOnNextSignal()
{
    struct sigaction action {};
    action.sa_handler = ExitNow;
    sigemptyset(&action.sa_mask);
    const sigset_t set = StopSignals();
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A signal already pending (sent during the stop's first moments) is
    // delivered as soon as this returns.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace Agent
