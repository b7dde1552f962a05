// What a running agent pays per process the host starts, beside what reading
// one process from /proc costs at least. scripts/bench.sh runs it against
// the container-agent while containers fork hard:
//
//   AgentForkStormBench <agent pid> <floor pid> <processes> <settle ms> <command> [<argument>...]
//
// It reads the CPU time (/proc/<agent>/task/<tid>/schedstat, else utime +
// stime of its stat) of every thread of the agent, runs the command (which starts the given number
// of processes and returns when they have all started), waits settle ms for
// the agent to catch up, and reads the threads again. Then, in the same run,
// it measures the floor: the CPU time of reading /proc/<floor pid>/cgroup,
// stat, exe and comm of one live process, repeated. Output, tab-separated,
// nanoseconds of CPU per process started:
//
//   FLOOR <ns per read of the four files>
//   TOTAL <ns per process> <wall ms of the command>
//   THREAD <name> <ns per process> <threads of that name>
//
// Threads that share a name are added up; the lines come largest first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ThreadCpu {
    std::string name;
    uint64_t ns = 0;
};

// utime + stime (fields 14 and 15) of a stat line, counted after the last
// ')' since the command name may hold blanks.
bool ParseTicks(const std::string& line, uint64_t& ticks)
{
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    uint64_t utime = 0;
    uint64_t stime = 0;
    // Field 3 is the first after ')'; utime is field 14.
    for (int n = 3; n <= 15 && (fields >> field); ++n) {
        if (n == 14) {
            utime = std::strtoull(field.c_str(), nullptr, 10);
        } else if (n == 15) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
            ticks = utime + stime;
            return true;
        }
    }
    return false;
}

std::string FirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::map<int, ThreadCpu> Sample(int pid)
{
    std::map<int, ThreadCpu> threads;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* list = opendir(dir.c_str());
    if (list == nullptr) {
        return threads;
    }
    while (const dirent* entry = readdir(list)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) {
            continue;
        }
        ThreadCpu cpu;
        const std::string base = dir + "/" + entry->d_name;
        // The scheduler's own count of the time on a CPU, in nanoseconds,
        // where the kernel keeps it; utime + stime (in clock ticks of 10 ms,
        // about 1 us per process of a 10,000-process storm) otherwise.
        std::istringstream schedstat(FirstLine(base + "/schedstat"));
        uint64_t ticks = 0;
        if (schedstat >> cpu.ns) {
            cpu.name = FirstLine(base + "/comm");
            threads[tid] = cpu;
        } else if (ParseTicks(FirstLine(base + "/stat"), ticks)) {
            cpu.ns = ticks * static_cast<uint64_t>(1000000000ll / sysconf(_SC_CLK_TCK));
            cpu.name = FirstLine(base + "/comm");
            threads[tid] = cpu;
        }
    }
    closedir(list);
    return threads;
}

bool ReadFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    close(fd);
    return n > 0;
}

uint64_t ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// The four reads that attributing one process takes at least, repeated;
// CPU nanoseconds per round. 0 when the process cannot be read.
double FloorNs(int pid)
{
    constexpr int kRounds = 20000;
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string cgroup = dir + "/cgroup";
    const std::string stat = dir + "/stat";
    const std::string exe = dir + "/exe";
    const std::string comm = dir + "/comm";
    char link[4096];
    const uint64_t start = ThreadCpuNs();
    for (int i = 0; i < kRounds; ++i) {
        if (!ReadFile(cgroup) || !ReadFile(stat) || readlink(exe.c_str(), link, sizeof(link)) <= 0 || !ReadFile(comm)) {
            return 0;
        }
    }
    return static_cast<double>(ThreadCpuNs() - start) / kRounds;
}

int RunCommand(char** argv)
{
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s <agent pid> <floor pid> <processes> <settle ms> <command> [<argument>...]\n",
                     argv[0]);
        return 2;
    }
    const int agent = std::atoi(argv[1]);
    const int floorPid = std::atoi(argv[2]);
    const double processes = std::atof(argv[3]);
    const int settleMs = std::atoi(argv[4]);
    if (agent <= 0 || floorPid <= 0 || processes <= 0) {
        std::fprintf(stderr, "bad arguments\n");
        return 2;
    }
    const std::map<int, ThreadCpu> before = Sample(agent);
    const auto started = std::chrono::steady_clock::now();
    const int result = RunCommand(argv + 5);
    const auto ran = std::chrono::steady_clock::now() - started;
    if (result != 0) {
        std::fprintf(stderr, "the command failed (%d)\n", result);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    const std::map<int, ThreadCpu> after = Sample(agent);
    if (after.empty()) {
        std::fprintf(stderr, "the agent %d is gone\n", agent);
        return 1;
    }

    std::map<std::string, std::pair<uint64_t, int>> byName;
    uint64_t total = 0;
    for (const auto& [tid, cpu] : after) {
        auto it = before.find(tid);
        const uint64_t spent = cpu.ns - (it != before.end() ? std::min(it->second.ns, cpu.ns) : 0);
        auto& entry = byName[cpu.name];
        entry.first += spent;
        entry.second += 1;
        total += spent;
    }
    std::vector<std::pair<std::string, std::pair<uint64_t, int>>> lines(byName.begin(), byName.end());
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.second.first > b.second.first; });

    std::printf("FLOOR\t%.0f\n", FloorNs(floorPid));
    std::printf("TOTAL\t%.0f\t%lld\n", static_cast<double>(total) / processes,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ran).count()));
    for (const auto& [name, spent] : lines) {
        std::printf("THREAD\t%s\t%.0f\t%d\n", name.c_str(), static_cast<double>(spent.first) / processes, spent.second);
    }
    return 0;
}
