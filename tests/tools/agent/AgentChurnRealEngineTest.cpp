// Churn against the real engine, watched by the built container-agent (the
// whole host: kernel process events, the process collection module and the
// plug-in, as deployed): 10,000 short-lived processes in one container, then
// 100 containers started and removed. Afterwards what the stream says of the
// test's own containers and their processes must describe only what exists,
// and the agent's resident memory must be back near where it started. Other
// containers on the host (other suites, a host that forks hard) are left out
// of every check: theirs may end or go at any moment.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Poco/Process.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "support/RealEngine.h"
#include "support/WatchingAgent.h"

namespace {

using Clock = std::chrono::steady_clock;
using TestSupport::RealEngine;
using TestSupport::WatchingAgent;

constexpr int kShortLivedProcesses = 10000;
constexpr int kChurnedContainers = 100;
constexpr int kChurnLoops = 4;  // containers alive at once, at most
// Resident memory may end this much above its start (allocator slack).
constexpr long kRssSlackKb = 8 * 1024;

// Sanitizer allocators hold freed memory back on purpose (quarantine,
// shadow), so resident memory says nothing there; their own leak check
// covers what this bound would.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CM_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CM_SANITIZED_BUILD 1
#endif
#ifdef CM_SANITIZED_BUILD
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long ResidentKb(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

bool HasContainerLine(const std::vector<Json::Value>& lines, const std::string& id, bool added)
{
    for (const Json::Value& line : lines) {
        if (line["event"].asString() == "container" && line["added"].asBool() == added &&
            line["container"]["containerId"].asString() == id) {
            return true;
        }
    }
    return false;
}

// What the stream says is present now of the given containers: containers
// and their processes announced added and not yet announced gone. Processes
// are told apart by pid and start time (pids are reused under churn).
struct StreamState {
    std::set<std::string> containers;
    std::map<std::pair<int, uint64_t>, std::string> processes;  // -> container id
    std::vector<std::string> goneBeforeAdded;
    int processesAdded = 0;
    int addedAgain = 0;  // announced added while already present (a second exec of the same process)
    std::vector<std::string> addedAgainPaths;
    int processesGone = 0;
};

StreamState Replay(const std::vector<Json::Value>& lines, const std::set<std::string>& ours)
{
    StreamState state;
    for (const Json::Value& line : lines) {
        if (!TestSupport::ConcernsContainers(line, ours)) continue;
        const std::string event = line["event"].asString();
        const bool added = line["added"].asBool();
        if (event == "container") {
            const std::string id = line["container"]["containerId"].asString();
            if (added) {
                state.containers.insert(id);
            } else {
                state.containers.erase(id);
            }
        } else if (event == "process") {
            const Json::Value& proc = line["process"];
            const std::pair<int, uint64_t> key(proc["pid"].asInt(), proc["auxValue"].asUInt64());
            if (added) {
                ++state.processesAdded;
                if (state.processes.count(key) != 0) {
                    ++state.addedAgain;
                    state.addedAgainPaths.push_back(proc["processPath"].asString());
                }
                state.processes[key] = proc["containerId"].asString();
            } else {
                ++state.processesGone;
                if (state.processes.erase(key) == 0) {
                    state.goneBeforeAdded.push_back(std::to_string(key.first) + "/" + std::to_string(key.second));
                }
            }
        }
    }
    return state;
}

// True while the process of that pid is the one that started at startTime.
// A zombie has ended: it counts as gone.
bool SameProcessAlive(int pid, uint64_t startTime)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    // Fields 3 (state) to 22 (start time) follow the command name.
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    std::vector<std::string> values;
    while (values.size() < 20 && fields >> field) {
        values.push_back(field);
    }
    return values.size() == 20 && values[0] != "Z" && values[0] != "X" && values[19] == std::to_string(startTime);
}

TEST(AgentChurnRealEngineTest, ShortLivedProcessesAndContainersLeaveOnlyWhatExists)
{
    REQUIRE_REAL_ENGINE();
    const Clock::time_point testStart = Clock::now();
    const std::string host = RealEngine::UniqueName("churn-host");
    TestSupport::ContainerGuard guard(host);

    WatchingAgent agent({}, WatchingAgent::SharedEngine());
    const int agentPid = agent.Pid();
    ASSERT_TRUE(agent.WaitUntil(
        [](const std::vector<Json::Value>& lines) {
            for (const Json::Value& line : lines) {
                if (line["event"].asString() == "report") return true;
            }
            return false;
        },
        std::chrono::seconds(15)))
        << "no report line";
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the snapshot settle
    const long rssBefore = ResidentKb(agentPid);

    // 1. Ten thousand short-lived processes in one container.
    std::string hostId;
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", host, RealEngine::kImage, "sleep", "3600"}, &hostId), 0);
    ASSERT_TRUE(agent.WaitUntil([&](const std::vector<Json::Value>& l) { return HasContainerLine(l, hostId, true); },
                                std::chrono::seconds(15)));
    const Clock::time_point execStart = Clock::now();
    std::string out;
    ASSERT_EQ(RealEngine::Docker({"exec", host, "sh", "-c",
                                  "i=0; while [ $i -lt " + std::to_string(kShortLivedProcesses) +
                                      " ]; do /bin/true; i=$((i+1)); done; echo ran $i"},
                                 &out),
              0);
    EXPECT_EQ(out, "ran " + std::to_string(kShortLivedProcesses));
    const long long execMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - execStart).count();

