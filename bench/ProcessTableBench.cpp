// The process table at its largest: a sweep of 100,000 entries, with the real
// liveness test (/proc/<pid>/stat of each entry) and with a liveness that
// costs nothing (the table's own work: the walk under the lock for reading,
// the removals and their announcements); the sweep that finds every entry
// ended; and a lookup by pid with its start-time check. Google Benchmark's
// own table goes to stderr; with --rows the figures are also printed as ROW
// lines for scripts/bench.sh.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "ProcessTable.h"
#include "sdk/ProcessUtils.h"

namespace {

constexpr int kEntries = 100000;

Engine::ProcessTable::Record Entry(int32_t pid, uint64_t startTime)
{
    auto proc = std::make_shared<Engine::ContainerProcInfo>();
    proc->pid = pid;
    proc->auxValue = startTime;
    proc->containerId = std::string(64, 'a');
    proc->processPath = "/usr/local/bin/server";
    proc->commName = "server";
    return proc;
}

// kEntries entries under distinct pids; each record names this process (with
// its start time when living, else one it never had), so the real test reads
// a /proc/<pid>/stat that exists.
void Fill(Engine::ProcessTable& table, bool living)
{
    const auto self = static_cast<int32_t>(getpid());
    uint64_t start = 0;
    SDK::ProcessUtils::GetProcessStartTime(self, start);
    Poco::ScopedWriteRWLock guard(table.lock);
    table.procs.clear();
    for (int i = 1; i <= kEntries; ++i) {
        table.procs.emplace(i, Entry(self, living ? start : start + 1));
    }
}

int Announce(bool, const Engine::ProcessTable::Record&)
{
    return 1;
}

void BM_SweepLivingRealProc(benchmark::State& state)
{
    Engine::ProcessTable table(&Announce);
    table.SetLimit(1048576);
    Fill(table, true);
    for (auto _ : state) {
        table.SweepEnded();
    }
    if (table.Size() != static_cast<std::size_t>(kEntries)) {
        state.SkipWithError("the sweep removed living entries");
    }
    state.counters["entries"] = kEntries;
}

void BM_SweepLivingTableOnly(benchmark::State& state)
{
    Engine::ProcessTable table(&Announce, [](int32_t, uint64_t) { return true; });
    table.SetLimit(1048576);
    Fill(table, true);
    for (auto _ : state) {
        table.SweepEnded();
    }
    state.counters["entries"] = kEntries;
}

void BM_SweepAllEndedTableOnly(benchmark::State& state)
{
    Engine::ProcessTable table(&Announce, [](int32_t, uint64_t) { return false; });
    table.SetLimit(1048576);
    for (auto _ : state) {
        state.PauseTiming();
        Fill(table, false);
        state.ResumeTiming();
        table.SweepEnded();
    }
    state.counters["entries"] = kEntries;
}

// The reference: the same number of bare open/read/close of this process's
// /proc/<pid>/stat, the kernel's part of the real test.
void BM_BareStatReads(benchmark::State& state)
{
    const std::string path = "/proc/" + std::to_string(getpid()) + "/stat";
    char buffer[1024];
    for (auto _ : state) {
        for (int i = 0; i < kEntries; ++i) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
            ::close(fd);
        }
    }
}

void BM_FindWithStartTimeCheck(benchmark::State& state)
{
    Engine::ProcessTable table(&Announce);
    Fill(table, true);
    int pid = 1;
    for (auto _ : state) {
        Engine::ProcessTable::Record found;
        benchmark::DoNotOptimize(table.Find(pid, found));
        pid = pid % kEntries + 1;
    }
}

BENCHMARK(BM_SweepLivingRealProc)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareStatReads)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SweepLivingTableOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SweepAllEndedTableOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FindWithStartTimeCheck)->Unit(benchmark::kMicrosecond);

// Keeps each run's real time per iteration, in milliseconds, by name.
class RowCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            // Without arguments such as "/min_time:2.000".
            const std::string name = run.benchmark_name();
            times[name.substr(0, name.find('/'))] = seconds * 1e3;
        }
    }
    std::map<std::string, double> times;
};

void Row(const std::string& figure, const std::string& measured, const std::string& reference,
         const std::string& target, bool ok)
{
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), measured.c_str(), reference.c_str(), target.c_str(),
                ok ? "ok" : "MISS");
}

}  // namespace

int main(int argc, char** argv)
{
    bool rows = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rows") == 0) {
            rows = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RowCollector collector;
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    if (!rows) {
        return 0;
    }
    const double real = collector.times["BM_SweepLivingRealProc"];
    const double bare = collector.times["BM_BareStatReads"];
    const double own = collector.times["BM_SweepLivingTableOnly"];
    const double ended = collector.times["BM_SweepAllEndedTableOnly"];
    const double findUs = collector.times["BM_FindWithStartTimeCheck"] * 1e3;
    char measured[96];
    char reference[200];
    // The kernel's reads are the floor; the sweep may add a quarter to them.
    std::snprintf(measured, sizeof measured, "%.0f ms", real);
    std::snprintf(reference, sizeof reference, "100,000 bare stat reads %.0f ms; ratio %.2f", bare,
                  bare > 0 ? real / bare : 0.0);
    Row("sweep of 100,000 living processes (real /proc)", measured, reference, "ratio <= 1.25",
        bare > 0 && real <= 1.25 * bare);
    std::snprintf(measured, sizeof measured, "%.1f ms / %.1f ms", own, ended);
    Row("sweep of 100,000, the table's own work: all living / all ended", measured, "liveness answered at no cost",
        "<= 50 ms each", own <= 50.0 && ended <= 50.0);
    std::snprintf(measured, sizeof measured, "%.2f us", findUs);
    std::snprintf(reference, sizeof reference, "one bare stat read %.2f us", bare * 1e3 / kEntries);
    Row("GetContainerProc with its start-time check", measured, reference, "<= 1.25 x one read",
        bare > 0 && findUs <= 1.25 * bare * 1e3 / kEntries);
    return 0;
}
