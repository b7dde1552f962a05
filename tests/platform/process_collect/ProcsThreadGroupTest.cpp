// One process, one exit: the kernel reports every thread's exit, and a main
// thread may end before the others; an exec from another thread takes over
// the process. Both event sources (the connector and the /proc scan) must
// deliver one kind 3 when the last thread ends, and one kind 1 for the exec.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcsEventsKit.h"
#include "process_collect/ProcessReader.h"

namespace {

using namespace ProcsEventsKit;
using Engine::ProcessReader;

// Polls until pid's group shows the expected main-thread state and thread
// count (the zombie main thread counted).
bool GroupShows(int pid, bool mainExited, uint32_t threads)
{
    return Eventually([&] {
        ProcessReader::Sighting seen;
        return ProcessReader::Look(pid, false, seen) && seen.mainExited == mainExited && seen.threads == threads;
    });
}

std::string RealComm(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::vector<std::string> Helper(const char* mode, int threads)
{
    return {PC_THREAD_HELPER, mode, std::to_string(threads)};
}

struct GroupCase {
    const char* name;
    bool procScan;     // the /proc scan instead of the connector
    const char* mode;  // of the helper program
    int threads;       // besides the main thread
    bool mainExitsFirst;
};

class ProcsThreadGroupTest : public ProcsEventsFixture, public ::testing::WithParamInterface<GroupCase> {
protected:
    void SetUp() override
    {
        Start(GetParam().procScan);
        if (!GetParam().procScan && real_->UsesProcScan()) {
            GTEST_SKIP() << "the process-events connector is not available here";
        }
    }
};

TEST_P(ProcsThreadGroupTest, OneExitWhenTheLastThreadEnds)
{
    const GroupCase& c = GetParam();
    Child helper(Helper(c.mode, c.threads));
    const int pid = helper.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Eventually([&] { return recorder_->Count(pid, 1) > 0; }));
    const uint32_t all = static_cast<uint32_t>(c.threads) + 1;
    if (c.mainExitsFirst) {
        ASSERT_TRUE(GroupShows(pid, true, all)) << "the main thread did not end alone";
        // Whatever the main thread's exit brought has arrived by now.
        ASSERT_TRUE(FlushedThrough(*recorder_));
        EXPECT_EQ(recorder_->Count(pid, 3), 0) << "reported ended while " << c.threads << " threads run";
        // Its program can no longer be read, which is no new program: a
        // scan that compares it with the record announces nothing.
        EXPECT_EQ(recorder_->Count(pid, 1), 1) << "announced again once its main thread had exited";
    } else {
        ASSERT_TRUE(GroupShows(pid, false, all));
        ASSERT_TRUE(helper.Send("\n"));
    }

    helper.Reap();
    ASSERT_TRUE(Eventually([&] { return recorder_->Count(pid, 3) > 0; }));
    ASSERT_TRUE(FlushedThrough(*recorder_));
    EXPECT_EQ(recorder_->Count(pid, 3), 1);
}

INSTANTIATE_TEST_SUITE_P(Groups, ProcsThreadGroupTest,
                         ::testing::Values(GroupCase{"ConnectorMainExitsBeforeOneThread", false, "main-exits", 1, true},
                                           GroupCase{"ConnectorMainExitsBeforeEightThreads", false, "main-exits", 8,
                                                     true},
                                           GroupCase{"ConnectorWholeGroupOfEightExits", false, "group-exits", 8, false},
                                           GroupCase{"ScanMainExitsBeforeOneThread", true, "main-exits", 1, true},
                                           GroupCase{"ScanMainExitsBeforeEightThreads", true, "main-exits", 8, true},
                                           GroupCase{"ScanWholeGroupOfEightExits", true, "group-exits", 8, false}),
                         [](const ::testing::TestParamInfo<GroupCase>& p) { return std::string(p.param.name); });

// A resync after the main thread of an announced process has exited: its
// program can no longer be read, and the scan (the /proc source resyncs on
// every pass) must not take that for a new execution.
using ProcsResyncMainExitedTest = ProcsEventsFixture;

TEST_F(ProcsResyncMainExitedTest, NoSecondAnnouncementOnceTheMainThreadHasExited)
{
    Start(true);
    Child helper(Helper("main-exits-on-line", 2));
    const int pid = helper.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Eventually([&] {
        const Info info = recorder_->First(pid, 1);
        return info != nullptr && info->processPath == RealPath(PC_THREAD_HELPER);
    })) << "not announced with its program";
    ASSERT_TRUE(helper.Send("\n"));
    ASSERT_TRUE(GroupShows(pid, true, 3));
    // Two markers: at least two scans compare the group with its record.
    ASSERT_TRUE(FlushedThrough(*recorder_));
    ASSERT_TRUE(FlushedThrough(*recorder_));
    EXPECT_EQ(recorder_->Count(pid, 1), 1) << "announced again once its main thread had exited";
    EXPECT_EQ(recorder_->Count(pid, 3), 0);
    helper.Reap();
    ASSERT_TRUE(Eventually([&] { return recorder_->Count(pid, 3) > 0; }));
}

