#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "process_collect/ProcsMessage.h"

namespace Engine {

// What one task that registered with host command names is handed: the
// starts (exec, fork) of processes in a container, or of processes that run
// one of those names with a known program path; of the other starts none.
// Exits follow the starts: the exit of a process whose every start was
// withheld because its record could not be read at all (the process had
// ended before the reader looked, so nobody can have seen it since) is
// withheld too; every other exit is handed over, also of processes the task
// may know from elsewhere (a scan, or a time before it registered).
//
// Pure bookkeeping on the records the reader made; not thread-safe (the
// reader thread owns it). It remembers, per pid, at most kMaxRemembered
// processes of each kind, forgetting all once past that, which only hands
// over exits it could have withheld.
class StartFilter {
public:
    using Info = ProcsMessage::procInfo;

    static constexpr std::size_t kMaxRemembered = 1 << 16;

    explicit StartFilter(std::vector<std::string> hostCommands);

    // Whether the start of pid with record info is handed over; notes it.
    bool TakeStart(int pid, const Info* info);
    // Whether the exit of pid is handed over; forgets pid.
    bool TakeExit(int pid);

    const std::vector<std::string>& HostCommands() const { return hostCommands_; }
    void SetHostCommands(std::vector<std::string> names) { hostCommands_ = std::move(names); }

    // True for a record the reader made for a process it could not read.
    static bool Unread(const Info& info);

private:
    void Bound();

    std::vector<std::string> hostCommands_;
    // Pids with a start handed over since their birth or since this filter
    // began, and pids with every start withheld unread.
    std::unordered_set<int> handed_;
    std::unordered_set<int> unread_;
};

}  // namespace Engine