    // 2. A hundred containers started and removed, a few loops at a time.
    std::vector<std::string> churnedIds(kChurnedContainers);
    std::atomic<int> failures{0};
    std::vector<std::thread> loops;
    for (int loop = 0; loop < kChurnLoops; ++loop) {
        loops.emplace_back([&, loop] {
            for (int i = loop; i < kChurnedContainers; i += kChurnLoops) {
                const std::string name = RealEngine::UniqueName("churn");
                TestSupport::ContainerGuard one(name);
                if (RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "60"},
                                       &churnedIds[static_cast<std::size_t>(i)]) != 0 ||
                    RealEngine::Docker({"rm", "-f", name}) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& loop : loops) {
        loop.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::set<std::string> ours(churnedIds.begin(), churnedIds.end());
    ours.insert(hostId);
    ours.erase("");

    // Every churned container the stream announced must be announced gone by
    // the next refresh (every 30 s).
    auto churnSettled = [&](const std::vector<Json::Value>& lines) {
        const StreamState state = Replay(lines, ours);
        for (const std::string& id : churnedIds) {
            if (state.containers.count(id) != 0) return false;
        }
        return true;
    };
    EXPECT_TRUE(agent.WaitUntil(churnSettled, std::chrono::seconds(45)))
        << "removed containers still announced present";

    // Processes announced present are alive: exits are announced as they
    // happen, and the sweep of each refresh catches any missed exit.
    auto processesAlive = [&ours](const std::vector<Json::Value>& lines) {
        for (const auto& entry : Replay(lines, ours).processes) {
            if (!SameProcessAlive(entry.first.first, entry.first.second)) return false;
        }
        return true;
    };
    const bool allAlive = agent.WaitUntil(processesAlive, std::chrono::seconds(10));
    const long rssAfter = ResidentKb(agentPid);
    const std::vector<Json::Value> lines = agent.Lines();
    const StreamState state = Replay(lines, ours);
    int churnAnnounced = 0;
    for (const std::string& id : churnedIds) {
        churnAnnounced += HasContainerLine(lines, id, true) ? 1 : 0;
    }
    // Otherwise the settling above would prove nothing. A container removed
    // before its first process was seen is never announced, so not all are.
    EXPECT_GT(churnAnnounced, 0);
    EXPECT_TRUE(allAlive);
    for (const auto& entry : state.processes) {
        EXPECT_TRUE(SameProcessAlive(entry.first.first, entry.first.second))
            << "pid " << entry.first.first << " of " << entry.second << " announced present but gone";
    }
    EXPECT_TRUE(state.goneBeforeAdded.empty()) << ::testing::PrintToString(state.goneBeforeAdded);
    EXPECT_EQ(state.containers.count(hostId), 1u) << "the living container stays";
    int existing = 0;
    for (const std::string& id : state.containers) {
        std::string running;
        if (RealEngine::Docker({"inspect", "-f", "{{.State.Running}}", id}, &running) == 0 && running == "true") {
            ++existing;
        }
    }
    EXPECT_EQ(agent.Stop(), 0);
    std::printf("[ figures  ] announced added again: %s\n", ::testing::PrintToString(state.addedAgainPaths).c_str());

    const long long totalS = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - testStart).count();
    std::printf(
        "[ figures  ] %d processes exec'd in %lld ms; %d of %d churned containers announced; stream: %d "
        "processes added (%d of them again), %d gone, %zu present at the end; %zu containers announced present, "
        "%d of them running; VmRSS %ld kB before, %ld kB after; %lld s in all\n",
        kShortLivedProcesses, execMs, churnAnnounced, kChurnedContainers, state.processesAdded, state.addedAgain,
        state.processesGone, state.processes.size(), state.containers.size(), existing, rssBefore, rssAfter, totalS);
    RecordProperty("process_table_size", std::to_string(state.processes.size()));
    RecordProperty("cache_size", std::to_string(state.containers.size()));
    RecordProperty("rss_before_kb", std::to_string(rssBefore));
    RecordProperty("rss_after_kb", std::to_string(rssAfter));
    EXPECT_EQ(existing, static_cast<int>(state.containers.size())) << "the cache holds only running containers";
    ASSERT_GT(rssBefore, 0);
    if (!kSanitized) {
        EXPECT_LT(rssAfter, rssBefore + kRssSlackKb);
    }
}

}  // namespace
