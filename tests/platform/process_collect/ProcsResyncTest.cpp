// Events lost to a full receive buffer are made good from /proc: with the
// buffer made small, a burst of short-lived processes overruns it, and the
// delivered stream still ends consistent with /proc. Also: where the buffer
// size comes from.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Poco/Message.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <gtest/gtest.h>

#include "ProcsEventsKit.h"
#include "process_collect/ProcessReader.h"
#include "support/LogCapture.h"

extern char** environ;

namespace {

using namespace ProcsEventsKit;
using Engine::ProcessReader;
using Events = std::vector<EventRecorder::Event>;

constexpr const char* kResyncLine = "resynced from /proc";

struct Spawned {
    int pid;
    uint64_t startTime;
};

// The start time of a child before it is reaped (a zombie still shows it);
// 0 when it cannot be read.
uint64_t StartTimeOf(int pid)
{
    ProcessReader::Sighting seen;
    return ProcessReader::Look(pid, false, seen) ? seen.startTime : 0;
}

std::unordered_map<int, Events> ByPid(const Events& events)
{
    std::unordered_map<int, Events> byPid;
    for (const auto& event : events) {
        byPid[event.pid].push_back(event);
    }
    return byPid;
}

// Where the process that started at startTime was last announced (kind 1 or
// 2 with its start time) in pid's events; -1 when it never was.
int LastAnnouncement(const Events& events, uint64_t startTime)
{
    int last = -1;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind != 3 && events[i].info && events[i].info->auxValue == startTime) {
            last = static_cast<int>(i);
        }
    }
    return last;
}

bool ExitFollows(const Events& events, int index)
{
    for (std::size_t i = static_cast<std::size_t>(index) + 1; i < events.size(); ++i) {
        if (events[i].kind == 3) {
            return true;
        }
    }
    return false;
}

