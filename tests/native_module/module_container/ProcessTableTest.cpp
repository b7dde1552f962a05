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
#include "RefusedProcesses.h"
#include "sdk/ProcessUtils.h"
#include "support/HeldReadLock.h"
#include "support/LogCapture.h"
#include "support/TestIds.h"

namespace {

using Engine::ModuleCounters;
using Engine::ProcessTable;
using Counter = ModuleCounters::Counter;

// The start time travels in auxValue; pid and start time together identify a process, since a pid
// can be reused. Every record built here carries the same container id, so tests tell records
// apart by pid, start time, path or the pointer itself.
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

// Replaces the table's collaborators with scripted ones that read and write the fixture's members.
// Tests often seed table.procs directly instead of calling Store, so the setup leaves no
// announcements in told and no counts in counters.
class ProcessTableTest : public ::testing::Test {
protected:
    ProcessTable::Announcer Recorder()
    {
        // Keeps the shared pointer rather than a copy of the fields, so a test can check that the
        // very record the table held was announced.
        return [this](bool added, const ProcessTable::Record& record) {
            told.push_back({added, record});
            return 1;
        };
    }
    ProcessTable::Liveness Scripted()
    {
        // A pid listed under a different start time counts as ended: with {30, 131} in living, the
        // question (30, 130) is answered false. Each question is logged in asked, including those
        // that Find causes, so a test that compares asked must do so before it looks anything up.
        return [this](int32_t pid, uint64_t startTime) {
            asked.emplace_back(pid, startTime);
            return living.count({pid, startTime}) != 0;
        };
    }

    // Every pid reads as "sh"; whether it is the process a record means is
    // the scripted liveness's answer.
    static bool Named(int32_t, std::string& comm)
    {
        comm = "sh";
        return true;
    }

    std::vector<Told> told;
    // The processes that run, as pid and start time. It starts empty, so Find answers nothing
    // until a test fills it, even for a record that is stored.
    std::set<std::pair<int32_t, uint64_t>> living;
    std::vector<std::pair<int32_t, uint64_t>> asked;
    ModuleCounters counters;
    // Declared last because it takes the address of counters and callbacks that use the members
    // above; they are built before the table and destroyed after it.
    ProcessTable table{Recorder(), Scripted(), &counters, &Named};
};

// A store over what the table holds under the same pid.
enum class Held { Nothing, SameProcess, EarlierProcess };

// One rule of Store: what is held under the pid, the program of the new record, and the two
// announcements that may follow. When both are expected, the gone one comes before the added one.
struct StoreCase {
    const char* name;
    Held held;
    const char* path;  // the new record's program
    bool goneFirst;    // the held record is announced gone
    bool kept;         // the new record is stored and announced added
};

class StoreTest : public ProcessTableTest, public ::testing::WithParamInterface<StoreCase> {};

// Runs one Store and compares the complete list of announcements, so a superfluous or misordered
// one fails as well as a lacking one. Records are compared by pointer.
TEST_P(StoreTest, HeldRecordOfThePidEndsOrIsReplacedAsTheRuleSays)
{
    const StoreCase& c = GetParam();
    constexpr int32_t kPid = 4242;
    constexpr uint64_t kStart = 900;
    ProcessTable::Record held;
    if (c.held != Held::Nothing) {
        // For EarlierProcess the held start time is 900 - 7 = 893: same pid, different process.
        held = Proc(kPid, c.held == Held::SameProcess ? kStart : kStart - 7);
        table.procs[kPid] = held;
    }
    const ProcessTable::Record later = Proc(kPid, kStart, c.path);
    // The new process runs in every case, so a Find that fails below can only mean that the record
    // was not stored.
    living = {{kPid, kStart}};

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
        // Receivers share the announced record, so Store must leave the held one unmodified. For
        // EarlierProcess the check is 893 + 7 = 900, for SameProcess it is 900 + 0.
        EXPECT_EQ(held->auxValue + (c.held == Held::SameProcess ? 0 : 7), kStart) << "a sent record was changed";
    }
}

// The same process with a later program is replaced without a gone announcement, while a reused
// pid ends the old record first. A program that is never stored still ends whatever the pid held,
// so SameProcessNowSleeps leaves the table empty after one gone announcement. The name field
// becomes the test's suffix and must be unique and alphanumeric.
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
    // The second exit finds the pid already removed and must stay silent, which the size of 1
    // below checks.
    table.Exit(7);

    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(told[0].added);
    EXPECT_EQ(told[0].record, held);
    ProcessTable::Record found;
    EXPECT_FALSE(table.Find(7, found));
    EXPECT_EQ(found, nullptr);
}

