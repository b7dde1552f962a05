// The process table on its own: a recording announcer stands for the
// subscribers and a scripted liveness for /proc. What a store does to a held
// record of the same pid, exits, the sweep, the admission limit, the replay,
// and lookups on other threads while the writer stores and sweeps.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ModuleCounters.h"
#include "ProcessTable.h"
#include "sdk/ProcessUtils.h"
#include "support/HeldReadLock.h"
#include "support/TestIds.h"

namespace {

using Engine::ModuleCounters;
using Engine::ProcessTable;
using Counter = ModuleCounters::Counter;

ProcessTable::Record Proc(int32_t pid, uint64_t startTime, const std::string& path = "/usr/bin/runc")
{
    auto proc = std::make_shared<Engine::ContainerProcInfo>();
    proc->pid = pid;
    proc->auxValue = startTime;
    proc->processPath = path;
    proc->containerId = TestSupport::FullId(1);
    return proc;
}

// What the announcer was told, in order.
struct Told {
    bool added;
    ProcessTable::Record record;
};

class ProcessTableTest : public ::testing::Test {
protected:
    ProcessTable::Announcer Recorder()
    {
        return [this](bool added, const ProcessTable::Record& record) {
            told.push_back({added, record});
            return 1;
        };
    }
    ProcessTable::Liveness Scripted()
    {
        return [this](int32_t pid, uint64_t startTime) {
            asked.emplace_back(pid, startTime);
            return living.count({pid, startTime}) != 0;
        };
    }

    std::vector<Told> told;
    std::set<std::pair<int32_t, uint64_t>> living;
    std::vector<std::pair<int32_t, uint64_t>> asked;
    ModuleCounters counters;
    ProcessTable table{Recorder(), Scripted(), &counters};
};

// A store over what the table holds under the same pid.
enum class Held { Nothing, SameProcess, EarlierProcess };

struct StoreCase {
    const char* name;
    Held held;
    const char* path;  // the new record's program
    bool goneFirst;    // the held record is announced gone
    bool kept;         // the new record is stored and announced added
};

class StoreTest : public ProcessTableTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(StoreTest, HeldRecordOfThePidEndsOrIsReplacedAsTheRuleSays)
{
    const StoreCase& c = GetParam();
    constexpr int32_t kPid = 4242;
    constexpr uint64_t kStart = 900;
    ProcessTable::Record held;
    if (c.held != Held::Nothing) {
        held = Proc(kPid, c.held == Held::SameProcess ? kStart : kStart - 7);
        table.procs[kPid] = held;
    }
    const ProcessTable::Record later = Proc(kPid, kStart, c.path);

    table.Store(later);

