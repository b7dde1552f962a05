#include "process_collect/ProcessReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "UniqueFd.h"
#include "sdk/ProcessUtils.h"

namespace Engine {

namespace {

// Caps on what is read of each file; /proc files of one process are small,
// and a cap keeps an odd entry from costing unbounded memory.
constexpr std::size_t kStatLimit = 4096;
constexpr std::size_t kStatusLimit = 16384;
constexpr std::size_t kCgroupLimit = 65536;
constexpr std::size_t kPathLimit = 4096;

// Reads at most limit bytes of the file name under the directory dirFd.
bool ReadAt(int dirFd, const char* name, std::size_t limit, std::string& out)
{
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        return false;
    }
    out.clear();
    char buffer[4096];
    while (out.size() < limit) {
        const std::size_t wanted = std::min(sizeof(buffer), limit - out.size());
        const ssize_t n = ::read(fd.Get(), buffer, wanted);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        // /proc files fill a read as far as they have data, so a short read
        // is the end; it spares the extra read that would return 0.
        if (static_cast<std::size_t>(n) < wanted) {
            break;
        }
    }
    return true;
}

bool ParseUnsigned(std::string_view text, uint64_t& value)
{
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (result > (UINT64_MAX - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// The blank-separated fields of text, at most max of them.
std::vector<std::string_view> Fields(std::string_view text, std::size_t max)
{
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (fields.size() < max) {
        pos = text.find_first_not_of(" \t\n", pos);
        if (pos == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(text.find_first_of(" \t\n", pos), text.size());
        fields.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

// The real uid from the "Uid:" line of a status file; 0 when it is missing.
uint32_t ParseUid(std::string_view status)
{
    std::size_t pos = 0;
    while (pos < status.size()) {
        const std::size_t end = std::min(status.find('\n', pos), status.size());
        const std::string_view line = status.substr(pos, end - pos);
        if (line.substr(0, 4) == "Uid:") {
            const auto fields = Fields(line.substr(4), 1);
            uint64_t uid = 0;
            if (!fields.empty() && ParseUnsigned(fields[0], uid) && uid <= UINT32_MAX) {
                return static_cast<uint32_t>(uid);
            }
            return 0;
        }
        pos = end + 1;
    }
    return 0;
}

std::string ReadExe(int dirFd)
{
    char buffer[kPathLimit];
    const ssize_t n = ::readlinkat(dirFd, "exe", buffer, sizeof(buffer));
    // Kernel threads have no program, a zombie no longer has one.
    if (n <= 0) {
        return std::string();
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

// The states of /proc/<pid>/stat of a thread that has exited: waiting to
// be reaped, and being released.
constexpr char kZombieState = 'Z';
constexpr char kReleasedState = 'X';

// One read of a stat file, parsed. False (with errno) when it cannot be
// opened or read, or is malformed.
bool ReadStatLine(const std::string& path, ProcessReader::StatFields& stat)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        return false;
    }
    char buffer[kStatLimit];
    ssize_t n = 0;
    do {
        n = ::read(fd.Get(), buffer, sizeof(buffer));
    } while (n < 0 && errno == EINTR);
    return n > 0 && ProcessReader::ParseStat(std::string(buffer, static_cast<std::size_t>(n)), stat);
}

// A failure that says nothing about the process looked at, only about this
// one: out of descriptors or memory.
bool IsShortOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

}  // namespace

bool ProcessReader::ParseStat(const std::string& text, StatFields& fields)
{
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    // After the command name come fields 3 (state) to 52; field n is
    // rest[n - 3], so the thread count (20) is rest[17] and the start time
    // (22) rest[19].
    const auto rest = Fields(std::string_view(text).substr(close + 1), 20);
    if (rest.size() < 20 || rest[0].size() != 1) {
        return false;
    }
    uint64_t ppid = 0;
    uint64_t threads = 0;
    uint64_t start = 0;
    if (!ParseUnsigned(rest[1], ppid) || ppid > INT32_MAX || !ParseUnsigned(rest[17], threads) ||
        threads > UINT32_MAX || !ParseUnsigned(rest[19], start)) {
        return false;
    }
    fields.comm = text.substr(open + 1, close - open - 1);
    fields.state = rest[0][0];
    fields.ppid = static_cast<int32_t>(ppid);
    fields.threads = static_cast<uint32_t>(threads);
    fields.startTime = start;
    return true;
}

std::string ProcessReader::JoinCmdline(const std::string& raw)
{
    std::string line = raw.substr(0, std::min(raw.size(), kCmdlineLimit));
    std::replace(line.begin(), line.end(), '\0', ' ');
    const std::size_t last = line.find_last_not_of(' ');
    line.erase(last == std::string::npos ? 0 : last + 1);
    return line;
}

std::shared_ptr<ProcsMessage::procInfo> ProcessReader::Read(int pid)
{
    return Read(pid, true);
}

std::shared_ptr<ProcsMessage::procInfo> ProcessReader::Read(int pid, bool full, uint32_t* threads)
{
    if (pid <= 0) {
        return nullptr;
    }
    const std::string dirPath = "/proc/" + std::to_string(pid);
    UniqueFd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) {
        return nullptr;
    }
    std::string text;
    StatFields stat;
    if (!ReadAt(dir.Get(), "stat", kStatLimit, text) || !ParseStat(text, stat)) {
        return nullptr;
    }
    auto info = std::make_shared<ProcsMessage::procInfo>();
    info->pid = pid;
    info->auxId = static_cast<uint32_t>(stat.ppid);
    info->auxValue = stat.startTime;
    info->processPath = ReadExe(dir.Get());
    // The kernel prints the same command name into stat as into comm, so the
    // comm file would only cost three more system calls.
    info->commName = std::move(stat.comm);

    if (full) {
        if (!ReadAt(dir.Get(), "status", kStatusLimit, text)) {
            return nullptr;
        }
        info->uid = ParseUid(text);

        if (!ReadAt(dir.Get(), "cmdline", kCmdlineLimit, text)) {
            return nullptr;
        }
        info->cmdline = JoinCmdline(text);
    }

    // Read last: when this succeeds through the same directory handle, every
    // earlier read saw this very process.
    if (!ReadAt(dir.Get(), "cgroup", kCgroupLimit, text)) {
        return nullptr;
    }
    SDK::ProcessUtils::CgroupContainer container;
    SDK::ProcessUtils::ParseContainerFromCgroup(text, container);
    info->containerId = std::move(container.id);
    info->containerEngine = container.engine;
    info->containerNamespace = std::move(container.ns);
    if (threads != nullptr) {
        *threads = stat.threads;
    }
    return info;
}

uint64_t ProcessReader::ProgramDigest(const std::string& path, const std::string& comm)
{
    // FNV-1a over the path, or over the command name with a leading NUL so
    // that a name never digests like a path of the same bytes.
    uint64_t digest = 14695981039346656037ull;
    auto mix = [&digest](unsigned char byte) {
        digest ^= byte;
        digest *= 1099511628211ull;
    };
    if (path.empty()) {
        mix(0);
        for (char c : comm) mix(static_cast<unsigned char>(c));
    } else {
        for (char c : path) mix(static_cast<unsigned char>(c));
    }
    return digest == 0 ? 1 : digest;
}

uint64_t ProcessReader::ProgramOf(const std::string& path)
{
    return path.empty() ? 0 : ProgramDigest(path, std::string());
}

bool ProcessReader::Look(int pid, bool withProgram, Sighting& out)
{
    if (pid <= 0) {
        return false;
    }
    const std::string dirPath = "/proc/" + std::to_string(pid);
    // Paths rather than a directory handle: one look costs three system
    // calls for the stat line and one for the link, and the scan takes one
    // look per process.
    std::string path;
    if (withProgram) {
        char buffer[kPathLimit];
        const ssize_t n = ::readlink((dirPath + "/exe").c_str(), buffer, sizeof(buffer));
        if (n > 0) {
            path.assign(buffer, static_cast<std::size_t>(n));
        }
    }
    const std::string statPath = dirPath + "/stat";
    StatFields stat;
    if (!ReadStatLine(statPath, stat)) {
        return false;
    }
    // State X, or no threads (the kernel counts them only while the task
    // still has its signal handlers): the task is being released. Either its
    // pid goes with it, or a thread that executed a program from outside the
    // main thread is taking the pid over, and the task released is the old
    // main thread. A second look tells which.
    if ((stat.state == kReleasedState || stat.threads == 0) && !ReadStatLine(statPath, stat)) {
        return false;
    }
    out.pid = pid;
    out.startTime = stat.startTime;
    out.program = withProgram ? ProgramOf(path) : 0;
    out.mainExited = stat.state == kZombieState || stat.state == kReleasedState;
    out.threads = stat.threads;
    return true;
}

bool ProcessReader::Scan(std::vector<Sighting>& out)
{
    out.clear();
    const std::vector<int> pids = ListPids();
    // This process at least is always there.
    if (pids.empty()) {
        return false;
    }
    out.reserve(pids.size());
    Sighting seen;
    for (int pid : pids) {
        errno = 0;
        if (Look(pid, true, seen)) {
            if (!seen.Ended()) {
                out.push_back(seen);
            }
        } else if (IsShortOfResources(errno)) {
            return false;
        }
    }
    return true;
}

std::vector<int> ProcessReader::ListPids()
{
    std::vector<int> pids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) {
        return pids;
    }
    while (const dirent* entry = ::readdir(dir)) {
        uint64_t pid = 0;
        if (ParseUnsigned(entry->d_name, pid) && pid > 0 && pid <= INT32_MAX) {
            pids.push_back(static_cast<int>(pid));
        }
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace Engine