// Pids are seeded out of order to show that the questions and the announcements follow pid order
// and not insertion order. 10 and 50 are absent from living, and 30 is asked as start time 130
// while 131 runs, so these three end.
TEST_F(ProcessTableTest, SweepEndsExactlyTheEndedInPidOrderAskingByPidAndStartTime)
{
    for (int32_t pid : {50, 10, 40, 20, 30}) {
        table.procs[pid] = Proc(pid, 100 + static_cast<uint64_t>(pid));
    }
    // 20 and 40 live; 30's pid lives but under another start time.
    living = {{20, 120}, {40, 140}, {30, 131}};
    // A copy of the map that shares the records, so the pointers of removed ones can still be
    // compared after the sweep.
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

// A sweep that finds nothing ended must get by without the exclusive lock, otherwise each sweep
// would wait for readers. The read lock is held here for as long as the other thread sweeps.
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
    // Waits at most 2000 x 5 ms, about 10 seconds, so a sweep that blocks fails the test instead
    // of hanging it.
    for (int n = 0; n < 2000 && !done.load(); ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Must be read before the release: a blocked sweep would finish right after it and look as if
    // it had never waited. Releasing before the join also lets a blocked thread end.
    const bool endedWhileHeld = done.load();
    lookup.Release();
    sweep.join();
    EXPECT_TRUE(endedWhileHeld) << "nothing ended, yet the sweep waited for the lookup";
    EXPECT_EQ(asked.size(), 2u);
}

// Builds a table with only an announcer, so the default liveness is at work, and asks it about the
// test's own process. The real start time keeps the record; the same pid with start + 1 is swept
// and announced gone.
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

// The limit is compared with the entries held before the new one, so a table holding exactly the
// limit still admits and can reach limit + 1 entries.
struct AdmitCase {
    const char* name;
    std::size_t limit;
    std::size_t entries;
    bool admitted;
};

class AdmitTest : public ProcessTableTest, public ::testing::WithParamInterface<AdmitCase> {};

// Entries take the pids from 1 upwards and the newcomer has 90000, so it never meets a held pid. A
// refusal must show in the result, in the drop counter and among the remembered processes.
TEST_P(AdmitTest, NewProcessesWhileAtMostTheLimitIsHeld)
{
    const AdmitCase& c = GetParam();
    table.SetLimit(c.limit);
    for (std::size_t i = 0; i < c.entries; ++i) {
        table.procs[static_cast<int>(i) + 1] = Proc(static_cast<int32_t>(i) + 1, 1);
    }
    EXPECT_EQ(table.Admit(Proc(90000, 1)), c.admitted);
    EXPECT_EQ(counters.Get(Counter::ProcessesDroppedTableLimit), c.admitted ? 0u : 1u);
    EXPECT_EQ(table.RefusedSize(), c.admitted ? 0u : 1u) << "a refused process is remembered";
}

// AtTheLimit and OneBeyond pin the default limit at 64: 64 held entries still admit, 65 refuse.
// RaisedLimit shows that SetLimit replaces the default, since 500 entries would be far beyond it.
INSTANTIATE_TEST_SUITE_P(Limit, AdmitTest,
                         ::testing::Values(AdmitCase{"Empty", ProcessTable::kDefaultLimit, 0, true},
                                           AdmitCase{"AtTheLimit", ProcessTable::kDefaultLimit, 64, true},
                                           AdmitCase{"OneBeyond", ProcessTable::kDefaultLimit, 65, false},
                                           AdmitCase{"LimitOneHoldingOne", 1, 1, true},
                                           AdmitCase{"LimitOneHoldingTwo", 1, 2, false},
                                           AdmitCase{"RaisedLimit", 1000, 500, true}),
                         [](const ::testing::TestParamInfo<AdmitCase>& tested) {
                             return std::string(tested.param.name);
                         });

// What frees room for a refused process, and whether it is stored then.
enum class Room { Exit, Sweep, SweepWithoutRoom };

struct RefusedCase {
    const char* name;
    bool endsFirst;  // the refused process ends before the room comes
    Room room;
    bool stored;
    std::size_t remembered;  // refused processes still remembered afterwards
};

// Each case refuses one process at a full table, optionally ends it, then triggers one event that
// may free room.
class RefusedTest : public ProcessTableTest, public ::testing::WithParamInterface<RefusedCase> {};

// A long-lived process refused while the table is full (a burst) is stored
// as soon as the table has room, or at the sweep, while it still runs.
TEST_P(RefusedTest, RefusedProcessIsStoredWhenRoomComesIfItStillRuns)
{
    const RefusedCase& c = GetParam();
    // With limit 2 the third pid is still admitted, because 2 entries are held at that moment. The
    // table then holds 3, so pid 500 is refused until one entry goes.
    table.SetLimit(2);
    for (int32_t pid = 1; pid <= 3; ++pid) {
        ASSERT_TRUE(table.Admit(Proc(pid, 1)));
        table.Store(Proc(pid, 1));
        living.insert({pid, 1});
    }
    const ProcessTable::Record late = Proc(500, 5, "/bin/server");
    late->commName = "server";
    living.insert({500, 5});
    ASSERT_FALSE(table.Admit(late));
    // Drops the three added announcements of the setup, so what follows in told comes from the
    // event under test.
    told.clear();
    if (c.endsFirst) {
        living.erase({500, 5});
    }

    switch (c.room) {
    case Room::Exit:
        table.Exit(2);
        break;
    case Room::Sweep:
        living.erase({2, 1});  // ended without an exit event
        table.SweepEnded();
        break;
    case Room::SweepWithoutRoom:
        table.SweepEnded();
        break;
    }

    ProcessTable::Record found;
    EXPECT_EQ(table.Find(500, found), c.stored);
    EXPECT_EQ(table.RefusedSize(), c.remembered);
    // The record that made room is announced gone first, so the late one must be the last
    // announcement.
    const bool announced = !told.empty() && told.back().added && told.back().record->pid == 500;
    EXPECT_EQ(announced, c.stored);
    if (c.stored) {
        // Fields are compared instead of pointers: the record says "server" but the name now reads
        // as "sh", so the table stores a new record under the current name.
        EXPECT_EQ(found->processPath, "/bin/server");
        EXPECT_EQ(found->containerId, late->containerId);
    }
    if (c.room == Room::SweepWithoutRoom && !c.endsFirst) {
        // Still waiting: the next exit makes room for it.
        table.Exit(1);
        EXPECT_TRUE(table.Find(500, found));
    }
}

// Remembered is 1 only while the process runs and no room came. An ended process is forgotten in
// each case, even by a sweep that frees nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTest,
    ::testing::Values(RefusedCase{"AdmittedAtAnExit", false, Room::Exit, true, 0},
                      RefusedCase{"AdmittedAtTheSweep", false, Room::Sweep, true, 0},
                      RefusedCase{"KeptWhileNoRoom", false, Room::SweepWithoutRoom, false, 1},
                      RefusedCase{"EndedBeforeAnExit", true, Room::Exit, false, 0},
                      RefusedCase{"EndedBeforeTheSweep", true, Room::Sweep, false, 0},
                      RefusedCase{"EndedForgottenBySweepWithoutRoom", true, Room::SweepWithoutRoom, false, 0}),
    [](const ::testing::TestParamInfo<RefusedCase>& tested) { return std::string(tested.param.name); });

