#pragma once

#include <chrono>
#include <string>

#include "ContainerdCallResult.h"

namespace Containerd {

// An operation of several calls starts no further call once its deadline
// has passed, so a slow containerd costs at most that and one call more.
class Budget {
    using Clock = std::chrono::steady_clock;

public:
    explicit Budget(std::chrono::milliseconds deadline) : end_(Clock::now() + deadline) {}
    // DeadlineExceeded once the time is spent, else Ok.
    CallResult Check(const char* what) const
    {
        return Clock::now() < end_ ? CallResult::Success()
                                   : CallResult::Failure(CallResult::Code::DeadlineExceeded,
                                                         std::string(what) + ": the deadline has passed");
    }

private:
    Clock::time_point end_;
};

}  // namespace Containerd
