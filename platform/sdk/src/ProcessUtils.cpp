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
// A cgroup file has one line per hierarchy; 1 MiB is far above any real one
// and still bounds what a hostile or broken file can make us hold.
constexpr std::size_t kCgroupLimit = 1024 * 1024;
constexpr std::size_t kIdLength = 64;

std::string ProcFile(int pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

bool IsLowerHexId(std::string_view text)
{
    if (text.size() != kIdLength) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The id a path segment names on its own: the systemd driver's unit
// "docker-<id>.scope".
std::string_view ScopeUnitId(std::string_view segment)
{
    constexpr std::string_view prefix = "docker-";
    constexpr std::string_view suffix = ".scope";
    if (segment.size() != prefix.size() + kIdLength + suffix.size() || segment.substr(0, prefix.size()) != prefix ||
        segment.substr(segment.size() - suffix.size()) != suffix) {
        return {};
    }
    const std::string_view id = segment.substr(prefix.size(), kIdLength);
    return IsLowerHexId(id) ? id : std::string_view();
}

// The innermost container id in one cgroup path. Segments are compared
// whole, so "/mydocker/<id>" or "/docker/<id>-x" name nothing. With nested
// engines (docker-in-docker: "/docker/<outer>/docker/<inner>") the last match
// wins: the innermost container is the one the process itself runs in.
std::string_view IdInPath(std::string_view path)
{
    std::string_view found;
    std::string_view previous;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view segment = path.substr(start, end - start);
        if (previous == "docker" && IsLowerHexId(segment)) {
            found = segment;  // cgroupfs driver, cgroup v1 and v2
        } else if (const std::string_view unit = ScopeUnitId(segment); !unit.empty()) {
            found = unit;  // systemd driver, also rootless user slices and kubepods slices
        }
        previous = segment;
        start = end + 1;
    }
    return found;
}

// The path of one line "hierarchy-id:controllers:path"; empty for lines of
// another shape.
std::string_view PathOfLine(std::string_view line)
{
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) {
        return {};
    }
    std::string_view path = line.substr(second + 1);
    while (!path.empty() && (path.back() == '\r' || path.back() == ' ')) {
        path.remove_suffix(1);
    }
    return path;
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

int ProcessUtils::GetContainerID(int pid, std::string& containerId)
{
    containerId.clear();
    std::string text;
    const int rc = FileUtils::ReadFile(ProcFile(pid, "cgroup"), text, kCgroupLimit);
    if (rc != 0) {
        return rc;
    }
    ParseContainerIdFromCgroup(text, containerId);
    return 0;
}

bool ProcessUtils::ParseContainerIdFromCgroup(const std::string& cgroupText, std::string& containerId)
{
    // The first line that names a container decides; every hierarchy of one
    // process names the same container.
    const std::string_view text(cgroupText);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view id = IdInPath(PathOfLine(text.substr(start, end - start)));
        if (!id.empty()) {
            containerId.assign(id.data(), id.size());
            return true;
        }
        start = end + 1;
    }
    containerId.clear();
    return false;
}

}  // namespace SDK
