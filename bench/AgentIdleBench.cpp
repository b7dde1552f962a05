// What a running process costs while it idles: its wake-ups (voluntary
// context switches, thread by thread) and its CPU time over a window, read
// from /proc without disturbing it. scripts/bench.sh runs it against the
// container-agent:
//
//   AgentIdleBench <pid> <seconds> [<slice ms>]
//
// The window is cut into slices (100 ms by default). A slice in which the
// host started no process (the newest pid in /proc/loadavg did not move) is
// quiet: an agent that follows the host's process events wakes for every
// process the host starts, so only quiet slices show what the agent costs
// when nothing happens. The program forks nothing, so it adds no process of
// its own to the host. Output, tab-separated:
//
//   WINDOW <seconds> <quiet seconds> <new host pids>
//   TOTAL <wake-ups> <cpu ns> <quiet wake-ups> <quiet cpu ns>
//   THREAD <tid> <name> <wake-ups> <quiet wake-ups> <cpu ns> <quiet cpu ns>
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

struct ThreadSample {
    std::string name;
    uint64_t wakeups = 0;  // voluntary_ctxt_switches
    uint64_t cpuNs = 0;    // first field of schedstat
};

using Sample = std::map<int, ThreadSample>;

struct ThreadTotal {
    std::string name;
    uint64_t wakeups = 0;
    uint64_t quietWakeups = 0;
    uint64_t cpuNs = 0;
    uint64_t quietCpuNs = 0;
};

std::string ReadFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The newest pid the kernel handed out: the fifth field of /proc/loadavg.
long NewestPid()
{
    std::istringstream fields(ReadFirstLine("/proc/loadavg"));
    std::string one, five, fifteen, running;
    long pid = -1;
    fields >> one >> five >> fifteen >> running >> pid;
    return pid;
}

bool ReadThread(const std::string& dir, ThreadSample& sample)
{
    sample.name = ReadFirstLine(dir + "/comm");
    std::ifstream status(dir + "/status");
    if (!status) {
        return false;
    }
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            sample.wakeups = std::strtoull(line.c_str() + key.size(), nullptr, 10);
        }
    }
    sample.cpuNs = std::strtoull(ReadFirstLine(dir + "/schedstat").c_str(), nullptr, 10);
    return true;
}

Sample TakeSample(int pid)
{
    Sample sample;
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(taskDir.c_str());
    if (dir == nullptr) {
        return sample;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        ThreadSample thread;
        if (tid > 0 && ReadThread(taskDir + "/" + entry->d_name, thread)) {
            sample[tid] = thread;
        }
    }
    ::closedir(dir);
    return sample;
}

void AddSlice(const Sample& before, const Sample& after, bool quiet, std::map<int, ThreadTotal>& totals)
{
    for (const auto& [tid, now] : after) {
        // A thread that began within the slice counts from nothing.
        const auto then = before.find(tid);
        const uint64_t wakeups = now.wakeups - (then != before.end() ? then->second.wakeups : 0);
        const uint64_t cpuNs = now.cpuNs - (then != before.end() ? then->second.cpuNs : 0);
        ThreadTotal& total = totals[tid];
        total.name = now.name;
        total.wakeups += wakeups;
        total.cpuNs += cpuNs;
        if (quiet) {
            total.quietWakeups += wakeups;
            total.quietCpuNs += cpuNs;
        }
    }
}

timespec Plus(timespec at, long ms)
{
    at.tv_nsec += (ms % 1000) * 1000000L;
    at.tv_sec += ms / 1000 + at.tv_nsec / 1000000000L;
    at.tv_nsec %= 1000000000L;
    return at;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <pid> <seconds> [<slice ms>]\n", argv[0]);
        return 2;
    }
    const int pid = std::atoi(argv[1]);
    const long seconds = std::atol(argv[2]);
    const long sliceMs = argc > 3 ? std::atol(argv[3]) : 100;
    if (pid <= 0 || seconds <= 0 || sliceMs <= 0) {
        std::fprintf(stderr, "AgentIdleBench: pid, seconds and slice must be positive\n");
        return 2;
    }

    // Pids are handed out below this and then start again from the bottom.
    const long pidMax = std::max(1L, std::atol(ReadFirstLine("/proc/sys/kernel/pid_max").c_str()));
    std::map<int, ThreadTotal> totals;
    long quietSlices = 0;
    long newPids = 0;
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    Sample before = TakeSample(pid);
    long pidBefore = NewestPid();
    const long slices = seconds * 1000 / sliceMs;
    for (long n = 0; n < slices; ++n) {
        next = Plus(next, sliceMs);
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
        const Sample after = TakeSample(pid);
        const long pidAfter = NewestPid();
        if (after.empty()) {
            std::fprintf(stderr, "AgentIdleBench: process %d has gone\n", pid);
            return 1;
        }
        const bool quiet = pidAfter == pidBefore;
        quietSlices += quiet ? 1 : 0;
        // Pids wrap at the kernel's limit.
        newPids += (pidAfter - pidBefore + pidMax) % pidMax;
        AddSlice(before, after, quiet, totals);
        before = after;
        pidBefore = pidAfter;
    }

    ThreadTotal all;
    for (const auto& entry : totals) {
        all.wakeups += entry.second.wakeups;
        all.quietWakeups += entry.second.quietWakeups;
        all.cpuNs += entry.second.cpuNs;
        all.quietCpuNs += entry.second.quietCpuNs;
    }
    std::printf("WINDOW\t%.3f\t%.3f\t%ld\n", static_cast<double>(slices * sliceMs) / 1000.0,
                static_cast<double>(quietSlices * sliceMs) / 1000.0, newPids);
    std::printf("TOTAL\t%llu\t%llu\t%llu\t%llu\n", static_cast<unsigned long long>(all.wakeups),
                static_cast<unsigned long long>(all.cpuNs), static_cast<unsigned long long>(all.quietWakeups),
                static_cast<unsigned long long>(all.quietCpuNs));
    for (const auto& [tid, total] : totals) {
        std::printf("THREAD\t%d\t%s\t%llu\t%llu\t%llu\t%llu\n", tid, total.name.c_str(),
                    static_cast<unsigned long long>(total.wakeups), static_cast<unsigned long long>(total.quietWakeups),
                    static_cast<unsigned long long>(total.cpuNs), static_cast<unsigned long long>(total.quietCpuNs));
    }
    return 0;
}
