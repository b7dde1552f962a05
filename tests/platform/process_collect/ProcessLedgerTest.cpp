/*
 * Drives the process ledger through thread exits, execs, scans and repeated notes, with made-up
 * sightings in place of reads of /proc. The group cases follow a two-step protocol: ExitNeedsLook
 * says whether a thread's exit calls for a look, and only then does GroupEnded get what the look
 * showed. The compare cases check that a scan yields a difference which the caller has to apply.
 * The last cases check when the main thread's exit alone may end a group. A process is identified
 * by pid and start time together, so a pid seen with another start time is another process.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_collect/ProcessLedger.h"

namespace {

using Engine::ProcessLedger;
using Sighting = ProcessLedger::Sighting;

// The tests depend only on these values being equal or different, and on the programs not being 0,
// which the ledger takes as unknown.
constexpr uint64_t kStart = 5000;
constexpr uint64_t kOtherStart = 7000;
constexpr uint64_t kProgram = 11;
constexpr uint64_t kOtherProgram = 22;

// The program defaults to 0, unknown, because the thread-group cases do not depend on it.
Sighting Seen(int pid, uint64_t start, bool mainExited, uint32_t threads, uint64_t program = 0)
{
    Sighting seen;
    seen.pid = pid;
    seen.startTime = start;
    seen.mainExited = mainExited;
    seen.threads = threads;
    seen.program = program;
    return seen;
}

// One thread exit of group 100 and, where the ledger asks for one, what the
// look at /proc shows.
struct Step {
    int pid;
    bool expectLook;
    // False when the look finds no process any more; seen is then left empty. Without a look,
    // neither this field nor the two after it are used.
    bool readable;
    Sighting seen;
    bool expectEnded;
};

Step Exit(int pid, bool look, Sighting seen, bool ended)
{
    return Step{pid, look, true, seen, ended};
}
// The ledger asks for a look, but the process is already gone from /proc.
Step ExitUnseen(int pid, bool ended)
{
    return Step{pid, true, false, Sighting{}, ended};
}
Step ExitWithoutLook(int pid)
{
    return Step{pid, false, false, Sighting{}, false};
}

struct GroupCase {
    const char* name;
    bool recorded;  // group 100 is in the ledger (start kStart) before the first step
    std::vector<Step> steps;
};

class LedgerGroupTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(LedgerGroupTest, ThreadExitsEndTheProcessOnce)
{
    const GroupCase& c = GetParam();
    ProcessLedger ledger;
    if (c.recorded) {
        ledger.Note(100, kStart, kProgram, true);
    }
    int ends = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const bool look = ledger.ExitNeedsLook(step.pid, 100);
        // A wrong answer stops the case here, since the later steps build on the state this one
        // leaves in the ledger.
        ASSERT_EQ(look, step.expectLook);
        if (look) {
            // This call also updates the ledger: it marks a main thread seen exited while others
            // run, and removes the entry when the group has ended.
            const bool ended = ledger.GroupEnded(100, step.readable, step.seen);
            EXPECT_EQ(ended, step.expectEnded);
            ends += ended ? 1 : 0;
        }
    }
    EXPECT_LE(ends, 1);
    EXPECT_EQ(ledger.Find(100) == nullptr, ends == 1) << "an ended process leaves the ledger, a living one stays";
}

// A sighting counts the exited main thread while it is a zombie, so three threads seen means two
// still run. In MainExitsFirstThenTheLastThreadEndsIt the exit of 102 leaves one and needs no
// look; that of 103 is the second and does. That look shows one thread, the zombie alone, and the
// group ends. In the next case the second look still shows two, as another thread has started, so
// the wait goes on. A live main thread with the recorded start keeps a recorded group, but an
// unrecorded one is reported ended.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LedgerGroupTest,
    ::testing::Values(
        GroupCase{"SingleThreadLeavesAZombie", true, {Exit(100, true, Seen(100, kStart, true, 1), true)}},
        GroupCase{"ReapedBeforeTheLook", true, {ExitUnseen(100, true)}},
        GroupCase{"PidReusedBeforeTheLook", true, {Exit(100, true, Seen(100, kOtherStart, false, 1), true)}},
        GroupCase{"UnrecordedPidHeldByALiveProcess", false, {Exit(100, true, Seen(100, kStart, false, 1), true)}},
        GroupCase{"ThreadOfALiveProcessCostsNoLook", true, {ExitWithoutLook(101), ExitWithoutLook(102)}},
        GroupCase{"MainExitsFirstThenTheLastThreadEndsIt",
                  true,
                  {ExitWithoutLook(101), Exit(100, true, Seen(100, kStart, true, 3), false), ExitWithoutLook(102),
                   Exit(103, true, Seen(100, kStart, true, 1), true)}},
        GroupCase{
            "ThreadStartedAfterTheLookIsCountedAtTheNextLook",
            true,
            {Exit(100, true, Seen(100, kStart, true, 2), false), Exit(101, true, Seen(100, kStart, true, 2), false),
             Exit(104, true, Seen(100, kStart, true, 1), true)}},
        GroupCase{
            "UnrecordedGroupWhoseMainExitsFirst",
            false,
            {Exit(100, true, Seen(100, kStart, true, 2), false), Exit(101, true, Seen(100, kStart, true, 1), true)}},
        GroupCase{"ExecFromAThreadAfterItTookThePidOver",
                  true,
                  {ExitWithoutLook(101), Exit(100, true, Seen(100, kStart, false, 1), false), ExitWithoutLook(102)}},
        GroupCase{"ReapedWhileThreadsWereCounted",
                  true,
                  {Exit(100, true, Seen(100, kStart, true, 3), false), ExitWithoutLook(101), ExitUnseen(102, true)}}),
    [](const ::testing::TestParamInfo<GroupCase>& p) { return std::string(p.param.name); });

// An exec from another thread while the main thread's zombie is still seen:
// the group runs again and its threads' exits need no look.
TEST(LedgerTest, ExecClearsTheMainThreadMark)
{
    ProcessLedger ledger;
    ledger.Note(100, kStart, kProgram, true);
    ASSERT_TRUE(ledger.ExitNeedsLook(100, 100));
    EXPECT_FALSE(ledger.GroupEnded(100, true, Seen(100, kStart, true, 2)));
    ASSERT_NE(ledger.Find(100), nullptr);
    EXPECT_TRUE(ledger.Find(100)->mainExited);
    ledger.OnExec(100);
    EXPECT_FALSE(ledger.Find(100)->mainExited);
    // Two threads seen with the main one exited left one running, so without the exec this very
    // exit would have asked for a look.
    EXPECT_FALSE(ledger.ExitNeedsLook(101, 100));
    ASSERT_NE(ledger.Find(100), nullptr);
}

TEST(LedgerTest, NoteKeepsTheSameProcessAndReplacesAReusedPid)
{
    ProcessLedger ledger;
    ledger.Note(100, kStart, kProgram, false);
    ledger.Note(100, kStart, 0, true);
    ASSERT_NE(ledger.Find(100), nullptr);
    EXPECT_TRUE(ledger.Find(100)->announced);
    EXPECT_EQ(ledger.Find(100)->program, kProgram) << "an unknown program keeps the known one";
    // For the same process the announced flag only goes up: passing false here does not take back
    // the true noted before.
    ledger.Note(100, kStart, kOtherProgram, false);
    EXPECT_TRUE(ledger.Find(100)->announced) << "still the process that was announced";
    EXPECT_EQ(ledger.Find(100)->program, kOtherProgram);

    // These two calls set the main thread's mark, so that the note of the reused pid below has
    // something to clear.
    ASSERT_TRUE(ledger.ExitNeedsLook(100, 100));
    ASSERT_FALSE(ledger.GroupEnded(100, true, Seen(100, kStart, true, 2)));
    ledger.Note(100, kOtherStart, kProgram, false);
    ASSERT_NE(ledger.Find(100), nullptr);
    EXPECT_FALSE(ledger.Find(100)->announced) << "another process holds the pid";
    EXPECT_FALSE(ledger.Find(100)->mainExited);
    EXPECT_EQ(ledger.Find(100)->startTime, kOtherStart);

    EXPECT_TRUE(ledger.Forget(100));
    EXPECT_FALSE(ledger.Forget(100));
    EXPECT_EQ(ledger.Size(), 0u);
}

struct CompareCase {
    const char* name;
    std::vector<Sighting> recorded;  // noted before the scan
    std::vector<Sighting> scan;
    // The comparison is order-sensitive, and ended pids are expected in ascending order:
    // GoneAndNew records 30 before 10 and expects 10, 30.
    std::vector<int> ended;
    std::vector<int> created;
    // Same pid and start time but another known program, as after an exec. A reused pid appears in
    // both ended and created instead.
    std::vector<int> replaced;
};

class LedgerCompareTest : public ::testing::TestWithParam<CompareCase> {};

std::vector<int> Pids(const std::vector<Sighting>& sightings)
{
    std::vector<int> pids;
    for (const Sighting& seen : sightings) {
        pids.push_back(seen.pid);
    }
    return pids;
}

TEST_P(LedgerCompareTest, ScanShowsWhatTheLedgerMissed)
{
    const CompareCase& c = GetParam();
    ProcessLedger ledger;
    for (const Sighting& seen : c.recorded) {
        ledger.Note(seen.pid, seen.startTime, seen.program, true);
    }
    ProcessLedger::Difference difference;
    ledger.Compare(c.scan, difference);
    EXPECT_EQ(difference.ended, c.ended);
    EXPECT_EQ(Pids(difference.created), c.created);
    EXPECT_EQ(Pids(difference.replaced), c.replaced);
    // Compare adds and removes no entries, so the size still equals the number recorded. This
    // relies on each case recording distinct pids.
    EXPECT_EQ(ledger.Size(), c.recorded.size()) << "the caller applies the difference";
}

// The start time is decisive before the program. In ReusedPidIsOneEndAndOneNew pid 10 goes from
// start 5000 to 7000, which is an end and a creation although the program is the same. In
// ExecInPlaceIsAnotherProgram the start stays 5000 and the program goes from 11 to 22, so the pid
// is only replaced. A recorded program of 0 gives nothing to compare with, so learning the real
// one is no replacement.
INSTANTIATE_TEST_SUITE_P(
    Scans, LedgerCompareTest,
    ::testing::Values(CompareCase{"NothingChanged",
                                  {Seen(10, kStart, false, 1, kProgram), Seen(20, kStart, false, 1, kProgram)},
                                  {Seen(10, kStart, false, 1, kProgram), Seen(20, kStart, false, 1, kProgram)},
                                  {},
                                  {},
                                  {}},
                      CompareCase{"GoneAndNew",
                                  {Seen(30, kStart, false, 1, kProgram), Seen(10, kStart, false, 1, kProgram)},
                                  {Seen(20, kStart, false, 1, kProgram)},
                                  {10, 30},
                                  {20},
                                  {}},
                      CompareCase{"ReusedPidIsOneEndAndOneNew",
                                  {Seen(10, kStart, false, 1, kProgram)},
                                  {Seen(10, kOtherStart, false, 1, kProgram)},
                                  {10},
                                  {10},
                                  {}},
                      CompareCase{"ExecInPlaceIsAnotherProgram",
                                  {Seen(10, kStart, false, 1, kProgram)},
                                  {Seen(10, kStart, false, 1, kOtherProgram)},
                                  {},
                                  {},
                                  {10}},
                      CompareCase{"UnknownProgramIsNoChange",
                                  {Seen(10, kStart, false, 1, 0)},
                                  {Seen(10, kStart, false, 1, kOtherProgram)},
                                  {},
                                  {},
                                  {}},
                      CompareCase{"EmptyScanEndsEverything",
                                  {Seen(10, kStart, false, 1, kProgram), Seen(20, kStart, false, 1, kProgram)},
                                  {},
                                  {10, 20},
                                  {},
                                  {}}),
    [](const ::testing::TestParamInfo<CompareCase>& p) { return std::string(p.param.name); });

// A scan refreshes the thread-group state: a main thread seen exited with
// threads running is waited for, one seen running again is not.
TEST(LedgerTest, CompareTakesTheGroupStateFromTheScan)
{
    ProcessLedger ledger;
    ledger.Note(10, kStart, kProgram, true);
    ProcessLedger::Difference difference;
    // The difference is not checked here; the call matters for the state it refreshes in the
    // existing entry.
    ledger.Compare({Seen(10, kStart, true, 3, kProgram)}, difference);
    ASSERT_NE(ledger.Find(10), nullptr);
    ASSERT_TRUE(ledger.Find(10)->mainExited);
    // Three threads seen, one of them the exited main thread, leaves two: the exit of 11 brings
    // that to one, and the exit of 12 to none.
    EXPECT_FALSE(ledger.ExitNeedsLook(11, 10));
    EXPECT_TRUE(ledger.ExitNeedsLook(12, 10)) << "the second of two remaining threads";
    ledger.Compare({Seen(10, kStart, false, 1, kProgram)}, difference);
    EXPECT_FALSE(ledger.Find(10)->mainExited);
    EXPECT_FALSE(ledger.ExitNeedsLook(13, 10));
}

// When the main thread's exit alone ends a group: it was read with one
// thread and no thread start was ever reported for it (one reported before
// the first read counts too), until the entry is dropped.
struct SoleThreadCase {
    const char* name;
    // The start arrives when the ledger has no entry for the pid yet, and must still count once
    // the process is noted.
    bool threadBeforeRead;  // OnThreadStart before the first Note
    uint32_t threadsRead;   // 0: not read (a seeded process)
    bool threadAfterRead;   // OnThreadStart after it
    bool forgetAndReuse;    // the entry is dropped and the pid noted anew with one thread
    bool scanShowsThreads;  // a scan then shows three threads
    bool expected;
};

class LedgerSoleThreadTest : public ::testing::TestWithParam<SoleThreadCase> {};

TEST_P(LedgerSoleThreadTest, MainThreadExitEndsTheGroupOnlyWhenItWasAlone)
{
    // The flags are applied in the order of the fields, so each case reads as a sequence of events
    // for pid 100.
    const SoleThreadCase& c = GetParam();
    ProcessLedger ledger;
    if (c.threadBeforeRead) {
        ledger.OnThreadStart(100);
    }
    ledger.Note(100, kStart, kProgram, true, c.threadsRead);
    if (c.threadAfterRead) {
        ledger.OnThreadStart(100);
    }
    if (c.forgetAndReuse) {
        // Dropping the entry must also drop the memory of its thread start; otherwise the new
        // process, read with one thread, would be denied the shortcut.
        ledger.Forget(100);
        ledger.Note(100, kOtherStart, kProgram, true, 1);
    }
    if (c.scanShowsThreads) {
        ProcessLedger::Difference difference;
        // The scan has to carry the start time of the entry now in force. With another one it
        // would show a different process instead of more threads in this one.
        ledger.Compare({Seen(100, c.forgetAndReuse ? kOtherStart : kStart, false, 3, kProgram)}, difference);
    }
    EXPECT_EQ(ledger.EndsWithMainThread(100), c.expected);
    EXPECT_FALSE(ledger.EndsWithMainThread(101)) << "no entry, no shortcut";
}

// Two cases allow the shortcut: ReadAlone, and PidReusedAfterAThreadedProcess, where the thread
// start belonged to the process dropped before. NotRead passes 0 threads, which means unknown and
// not alone, so its answer is no. In ScanShowsThreads the later count of three overrides the one
// thread read at first.
INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerSoleThreadTest,
    ::testing::Values(SoleThreadCase{"ReadAlone", false, 1, false, false, false, true},
                      SoleThreadCase{"ReadWithThreads", false, 3, false, false, false, false},
                      SoleThreadCase{"NotRead", false, 0, false, false, false, false},
                      SoleThreadCase{"ThreadStartedAfterTheRead", false, 1, true, false, false, false},
                      SoleThreadCase{"ThreadStartedBeforeTheRead", true, 1, false, false, false, false},
                      SoleThreadCase{"PidReusedAfterAThreadedProcess", false, 1, true, true, false, true},
                      SoleThreadCase{"ScanShowsThreads", false, 1, false, false, true, false}),
    [](const ::testing::TestParamInfo<SoleThreadCase>& p) { return std::string(p.param.name); });

}  // namespace