    std::vector<Told> expected;
    if (c.goneFirst) expected.push_back({false, held});
    if (c.kept) expected.push_back({true, later});
    ASSERT_EQ(told.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(told[i].added, expected[i].added) << i;
        EXPECT_EQ(told[i].record, expected[i].record) << i;
    }
    ProcessTable::Record found;
    EXPECT_EQ(table.Find(kPid, found), c.kept);
    if (c.kept) {
        EXPECT_EQ(found, later);
    }
    EXPECT_EQ(table.Size(), c.kept ? 1u : 0u);
    EXPECT_EQ(counters.Get(Counter::ProcessesStored), c.kept ? 1u : 0u);
    if (held) {
        EXPECT_EQ(held->auxValue + (c.held == Held::SameProcess ? 0 : 7), kStart) << "a sent record was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, StoreTest,
    ::testing::Values(StoreCase{"NewPid", Held::Nothing, "/usr/bin/runc", false, true},
                      StoreCase{"SameProcessLaterProgram", Held::SameProcess, "/bin/app", false, true},
                      StoreCase{"PidReused", Held::EarlierProcess, "/bin/app", true, true},
                      StoreCase{"SleepNeverStored", Held::Nothing, "/bin/sleep", false, false},
                      StoreCase{"PauseNeverStored", Held::Nothing, "/pause", false, false},
                      StoreCase{"SameProcessNowSleeps", Held::SameProcess, "/bin/sleep", true, false},
                      StoreCase{"EarlierProcessThenPause", Held::EarlierProcess, "/pause", true, false}),
    [](const ::testing::TestParamInfo<StoreCase>& tested) { return std::string(tested.param.name); });

TEST_F(ProcessTableTest, ExitAnnouncesTheStoredRecordGoneOnceAndOnlyForAHeldPid)
{
    const ProcessTable::Record held = Proc(7, 70);
    table.procs[7] = held;

    table.Exit(8);
    EXPECT_TRUE(told.empty()) << "a pid the table does not hold";
    table.Exit(7);
    table.Exit(7);

    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(told[0].added);
    EXPECT_EQ(told[0].record, held);
    ProcessTable::Record found;
    EXPECT_FALSE(table.Find(7, found));
    EXPECT_EQ(found, nullptr);
}

TEST_F(ProcessTableTest, SweepEndsExactlyTheEndedInPidOrderAskingByPidAndStartTime)
{
    for (int32_t pid : {50, 10, 40, 20, 30}) {
        table.procs[pid] = Proc(pid, 100 + static_cast<uint64_t>(pid));
    }
    // 20 and 40 live; 30's pid lives but under another start time.
    living = {{20, 120}, {40, 140}, {30, 131}};
    const auto before = table.procs;

    table.SweepEnded();

    std::vector<std::pair<int32_t, uint64_t>> expectedAsked{{10, 110}, {20, 120}, {30, 130}, {40, 140}, {50, 150}};
    EXPECT_EQ(asked, expectedAsked);
    std::vector<int32_t> gone;
    for (const Told& t : told) {
        EXPECT_FALSE(t.added);
        EXPECT_EQ(t.record, before.at(t.record->pid)) << "the stored record is announced";
        gone.push_back(t.record->pid);
    }
    EXPECT_EQ(gone, (std::vector<int32_t>{10, 30, 50}));
    EXPECT_EQ(table.Size(), 2u);
    EXPECT_EQ(table.procs.at(20), before.at(20));
    EXPECT_EQ(table.procs.at(40), before.at(40));

    told.clear();
    table.SweepEnded();
    EXPECT_TRUE(told.empty()) << "living processes stay, silently";
}

TEST_F(ProcessTableTest, SweepReadsTheLivenessWhileALookupHoldsTheLockForReading)
{
    table.procs[1] = Proc(1, 1);
    table.procs[2] = Proc(2, 2);
    living = {{1, 1}, {2, 2}};
    std::atomic<bool> done{false};
    TestSupport::HeldReadLock lookup(table.lock);
    std::thread sweep([&] {
        table.SweepEnded();
        done = true;
    });
    for (int n = 0; n < 2000 && !done.load(); ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool endedWhileHeld = done.load();
    lookup.Release();
    sweep.join();
    EXPECT_TRUE(endedWhileHeld) << "nothing ended, yet the sweep waited for the lookup";
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(ProcessTableTest, DefaultLivenessIsThePidWithItsStartTime)
{
    ProcessTable real(Recorder());
    const int32_t self = static_cast<int32_t>(getpid());
    uint64_t start = 0;
    ASSERT_TRUE(SDK::ProcessUtils::GetProcessStartTime(self, start));
    real.procs[self] = Proc(self, start);
    real.SweepEnded();
    EXPECT_TRUE(told.empty());
    // The same pid under another start time: its process has ended.
    real.procs[self] = Proc(self, start + 1);
    real.SweepEnded();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(real.Size(), 0u);
}

struct AdmitCase {
    const char* name;
    std::size_t entries;
    bool admitted;
};

class AdmitTest : public ProcessTableTest, public ::testing::WithParamInterface<AdmitCase> {};

TEST_P(AdmitTest, NewProcessesWhileAtMostTheLimitIsHeld)
{
    const AdmitCase& c = GetParam();
    for (std::size_t i = 0; i < c.entries; ++i) {
        table.procs[static_cast<int>(i) + 1] = Proc(static_cast<int32_t>(i) + 1, 1);
    }
    EXPECT_EQ(table.Admit(), c.admitted);
    EXPECT_EQ(counters.Get(Counter::ProcessesDroppedTableLimit), c.admitted ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Limit, AdmitTest,
                         ::testing::Values(AdmitCase{"Empty", 0, true},
                                           AdmitCase{"AtTheLimit", ProcessTable::kMaxBeforeInsert, true},
                                           AdmitCase{"OneBeyond", ProcessTable::kMaxBeforeInsert + 1, false}),
                         [](const ::testing::TestParamInfo<AdmitCase>& tested) {
                             return std::string(tested.param.name);
                         });

TEST_F(ProcessTableTest, ForEachVisitsEveryRecordInPidOrder)
{
    for (int32_t pid : {300, 100, 200}) {
        table.Store(Proc(pid, 1));
    }
    std::vector<ProcessTable::Record> visited;
    table.ForEach([&](const ProcessTable::Record& record) { visited.push_back(record); });
    ASSERT_EQ(visited.size(), 3u);
    EXPECT_EQ(visited[0], table.procs.at(100));
    EXPECT_EQ(visited[1], table.procs.at(200));
    EXPECT_EQ(visited[2], table.procs.at(300));
}

// Lookups on other threads while the writer stores, replaces, exits and
// sweeps: every record found is whole and belongs to the pid asked for
// (ThreadSanitizer checks the lock discipline).
TEST_F(ProcessTableTest, LookupsOnOtherThreadsMeetOnlyWholeRecords)
{
    constexpr int32_t kPids = 32;
    constexpr int kRounds = 300;
    ProcessTable shared([](bool, const ProcessTable::Record&) { return 0; },
                        [](int32_t pid, uint64_t startTime) { return (pid + startTime) % 3 != 0; });
    std::atomic<bool> stop{false};
    std::atomic<long> found{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (int32_t pid = 1; pid <= kPids; ++pid) {
                    ProcessTable::Record record;
                    if (shared.Find(pid, record)) {
                        EXPECT_EQ(record->pid, pid);
                        EXPECT_EQ(record->processPath, "/bin/app-" + std::to_string(record->auxValue));
                        ++found;
                    }
                }
                shared.ForEach([](const ProcessTable::Record& record) { EXPECT_GT(record->pid, 0); });
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        for (int32_t pid = 1; pid <= kPids; ++pid) {
            const auto start = static_cast<uint64_t>(round);
            shared.Store(Proc(pid, start, "/bin/app-" + std::to_string(start)));
        }
        shared.Exit(1 + round % kPids);
        shared.SweepEnded();
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_GT(found.load(), 0);
}

}  // namespace