// With limit 0 and one entry held, both newcomers are refused. Both stay in living to the end, so
// the failing lookup of 600 shows that its refusal was forgotten, not merely that its process had
// ended.
TEST_F(ProcessTableTest, RefusalIsForgottenByItsExitAndByALaterAdmissionOfThePid)
{
    table.SetLimit(0);
    table.procs[1] = Proc(1, 1);
    living = {{1, 1}, {600, 6}, {700, 7}};
    ASSERT_FALSE(table.Admit(Proc(600, 6, "/bin/first")));
    ASSERT_FALSE(table.Admit(Proc(700, 7, "/bin/first")));
    table.Exit(600);  // its exit: forgotten, though the table had no room
    EXPECT_EQ(table.RefusedSize(), 1u);
    table.SetLimit(5);
    // 700 runs another program now and that event is admitted: the earlier
    // refusal must not overwrite it later.
    ASSERT_TRUE(table.Admit(Proc(700, 7, "/bin/second")));
    EXPECT_EQ(table.RefusedSize(), 0u);
    table.Store(Proc(700, 7, "/bin/second"));
    // An exit is a moment when remembered processes are stored, so a leftover refusal of 700 would
    // replace "/bin/second" with "/bin/first" here.
    table.Exit(1);
    ProcessTable::Record found;
    ASSERT_TRUE(table.Find(700, found));
    EXPECT_EQ(found->processPath, "/bin/second");
    EXPECT_FALSE(table.Find(600, found));
}

