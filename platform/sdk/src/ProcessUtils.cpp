#include "sdk/ProcessUtils.h"

#include <cerrno>
#include <csignal>
#include <string_view>

#include <dirent.h>
#include <sys/types.h>

#include "sdk/FileUtils.h"

namespace SDK {

namespace {

constexpr std::size_t kStatLimit = 64 * 1024;

std::string ProcFile(int pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// Field numbers of /proc/<pid>/stat (1-based, as proc(5) counts them).
constexpr int kStateField = 3;
constexpr int kStartTimeField = 22;

// The fields of a stat line after the command name: "pid (comm) S ...", where
// comm may hold spaces and parentheses, so the fields start after the last ')'.
// Empty when the line has no such part.
std::string_view FieldsAfterComm(std::string_view stat)
{
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 > stat.size()) {
        return {};
    }
    return stat.substr(close + 2);
}

// Field number n (kStateField or later) of a stat line, or empty.
std::string_view StatField(std::string_view stat, int n)
{
    std::string_view rest = FieldsAfterComm(stat);
    for (int field = kStateField; !rest.empty(); ++field) {
        const std::size_t end = rest.find(' ');
        const std::string_view value = rest.substr(0, end);
        if (field == n) {
            return value;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return {};
}

// True when the state letter names a thread that has ended.
bool IsEndedState(std::string_view state)
{
    return state.empty() || state[0] == 'Z' || state[0] == 'X' || state[0] == 'x';
}

bool ParseTicks(std::string_view text, uint64_t& ticks)
{
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    ticks = value;
    return true;
}

// True when a thread of the process other than the main one still runs. The
// main thread of a process shows as a zombie once it has exited, while the
// process lives on in its other threads.
bool AnyThreadRuns(int pid)
{
    const std::string taskDir = ProcFile(pid, "task");
    DIR* dir = ::opendir(taskDir.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool running = false;
    while (!running) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name(entry->d_name);
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos ||
            name == std::to_string(pid)) {
            continue;
        }
        std::string stat;
        if (FileUtils::ReadFile(taskDir + "/" + std::string(name) + "/stat", stat, kStatLimit) == 0) {
            running = !IsEndedState(StatField(stat, kStateField));
        }
    }
    ::closedir(dir);
    return running;
}

// Liveness from the main thread's stat line already read.
bool AliveFromStat(int pid, const std::string& stat)
{
    const std::string_view state = StatField(stat, kStateField);
    if (state.empty()) {
        return false;
    }
    // Only a main thread that has ended costs the look at the other threads.
    return !IsEndedState(state) || AnyThreadRuns(pid);
}

}  // namespace

bool ProcessUtils::IsProcessAlive(int pid)
{
    if (pid <= 0) {
        return false;  // 0 and negative values name process groups for kill(), never one process
    }
    std::string stat;
    if (FileUtils::ReadFile(ProcFile(pid, "stat"), stat, kStatLimit) != 0) {
        // Without /proc, the signal probe is the best left; EPERM means it exists.
        return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    }
    return AliveFromStat(pid, stat);
}

bool ProcessUtils::GetProcessStartTime(int pid, uint64_t& ticks)
{
    if (pid <= 0) {
        return false;
    }
    std::string stat;
    if (FileUtils::ReadFile(ProcFile(pid, "stat"), stat, kStatLimit) != 0) {
        return false;
    }
    return ParseTicks(StatField(stat, kStartTimeField), ticks);
}

bool ProcessUtils::IsSameProcessAlive(int pid, uint64_t startTime)
{
    if (pid <= 0) {
        return false;
    }
    // One read gives both the start time and the state, so the answer cannot
    // mix two processes that held the pid one after the other.
    std::string stat;
    if (FileUtils::ReadFile(ProcFile(pid, "stat"), stat, kStatLimit) != 0) {
        return false;
    }
    uint64_t ticks = 0;
    return ParseTicks(StatField(stat, kStartTimeField), ticks) && ticks == startTime && AliveFromStat(pid, stat);
}

}  // namespace SDK