// Thousands of /bin/true from several threads, a few at a time each, every
// one's start time read before it is reaped; every hundredth spawn is a shell
// that stays (a long-lived process started in the middle of the burst).
void Burst(int perThread, std::vector<Spawned>& ended, std::vector<std::unique_ptr<Child>>& staying)
{
    constexpr int kThreads = 4;
    constexpr std::size_t kInFlight = 16;
    std::mutex mutex;
    auto spawner = [&] {
        std::vector<Spawned> mine;
        std::vector<std::unique_ptr<Child>> stays;
        std::deque<int> running;
        char* const argv[] = {const_cast<char*>("true"), nullptr};
        auto reapOldest = [&] {
            const int pid = running.front();
            running.pop_front();
            // Waits without reaping, so that the start time is read from the
            // zombie, then reaps.
            siginfo_t info{};
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
            mine.push_back(Spawned{pid, StartTimeOf(pid)});
            waitpid(pid, nullptr, 0);
        };
        for (int i = 0; i < perThread; ++i) {
            if (i % 100 == 50) {
                stays.push_back(std::make_unique<Child>(true));
            }
            pid_t pid = -1;
            if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
                continue;
            }
            running.push_back(pid);
            if (running.size() >= kInFlight) {
                reapOldest();
            }
        }
        while (!running.empty()) {
            reapOldest();
        }
        std::lock_guard<std::mutex> lock(mutex);
        ended.insert(ended.end(), mine.begin(), mine.end());
        for (auto& stay : stays) {
            staying.push_back(std::move(stay));
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(spawner);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

using ProcsResyncTest = ProcsEventsFixture;

TEST_F(ProcsResyncTest, BurstWithOverrunsEndsConsistentWithProc)
{
    TestSupport::LogCapture& log = CaptureLog();
    StartOptions options;
    options.receiveBufferBytes = 4096;
    Start(options);
    if (real_->UsesProcScan()) {
        GTEST_SKIP() << "the process-events connector is not available here";
    }
    ASSERT_LE(real_->ReceiveBufferBytes(), 64 * 1024) << "the small buffer was not applied";

    std::vector<Spawned> ended;
    std::vector<std::unique_ptr<Child>> staying;
    // A buffer of a few events overruns in the first burst, the more surely
    // as the reader is held while it runs; more bursts only where even so no
    // event was dropped.
    for (int round = 0; round < 5 && log.Count(kResyncLine) == 0; ++round) {
        real_->HoldReading(true);
        Burst(1000, ended, staying);
        real_->HoldReading(false);
        Eventually([&] { return log.Count(kResyncLine) > 0; }, std::chrono::seconds(3));
    }
    ASSERT_GT(log.Count(kResyncLine), 0) << "no overrun was provoked";
    EXPECT_GT(real_->OverrunCount(), 0u) << "the overruns are counted";
    std::vector<Spawned> living;
    for (const auto& child : staying) {
        living.push_back(Spawned{child->Pid(), StartTimeOf(child->Pid())});
        ASSERT_NE(living.back().startTime, 0u);
    }

    // Every process announced alive that has ended has its kind 3 after its
    // last announcement; every process still alive has been announced, with
    // no kind 3 after it.
    std::string problem;
    auto consistent = [&] {
        const auto byPid = ByPid(recorder_->Events());
        for (const Spawned& child : ended) {
            auto it = byPid.find(child.pid);
            if (child.startTime == 0 || it == byPid.end()) {
                continue;
            }
            const int last = LastAnnouncement(it->second, child.startTime);
            if (last >= 0 && !ExitFollows(it->second, last)) {
                problem = "ended process " + std::to_string(child.pid) + " still announced alive";
                return false;
            }
        }
        for (const Spawned& child : living) {
            auto it = byPid.find(child.pid);
            const int last = it == byPid.end() ? -1 : LastAnnouncement(it->second, child.startTime);
            if (last < 0 || ExitFollows(it->second, last)) {
                problem = "living process " + std::to_string(child.pid) + " not announced alive";
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(Eventually(consistent, std::chrono::seconds(60))) << problem;

    staying.clear();
    EXPECT_TRUE(Eventually(
        [&] {
            const auto byPid = ByPid(recorder_->Events());
            for (const Spawned& child : living) {
                auto it = byPid.find(child.pid);
                if (it == byPid.end() || !ExitFollows(it->second, LastAnnouncement(it->second, child.startTime))) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(60)));
    std::printf("[ figures  ] %zu short-lived and %zu staying processes\n", ended.size(), living.size());
    for (const std::string& text : log.Texts()) {
        if (text.find(kResyncLine) != std::string::npos) {
            std::printf("[ figures  ] %s\n", text.c_str());
        }
    }
}

struct BufferCase {
    const char* name;
    const char* configured;  // the configuration's value; null: not set
    int set;                 // SetReceiveBufferBytes; 0: not called
    int expectedAtLeast;     // of the granted size
    int expectedAtMost;      // of the granted size; 0: at least the default
    bool warned;
};

class ProcsReceiveBufferTest : public ProcsEventsFixture, public ::testing::WithParamInterface<BufferCase> {};

// The kernel doubles what it is asked for, so each bound is twice the request.
TEST_P(ProcsReceiveBufferTest, SizeComesFromSetterThenConfigurationThenDefault)
{
    const BufferCase& c = GetParam();
    TestSupport::LogCapture& log = CaptureLog();
    if (c.configured != nullptr) {
        engine_.config().setString(Engine::ProcsRealTask::kReceiveBufferKey, c.configured);
    }
    StartOptions options;
    options.receiveBufferBytes = c.set;
    Start(options);
    if (real_->UsesProcScan()) {
        GTEST_SKIP() << "the process-events connector is not available here";
    }
    const int granted = real_->ReceiveBufferBytes();
    if (c.expectedAtMost > 0) {
        EXPECT_GE(granted, c.expectedAtLeast);
        EXPECT_LE(granted, c.expectedAtMost);
    } else {
        EXPECT_GE(granted, Engine::ProcsRealTask::kDefaultReceiveBufferBytes);
    }
    EXPECT_EQ(log.Count(Engine::ProcsRealTask::kReceiveBufferKey) > 0, c.warned);
}

INSTANTIATE_TEST_SUITE_P(Sources, ProcsReceiveBufferTest,
                         ::testing::Values(BufferCase{"Default", nullptr, 0, 0, 0, false},
                                           BufferCase{"Configured", "8192", 0, 1, 16384, false},
                                           BufferCase{"SetterWins", "8192", 65536, 65536, 131072, false},
                                           BufferCase{"NotANumber", "lots", 0, 0, 0, true},
                                           BufferCase{"NotPositive", "-5", 0, 0, 0, true},
                                           BufferCase{"Hex", "0x100", 0, 0, 0, true},
                                           BufferCase{"Exponent", "1e3", 0, 0, 0, true},
                                           BufferCase{"TrailingText", "8192abc", 0, 0, 0, true}),
                         [](const ::testing::TestParamInfo<BufferCase>& p) { return std::string(p.param.name); });

}  // namespace