// SweepEnded closes a period. The warning is armed again only by a period without refusals: the
// first sweep closes one with ten, the second one with pid 30, and only the third closes an empty
// one, so pid 40 brings the second line. Pid 1 stays living to keep the table over its limit of 0.
TEST_F(ProcessTableTest, OneWarningPerRefusingPeriodNamingTheSetting)
{
    TestSupport::LogCapture log;
    table.SetLimit(0);
    table.procs[1] = Proc(1, 1);
    living = {{1, 1}};
    const auto warnings = [&] { return log.Count(ProcessTable::kLimitSetting); };
    for (int32_t pid = 10; pid < 20; ++pid) {
        table.Admit(Proc(pid, 1));
    }
    EXPECT_EQ(warnings(), 1) << "one line for a burst of refusals";
    EXPECT_EQ(counters.Get(Counter::ProcessesDroppedTableLimit), 10u) << "each one counted";
    table.SweepEnded();  // the period had refusals
    table.Admit(Proc(30, 1));
    EXPECT_EQ(warnings(), 1) << "the refusals go on";
    table.SweepEnded();
    table.SweepEnded();  // a whole period without a refusal
    table.Admit(Proc(40, 1));
    EXPECT_EQ(warnings(), 2) << "a new episode is warned again";
}

// After the replacement the order is 2, 3, 1, and forgetting 3 leaves 2, 1. Replacing a kept pid
// does not grow the store, which is why it succeeds at capacity while the new pid 4 is turned
// away.
TEST(RefusedProcessesTest, KeepsOnePerPidInRefusalOrderUpToItsCapacity)
{
    Engine::RefusedProcesses refused(3);
    EXPECT_TRUE(refused.Remember(Proc(1, 1)));
    EXPECT_TRUE(refused.Remember(Proc(2, 1)));
    EXPECT_TRUE(refused.Remember(Proc(3, 1)));
    EXPECT_FALSE(refused.Remember(Proc(4, 1))) << "beyond the capacity";
    const ProcessTable::Record later = Proc(1, 2);
    EXPECT_TRUE(refused.Remember(later)) << "a pid kept is replaced even when full";
    refused.ForgetIf([](const ProcessTable::Record& proc) { return proc->pid == 3; });
    EXPECT_EQ(refused.Size(), 2u);
    EXPECT_EQ(refused.TakeOldest()->pid, 2);
    EXPECT_EQ(refused.TakeOldest(), later) << "the replaced one moved to the back";
    EXPECT_EQ(refused.TakeOldest(), nullptr);
    refused.Forget(9);  // nothing kept: nothing happens
    EXPECT_TRUE(refused.Empty());
}

// A hand-back (or a refused process admitted later) is stored only while its
// process runs, with the command name it has then.
struct LivingStoreCase {
    const char* name;
    bool commReadable;
    const char* commNow;
    bool alive;
    bool stored;
};

class LivingStoreTest : public ProcessTableTest, public ::testing::WithParamInterface<LivingStoreCase> {};

// Uses its own table so that the name reader can follow the case, while announcements and counts
// still go to the fixture. The handed record may be shared, so a changed name must go into a new
// record.
TEST_P(LivingStoreTest, StoredOnlyWhileRunningUnderTheNameItHasNow)
{
    const LivingStoreCase& c = GetParam();
    ProcessTable named(Recorder(), Scripted(), &counters, [&](int32_t, std::string& comm) {
        if (c.commReadable) comm = c.commNow;
        return c.commReadable;
    });
    const ProcessTable::Record handed = Proc(321, 9, "/bin/busybox");
    handed->commName = "exe";
    if (c.alive) living = {{321, 9}};

    EXPECT_EQ(named.StoreIfLiving(handed), c.stored);

    EXPECT_EQ(handed->commName, "exe") << "the handed record was changed";
    ProcessTable::Record found;
    ASSERT_EQ(named.Find(321, found), c.stored);
    ASSERT_EQ(told.size(), c.stored ? 1u : 0u);
    if (c.stored) {
        EXPECT_EQ(found->commName, c.commNow);
        EXPECT_EQ(found->processPath, "/bin/busybox");
        EXPECT_EQ(told[0].record, found);
        EXPECT_EQ(found == handed, std::string(c.commNow) == "exe") << "a new record only for a new name";
    }
}

