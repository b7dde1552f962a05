// The rules around a resynchronising scan, with events made up for real
// children: what happened before the scan is in it, what raced it is not
// delivered twice, what comes after it is delivered as usual.

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessTracker.h"
#include "ProcsEventsKit.h"

namespace {

using Engine::ProcessTracker;
using Engine::ProcEvent;
using ProcsEventsKit::Child;
using ProcsEventsKit::Eventually;

class RecordingSink : public ProcessTracker::Sink {
public:
    bool Wants(unsigned int) const override { return true; }
    void Deliver(int pid, unsigned int kind, const std::shared_ptr<Engine::ProcsMessage::procInfo>&) override
    {
        delivered.push_back({pid, kind});
    }
    int Count(int pid, unsigned int kind) const
    {
        int count = 0;
        for (const auto& [p, k] : delivered) {
            count += p == pid && k == kind ? 1 : 0;
        }
        return count;
    }

    std::vector<std::pair<int, unsigned int>> delivered;
};

std::string RealPathOfExe(int pid)
{
    char path[4096];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof(path));
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

uint64_t NowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

ProcEvent Event(ProcEvent::Type type, int pid, uint64_t stampNs)
{
    ProcEvent event;
    event.type = type;
    event.pid = pid;
    event.tgid = pid;
    event.parentTgid = getpid();
    event.timestampNs = stampNs;
    return event;
}

class ProcessTrackerTest : public ::testing::Test {
protected:
    // Ends every hold now, whatever its stamp.
    void ExpireAll() { tracker.ExpireHolds(ProcessTracker::Clock::now() + std::chrono::seconds(10)); }

    RecordingSink sink;
    ProcessTracker tracker{sink, std::chrono::milliseconds(20)};
};

TEST_F(ProcessTrackerTest, EventsBeforeTheScanAreDroppedAndThoseAfterItDelivered)
{
    Child child(false);
    ASSERT_GT(child.Pid(), 0);
    ASSERT_TRUE(tracker.Seed());
    ASSERT_TRUE(tracker.Resync().scanned);
    EXPECT_EQ(sink.Count(child.Pid(), 1), 0) << "known since the seed";
    ASSERT_GT(tracker.LastScanStartNs(), 0u);

    tracker.OnEvent(Event(ProcEvent::Type::Fork, child.Pid(), tracker.LastScanStartNs() - 1));
    ExpireAll();
    EXPECT_EQ(sink.Count(child.Pid(), 2), 0) << "the scan stood in for this fork";

    tracker.OnEvent(Event(ProcEvent::Type::Fork, child.Pid(), NowNs()));
    ExpireAll();
    EXPECT_EQ(sink.Count(child.Pid(), 2), 1);
}

TEST_F(ProcessTrackerTest, WhatTheScanDeliveredIsNotDeliveredAgainByEventsThatRacedIt)
{
    Child gone(false);
    ASSERT_TRUE(tracker.Seed());
    Child forked(false);
    Child born(true);
    ASSERT_TRUE(ProcsEventsKit::Eventually([&] {
        Engine::ProcessReader::Sighting seen;
        return Engine::ProcessReader::Look(born.Pid(), true, seen) &&
               Engine::ProcessReader::ProgramDigest(ProcsEventsKit::RealPath("/bin/sh"), "sh") == seen.program;
    }));
    const int gonePid = gone.Pid();
    gone.Reap();

    ASSERT_TRUE(tracker.Resync().scanned);
    EXPECT_EQ(sink.Count(gonePid, 3), 1);
    EXPECT_EQ(sink.Count(born.Pid(), 1), 1);
    EXPECT_EQ(sink.Count(forked.Pid(), 1), 1);

    // Stamped inside the scan: each may already be in it.
    const uint64_t racing = tracker.LastScanEndNs();
    tracker.OnEvent(Event(ProcEvent::Type::Exit, gonePid, racing));
    tracker.OnEvent(Event(ProcEvent::Type::Fork, forked.Pid(), racing));
    tracker.OnEvent(Event(ProcEvent::Type::Fork, born.Pid(), racing));
    tracker.OnEvent(Event(ProcEvent::Type::Exec, born.Pid(), racing));
    ExpireAll();
    EXPECT_EQ(sink.Count(gonePid, 3), 1);
    EXPECT_EQ(sink.Count(forked.Pid(), 2), 0) << "a fork the scan announced";
    EXPECT_EQ(sink.Count(born.Pid(), 2), 0);
    EXPECT_EQ(sink.Count(born.Pid(), 1), 1) << "an exec the scan announced";

    // After the scan, an exec of the same program is an exec.
    tracker.OnEvent(Event(ProcEvent::Type::Exec, born.Pid(), NowNs()));
    EXPECT_EQ(sink.Count(born.Pid(), 1), 2);
}

// The main thread's exit ends a process read with one thread only while no
// thread start was reported for it; with one, the look at /proc decides (the
// child still runs here, so a made-up main-thread exit is no end).
struct SoleThreadExitCase {
    const char* name;
    bool threadStart;  // a thread start of the group is reported (before or after the exec)
    bool beforeExec;
    int expectedExits;
};

class TrackerSoleThreadTest : public ProcessTrackerTest, public ::testing::WithParamInterface<SoleThreadExitCase> {};

TEST_P(TrackerSoleThreadTest, MainThreadExitWithoutALookOnlyForALoneThread)
{
    const SoleThreadExitCase& c = GetParam();
    Child child(true);
    const int pid = child.Pid();
    ASSERT_GT(pid, 0);
    ProcEvent thread = Event(ProcEvent::Type::Fork, pid + 1, NowNs());
    thread.tgid = pid;
    if (c.threadStart && c.beforeExec) {
        tracker.OnEvent(thread);
    }
    // The child runs a shell with one thread: the exec's read shows one.
    ASSERT_TRUE(Eventually([&] { return RealPathOfExe(pid) == ProcsEventsKit::RealPath("/bin/sh"); }));
    tracker.OnEvent(Event(ProcEvent::Type::Exec, pid, NowNs()));
    ASSERT_EQ(sink.Count(pid, 1), 1);
    if (c.threadStart && !c.beforeExec) {
        thread.timestampNs = NowNs();
        tracker.OnEvent(thread);
    }
    tracker.OnEvent(Event(ProcEvent::Type::Exit, pid, NowNs()));
    EXPECT_EQ(sink.Count(pid, 3), c.expectedExits);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackerSoleThreadTest,
                         ::testing::Values(SoleThreadExitCase{"LoneThread", false, false, 1},
                                           SoleThreadExitCase{"ThreadStartedAfterTheExec", true, false, 0},
                                           SoleThreadExitCase{"ThreadStartedBeforeTheExec", true, true, 0}),
                         [](const ::testing::TestParamInfo<SoleThreadExitCase>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
