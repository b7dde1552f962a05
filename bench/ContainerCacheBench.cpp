// Latency of GetContainer on a thread other than the collection thread, with
// the cache idle and while the collection thread refreshes 32 entries (the
// refresh asks the engine for its list, on a fake engine's socket): once with
// refreshes back to back (the lock is always contended, the worst case), once
// with a refresh every millisecond. Also the duration of one refresh, which
// bounds the wait of a lookup that meets it. Prints p50, p99 and the maximum
// in nanoseconds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "ContainerCache.h"
#include "sdk/DockerClient.h"
#include "support/FakeDockerEngine.h"
#include "support/TestIds.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEntries = 32;
constexpr int kSamples = 200000;

using TestSupport::FullId;

long long Nanos(Clock::time_point start, Clock::time_point stop)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count();
}

// Times kSamples lookups, cycling through the cached ids.
std::vector<long long> MeasureLookups(Engine::ContainerCache& cache)
{
    std::vector<long long> samples;
    samples.reserve(kSamples);
    std::vector<std::string> ids;
    for (int i = 0; i < kEntries; ++i) {
        ids.push_back(FullId(i));
    }
    for (int n = 0; n < kSamples; ++n) {
        std::shared_ptr<Engine::ContainerInfo> info;
        const auto start = Clock::now();
        cache.GetContainer(ids[n % kEntries], info);
        const auto stop = Clock::now();
        samples.push_back(Nanos(start, stop));
    }
    return samples;
}

void Report(const char* label, std::vector<long long> samples, long refreshes, const char* unit = "lookups")
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    std::printf("%-36s p50 %7lld ns   p99 %7lld ns   max %9lld ns   (%zu %s", label, at(0.50), at(0.99), samples.back(),
                samples.size(), unit);
    if (refreshes >= 0) {
        std::printf(", %ld refreshes meanwhile", refreshes);
    }
    std::printf(")\n");
}

}  // namespace

int main()
{
    char pattern[] = "/tmp/cache_bench_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = made;

    // An engine on a socket of its own that runs all 32: every refresh asks
    // it for its list (one request) and keeps every entry.
    TestSupport::FakeDockerEngine engine;
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < kEntries; ++i) {
        list.append(Json::Value(Json::objectValue))["Id"] = FullId(i);
    }
    engine.SetContainerList(list);
    const std::string socket = engine.SocketPath();
    Engine::ContainerCache cache([socket] { return std::make_unique<SDK::DockerClient>(socket); });
    for (int i = 0; i < kEntries; ++i) {
        auto record = std::make_shared<Engine::ContainerInfo>();
        record->containerId = FullId(i);
        record->running = true;
        record->rootfs = dir + "/rootfs-" + std::to_string(i);
        ::mkdir(record->rootfs.c_str(), 0700);
        cache.containers[record->containerId] = record;
    }

    std::vector<long long> idle;
    std::thread([&] { idle = MeasureLookups(cache); }).join();
    Report("GetContainer idle", idle, -1);

    std::vector<long long> refreshTimes;
    for (const auto gap : {std::chrono::microseconds(0), std::chrono::microseconds(1000)}) {
        std::atomic<bool> done{false};
        std::vector<long long> busy;
        std::thread reader([&] {
            busy = MeasureLookups(cache);
            done = true;
        });
        long refreshes = 0;
        while (!done.load()) {
            const auto start = Clock::now();
            cache.RefreshContainerCache(nullptr);
            refreshTimes.push_back(Nanos(start, Clock::now()));
            ++refreshes;
            if (gap.count() > 0) {
                std::this_thread::sleep_for(gap);
            }
        }
        reader.join();
        Report(gap.count() == 0 ? "GetContainer, refreshes back to back" : "GetContainer, a refresh every 1 ms", busy,
               refreshes);
    }
    Report("RefreshContainerCache of 32 entries", refreshTimes, -1, "refreshes");

    std::system(("rm -rf " + dir).c_str());
    return cache.containers.size() == kEntries ? 0 : 1;
}