// RenamedSinceExec is stored although its name is now "sleep", because the program path,
// "/bin/busybox", decides what is never stored. PidNowAnotherProcess has a readable name but fails
// the liveness check, so a readable name alone is not enough.
INSTANTIATE_TEST_SUITE_P(Cases, LivingStoreTest,
                         ::testing::Values(LivingStoreCase{"RenamedSinceExec", true, "sleep", true, true},
                                           LivingStoreCase{"SameName", true, "exe", true, true},
                                           LivingStoreCase{"EndedBeforeTheHandBack", false, "", false, false},
                                           LivingStoreCase{"PidNowAnotherProcess", true, "bash", false, false}),
                         [](const ::testing::TestParamInfo<LivingStoreCase>& tested) {
                             return std::string(tested.param.name);
                         });

// A command-name change of a stored process.
struct RenameCase {
    const char* name;
    int32_t pid;
    uint64_t startTime;
    const char* comm;
    bool renamed;
};

class RenameTest : public ProcessTableTest, public ::testing::WithParamInterface<RenameCase> {};

// Rename swaps in a new record instead of editing the stored one, which receivers may share. The
// pointer comparison shows whether a swap took place; path and container id must carry over.
TEST_P(RenameTest, NewRecordWithTheNewNameReplacesTheStoredOneSilently)
{
    const RenameCase& c = GetParam();
    const ProcessTable::Record stored = Proc(55, 5, "/bin/busybox");
    stored->commName = "exe";
    table.procs[55] = stored;
    living = {{55, 5}};

    table.Rename(c.pid, c.startTime, c.comm);

    EXPECT_TRUE(told.empty()) << "a name change is not announced";
    EXPECT_EQ(stored->commName, "exe") << "a sent record was changed";
    ProcessTable::Record found;
    ASSERT_TRUE(table.Find(55, found));
    EXPECT_EQ(found != stored, c.renamed);
    EXPECT_EQ(found->commName, c.renamed ? c.comm : "exe");
    EXPECT_EQ(found->processPath, "/bin/busybox");
    EXPECT_EQ(found->containerId, stored->containerId);
}

// A rename applies only if pid and start time both match: 6 against the stored 5 means another
// process and is ignored. An unchanged name keeps the same record.
INSTANTIATE_TEST_SUITE_P(Cases, RenameTest,
                         ::testing::Values(RenameCase{"NewName", 55, 5, "worker", true},
                                           RenameCase{"SameName", 55, 5, "exe", false},
                                           RenameCase{"OtherStartTime", 55, 6, "worker", false},
                                           RenameCase{"PidNotHeld", 56, 5, "worker", false}),
                         [](const ::testing::TestParamInfo<RenameCase>& tested) {
                             return std::string(tested.param.name);
                         });

// A lookup answers a record only while its process runs as that process;
// the record itself stays until its exit or the sweep removes it.
TEST_F(ProcessTableTest, LookupNeverAnswersARecordWhosePidIsNowAnotherProcess)
{
    table.procs[70] = Proc(70, 7);
    table.procs[71] = Proc(71, 7);
    living = {{70, 7}, {71, 8}};  // 71 now belongs to a later process
    ProcessTable::Record found;
    EXPECT_TRUE(table.Find(70, found));
    ProcessTable::Record untouched;
    EXPECT_FALSE(table.Find(71, untouched));
    EXPECT_EQ(untouched, nullptr);
    living.clear();  // 70 ends; its exit is still on the way
    // The output argument must stay null on a failed lookup; the record is still in the table,
    // only the liveness check rejects it.
    EXPECT_FALSE(table.Find(70, untouched));
    EXPECT_EQ(table.Size(), 2u) << "a lookup removes nothing";
}

// Nothing is in living here, so Find would answer none of the three; ForEach visits them anyway
// because it goes by what is stored and not by what still runs.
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
    // These callbacks keep no state, unlike the fixture's: lookups call the liveness on the reader
    // threads, where appending to asked would be a data race. A process counts as ended when pid +
    // start time is divisible by 3, such as pid 1 in round 2, so sweeps have records to remove.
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
                        // The path repeats the start time, so a record mixing fields of two rounds
                        // would not match, for example start time 5 with "/bin/app-4".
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
        // Walks through the pids 1 to 32 and begins again at round 32, so removals by exit are
        // mixed with those by the sweep.
        shared.Exit(1 + round % kPids);
        shared.SweepEnded();
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    // Without a single hit the checks inside the readers would never have run and the test would
    // prove nothing.
    EXPECT_GT(found.load(), 0);
}

}  // namespace
