#include "ProcLiveness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "sdk/FileUtils.h"
#include "sdk/ProcessUtils.h"

namespace Engine::ProcLiveness {

namespace {

// A stat line is far shorter (52 numbers and a name of at most 15 bytes);
// one that fills the buffer is left to the SDK.
constexpr std::size_t kStatBuffer = 2048;
// A command name is at most 15 bytes and a line end; anything longer is no
// name the kernel wrote.
constexpr std::size_t kCommLimit = 64;
// Fields of the stat line after the name: the state is field 3, the start
// time field 22 (proc(5) counts from 1).
constexpr int kFieldsFromStateToStart = 22 - 3;

// Reads /proc/<pid>/<name> into buffer with one read; the bytes read, or -1.
ssize_t ReadOnce(int32_t pid, const char* name, char* buffer, std::size_t size)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    ssize_t got = -1;
    do {
        got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    return got;
}

enum class Answer { Same, NotSame, Unsure };

// The answer a stat line gives by itself; Unsure for an ended main thread
// (its process may live on in other threads) and for a line not understood.
Answer FromStat(std::string_view stat, uint64_t startTime)
{
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 3 > stat.size()) {
        return Answer::Unsure;
    }
    std::string_view rest = stat.substr(close + 2);
    const char state = rest[0];
    for (int skip = 0; skip < kFieldsFromStateToStart; ++skip) {
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos) {
            return Answer::Unsure;
        }
        rest.remove_prefix(space + 1);
    }
    uint64_t ticks = 0;
    std::size_t digits = 0;
    for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
        ticks = ticks * 10 + static_cast<uint64_t>(rest[digits] - '0');
    }
    if (digits == 0 || digits > 19) {
        return Answer::Unsure;
    }
    if (ticks != startTime) {
        return Answer::NotSame;
    }
    return state == 'Z' || state == 'X' || state == 'x' ? Answer::Unsure : Answer::Same;
}

}  // namespace

bool IsSameProcessAlive(int32_t pid, uint64_t startTime)
{
    if (pid <= 0) {
        return false;
    }
    char buffer[kStatBuffer];
    const ssize_t got = ReadOnce(pid, "stat", buffer, sizeof buffer);
    if (got < 0) {
        return false;  // no such process
    }
    if (static_cast<std::size_t>(got) < sizeof buffer) {
        const Answer answer = FromStat(std::string_view(buffer, static_cast<std::size_t>(got)), startTime);
        if (answer != Answer::Unsure) {
            return answer == Answer::Same;
        }
    }
    return SDK::ProcessUtils::IsSameProcessAlive(pid, startTime);
}

bool ReadComm(int32_t pid, std::string& comm)
{
    std::string text;
    if (pid <= 0 || SDK::FileUtils::ReadFile("/proc/" + std::to_string(pid) + "/comm", text, kCommLimit) != 0) {
        return false;
    }
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    comm = std::move(text);
    return true;
}

}  // namespace Engine::ProcLiveness