class ProcsExecFromThreadTest : public ProcsEventsFixture, public ::testing::WithParamInterface<bool> {};

// The exec'ing thread takes over the main thread's pid and start time; the
// kernel reports the main thread's exit on the way. That is one kind 1 with
// the new program, and no kind 3 until the program ends.
TEST_P(ProcsExecFromThreadTest, OneKindOneWithTheNewProgramAndNoExit)
{
    const bool procScan = GetParam();
    Start(procScan);
    if (!procScan && real_->UsesProcScan()) {
        GTEST_SKIP() << "the process-events connector is not available here";
    }
    Child helper(Helper("exec-from-thread", 3));
    const int pid = helper.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Eventually([&] { return recorder_->Count(pid, 1) > 0; }));
    ASSERT_TRUE(GroupShows(pid, false, 5));
    ProcessReader::Sighting before;
    ASSERT_TRUE(ProcessReader::Look(pid, false, before));

    ASSERT_TRUE(helper.Send("\n"));
    auto shellSeen = [&] {
        for (const auto& event : recorder_->EventsOf(pid)) {
            if (event.kind == 1 && event.info && event.info->commName == "sh") {
                return event.info;
            }
        }
        return Info();
    };
    ASSERT_TRUE(Eventually([&] { return shellSeen() != nullptr; }));
    const Info shell = shellSeen();
    EXPECT_EQ(shell->pid, pid);
    EXPECT_EQ(shell->processPath, RealPath("/bin/sh"));
    EXPECT_EQ(shell->auxValue, before.startTime) << "the process keeps its start time";
    EXPECT_EQ(shell->cmdline, "sh -c read line");
    ASSERT_TRUE(FlushedThrough(*recorder_));
    EXPECT_EQ(recorder_->Count(pid, 3), 0);

    helper.Reap();
    ASSERT_TRUE(Eventually([&] { return recorder_->Count(pid, 3) > 0; }));
    ASSERT_TRUE(FlushedThrough(*recorder_));
    EXPECT_EQ(recorder_->Count(pid, 3), 1);
}

INSTANTIATE_TEST_SUITE_P(Sources, ProcsExecFromThreadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Scan" : "Connector");
                         });

class ProcsRenameTest : public ProcsEventsFixture, public ::testing::WithParamInterface<bool> {};

// A process that renames itself keeps its program: the connector reports
// the new name once (kind 4, the process told by pid and start time), a
// thread's rename not at all, and no source announces it again as kind 1.
TEST_P(ProcsRenameTest, NewNameOnceAndNoNewExecution)
{
    const bool procScan = GetParam();
    Start(procScan);
    if (!procScan && real_->UsesProcScan()) {
        GTEST_SKIP() << "the process-events connector is not available here";
    }
    Child helper(Helper("rename", 2));
    const int pid = helper.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Eventually([&] { return recorder_->Count(pid, 1) > 0; }));
    ProcessReader::Sighting before;
    ASSERT_TRUE(ProcessReader::Look(pid, false, before));

    ASSERT_TRUE(helper.Send("\n"));
    ASSERT_TRUE(Eventually([&] { return RealComm(pid) == "main-name"; }));
    ASSERT_TRUE(FlushedThrough(*recorder_));
    EXPECT_EQ(recorder_->Count(pid, 1), 1) << "a new name taken for a new program";
    if (procScan) {
        EXPECT_EQ(recorder_->Count(pid, 4), 0);
    } else {
        ASSERT_EQ(recorder_->Count(pid, 4), 1);
        const Info renamed = recorder_->First(pid, 4);
        ASSERT_NE(renamed, nullptr);
        EXPECT_EQ(renamed->pid, pid);
        EXPECT_EQ(renamed->auxValue, before.startTime);
        EXPECT_EQ(renamed->commName, "main-name");
        EXPECT_EQ(renamed->processPath, RealPath(PC_THREAD_HELPER));
    }
    helper.Reap();
    ASSERT_TRUE(Eventually([&] { return recorder_->Count(pid, 3) > 0; }));
}

INSTANTIATE_TEST_SUITE_P(Sources, ProcsRenameTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Scan" : "Connector");
                         });

}  // namespace
